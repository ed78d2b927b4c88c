// Text conversions. The "ANSI code page" of the program is the process's multibyte
// encoding, which is UTF-8 here; wide text is std::wstring (UTF-32 on Linux).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Narrow (UTF-8) to wide. Invalid sequences become U+FFFD, as MultiByteToWideChar does.
std::wstring NarrowToWide(std::string_view text);

// Wide to narrow (UTF-8). Code points that cannot be encoded become '?'.
std::string WideToNarrow(std::wstring_view text);

// Case-insensitive comparison of wide texts (the C library's towlower on each unit), like _wcsicmp.
int WideCompareNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
