// Text conversions. The "ANSI code page" of the program is the process's multibyte
// encoding, which is UTF-8 here; wide text is std::wstring (UTF-32 on Linux). Names on Linux
// are bytes, not always UTF-8, so the conversion keeps every byte string: narrow to wide and
// back gives the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Narrow (UTF-8) to wide. Each byte that is not part of a valid sequence becomes the lone
// surrogate U+DC00 + byte (0x80..0xFF), so that WideToNarrow gives it back.
std::wstring NarrowToWide(std::string_view text);

// Wide to narrow (UTF-8). U+DC80..U+DCFF become the bytes 0x80..0xFF; other code points that
// cannot be encoded become '?'.
std::string WideToNarrow(std::wstring_view text);

// Case-insensitive comparison of wide texts (the C library's towlower on each unit), like _wcsicmp.
int WideCompareNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
