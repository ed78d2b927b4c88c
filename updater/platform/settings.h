// Settings that stand in for values built into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr const char* kOtaPasswordVariable = "PONDREL_OTA_PASSWORD";

// True for exactly 32 lowercase hexadecimal characters.
bool IsValidOtaPassword(std::string_view password);

// The OTA package password: the environment variable PONDREL_OTA_PASSWORD when set, else the
// build's default. A value of the wrong form is refused: a message (without the value) goes
// to standard error and the result is empty; it is never replaced by another value.
std::optional<std::string> GetOtaPassword();

}  // namespace platform
