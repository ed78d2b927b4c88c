// The C runtime's file functions in their Windows shape: wide-character paths in which '\' and
// '/' both separate, and file positions as `long`, which is 32 bits there.
#pragma once

#include <cstdio>

#include "orvane/platform/win/win_types.h"

namespace orvane::platform {

// _wfopen_s: 0 and the open stream, or an errno value and null. A directory does not open.
int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);

// ftell with a 32-bit result: -1 (errno EINVAL) for a position that does not fit, as the
// Windows runtime answers for a position of 2 GiB or more.
LONG ftell(FILE* stream);

}  // namespace orvane::platform
