// The C runtime's file functions in their Windows shape: wide-character paths in which '\' and
// '/' both separate, and file positions as `long`, which is 32 bits there.
#pragma once

#include <cstdint>
#include <cstdio>

#include "orvane/platform/win/win_types.h"

namespace orvane::platform {

// The fields of the runtime's 64-bit stat record that callers read.
struct _stat64 {
    unsigned short st_mode;
    int64_t st_size;
};
// The kinds in st_mode & _S_IFMT.
inline constexpr unsigned short _S_IFMT = 0xF000;
inline constexpr unsigned short _S_IFDIR = 0x4000;
inline constexpr unsigned short _S_IFCHR = 0x2000;
inline constexpr unsigned short _S_IFIFO = 0x1000;
inline constexpr unsigned short _S_IFREG = 0x8000;

// _wfopen_s: 0 and the open stream, or an errno value and null. A directory does not open.
// Opening never waits: a pipe without a writer opens at once (its reads may still wait).
// Modes: "r", "w" or "a", each with an optional "+" and "b" or "t".
int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);

// _wstat64 (following links) and _fstat64: 0 and the record, or -1 and errno.
int _wstat64(const wchar_t* path, _stat64* info);
int _fstat64(int fd, _stat64* info);
int _fileno(FILE* stream);

// ftell with a 32-bit result: -1 (errno EINVAL) for a position that does not fit, as the
// Windows runtime answers for a position of 2 GiB or more.
LONG ftell(FILE* stream);

}  // namespace orvane::platform
