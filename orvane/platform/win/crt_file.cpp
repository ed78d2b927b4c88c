/*
 * Provides the Windows C runtime's file calls on top of POSIX. A wide path becomes a native UTF-8
 * path through NativeFilePath, and a Windows fopen mode becomes open flags plus an fdopen mode. A
 * native stat record is reduced to the two _stat64 fields callers read. _wfopen_s opens with
 * ::open first, so it can refuse directories and avoid waiting on pipes before any FILE exists,
 * and only then wraps the descriptor with fdopen.
 */
#include "orvane/platform/win/crt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The open flags of a mode and the mode that fdopen takes for them; false for a mode the
// runtime refuses.
bool ParseMode(const wchar_t* mode, int* flags, std::string* stream_mode) {
    // The first character picks the access. For example "rb+" ends as O_RDWR with fdopen mode
    // "r+", while "x" or "r++" is refused.
    switch (*mode) {
        case L'r':
            *flags = O_RDONLY;
            break;
        case L'w':
            *flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case L'a':
            *flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    *stream_mode = static_cast<char>(*mode);
    bool plus = false, kind = false;
    for (const wchar_t* m = mode + 1; *m != L'\0'; ++m) {
        // '+' and the b/t kind may each appear once, in either order; 'b' and 't' leave no trace
        // in the flags or in the fdopen mode.
        if (*m == L'+' && !plus) {
            plus = true;
            *flags = (*flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
            *stream_mode += '+';
        } else if ((*m == L'b' || *m == L't') && !kind) {
            kind = true;
        } else {
            return false;
        }
    }
    return true;
}

// Block devices report as the character kind; sockets, links and anything else get kind 0.
unsigned short KindOf(mode_t mode) {
    if (S_ISREG(mode)) return _S_IFREG;
    if (S_ISDIR(mode)) return _S_IFDIR;
    if (S_ISFIFO(mode)) return _S_IFIFO;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return _S_IFCHR;
    return 0;
}

void Fill(const struct stat& native, _stat64* info) {
    // Only the permission bits are kept beside the kind, so setuid and similar bits are dropped.
    info->st_mode = static_cast<unsigned short>(KindOf(native.st_mode) | (native.st_mode & 0777));
    info->st_size = static_cast<int64_t>(native.st_size);
}

}  // namespace

int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode) {
    if (file == nullptr) return EINVAL;
    *file = nullptr;
    if (path == nullptr || mode == nullptr || *path == L'\0') return EINVAL;
    int flags = 0;
    std::string stream_mode;
    if (!ParseMode(mode, &flags, &stream_mode)) return EINVAL;
    std::string native;
    if (!NativePath(path, &native)) return EINVAL;
    // Without O_NONBLOCK a pipe would hold the open until a writer comes.
    const int fd = ::open(native.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    struct stat info;
    // O_NONBLOCK is taken off again once the open has returned, so reads and writes through the
    // stream wait as usual. A directory, or a failed fstat or fcntl, closes the descriptor and
    // reports EACCES.
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return EACCES;
    }
    FILE* opened = ::fdopen(fd, stream_mode.c_str());
    if (opened == nullptr) {
        // errno is saved before close, because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return error;
    }
    *file = opened;
    return 0;
}

int _wstat64(const wchar_t* path, _stat64* info) {
    std::string native;
    // A bad argument, or a path that does not convert, reports ENOENT rather than EINVAL.
    if (path == nullptr || info == nullptr || *path == L'\0' || !NativePath(path, &native)) {
        errno = ENOENT;
        return -1;
    }
    struct stat result;
    if (::stat(native.c_str(), &result) != 0) return -1;
    Fill(result, info);
    return 0;
}

int _fstat64(int fd, _stat64* info) {
    struct stat result;
    if (info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (::fstat(fd, &result) != 0) return -1;
    Fill(result, info);
    return 0;
}

int _fileno(FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::fileno(stream);
}

LONG ftell(FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    off_t position = ftello(stream);
    if (position < 0) return -1;
    // For example a position of 2 GiB, 2147483648, exceeds INT32_MAX and yields -1 with EINVAL.
    if (position > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<LONG>(position);
}

}  // namespace orvane::platform
