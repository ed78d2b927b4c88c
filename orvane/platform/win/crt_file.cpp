#include "orvane/platform/win/crt_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "orvane/platform/win/kernel.h"
#include "orvane/platform/win/storage.h"

namespace orvane::platform {
namespace {

// UTF-8 with '/' separators, a drive's device path inside its disk's folder; false for a
// text that does not convert or a path that leads nowhere.
bool NativePath(const wchar_t* path, std::string* native) { return NativeFilePath(path, native); }

}  // namespace

int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode) {
    if (file == nullptr) return EINVAL;
    *file = nullptr;
    if (path == nullptr || mode == nullptr || *path == L'\0') return EINVAL;
    std::string native;
    if (!NativePath(path, &native)) return EINVAL;
    std::string narrow_mode;
    for (const wchar_t* m = mode; *m != L'\0'; ++m) {
        if (*m < 0x20 || *m > 0x7E) return EINVAL;
        narrow_mode += static_cast<char>(*m);
    }
    FILE* opened = std::fopen(native.c_str(), narrow_mode.c_str());
    if (opened == nullptr) return errno;
    struct stat info;
    if (fstat(fileno(opened), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(opened);
        return EACCES;
    }
    *file = opened;
    return 0;
}

LONG ftell(FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    off_t position = ftello(stream);
    if (position < 0) return -1;
    if (position > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<LONG>(position);
}

}  // namespace orvane::platform
