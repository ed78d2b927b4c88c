#include "platform/settings.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

bool IsValidOtaPassword(std::string_view password) {
    if (password.size() != 32) return false;
    for (char c : password) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> GetOtaPassword() {
    // A set variable is used as it stands, even when empty: a mistyped value must not fall
    // back to the default without anyone noticing.
    if (const char* env = std::getenv(kOtaPasswordVariable); env != nullptr) {
        if (IsValidOtaPassword(env)) return std::string(env);
        std::fprintf(stderr, "%s is not 32 lowercase hexadecimal characters; it is not used.\n",
                     kOtaPasswordVariable);
        return std::nullopt;
    }
    if (IsValidOtaPassword(PONDREL_DEFAULT_OTA_PASSWORD)) return std::string(PONDREL_DEFAULT_OTA_PASSWORD);
    std::fprintf(stderr, "The built-in OTA password is not 32 lowercase hexadecimal characters.\n");
    return std::nullopt;
}

}  // namespace platform
