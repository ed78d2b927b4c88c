// The pieces of the USB device tree listing, reachable from the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/endpoint.h"
#include "orvane/platform/win/setupapi.h"

namespace orvane {

// The recognised functions in the subtree of a device node, the node itself first, in
// pre-order. Neither the node's siblings nor its parent are visited.
std::vector<Device> EnumerateSubDevices(DEVINST root);

// Reads "Port_#0002.Hub_#0003" from the node's location text. Outputs are set only as far as
// the text yields them; callers zero them first and ignore the result.
bool ParseHubAndPort(DEVINST node, uint32_t* port, uint32_t* hub);

// Reads the hexadecimal IDs after "vid_" and "pid_" (case-sensitive) of a device path. Outputs
// are set only as far as the path yields them; callers zero them first and ignore the result.
bool ParseVidPid(const std::string& path, uint32_t* vid, uint32_t* pid);

// Cuts s at every delimiter. trim == 1 trims blanks off each part; skip_empty drops parts that
// are empty before trimming.
std::vector<std::string> SplitString(std::string s, char delimiter, int trim, bool skip_empty);

// mode bit 0 trims the left end, bit 1 the right end, of characters in chars. Returns which ends
// moved (same bits); for a text trimmed away entirely *out is cleared and mode is returned, for
// an empty text 0.
int TrimString(const std::string& s, int mode, const std::string& chars, std::string* out);

}  // namespace orvane
