/*
 * Maps a Windows-style file API onto POSIX calls. Each wide path passes through NativePath, which
 * converts it to a narrow string and turns backslashes into slashes, before any system call. File
 * wraps one descriptor with Windows handle semantics: Open replaces whatever was open, Read,
 * ReadAt and Write loop over short transfers and interrupted calls, and moves hand the descriptor
 * over. FileTime values are turned into timespec for utimensat.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.h"

namespace platform {

// Only separators change; example: L"logs\\a.txt" becomes "logs/a.txt", while doubled separators
// and drive letters stay as written.
std::string NativePath(std::wstring_view path) {
    std::string out = WideToNarrow(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

uint32_t GetFileAttributes(std::wstring_view path) {
    struct stat st {};
    // lstat keeps a final link from being followed; a link reports only the reparse bit, even when
    // it points at a directory.
    if (lstat(NativePath(path).c_str(), &st) != 0) return kInvalidFileAttributes;
    uint32_t attrs = 0;
    if (S_ISLNK(st.st_mode)) return kFileAttributeReparsePoint;
    if (S_ISDIR(st.st_mode)) attrs |= kFileAttributeDirectory;
    // Read-only comes from the owner's write bit alone; no bits at all is reported as
    // kFileAttributeNormal.
    if ((st.st_mode & S_IWUSR) == 0) attrs |= kFileAttributeReadOnly;
    return attrs == 0 ? kFileAttributeNormal : attrs;
}

// 0777 is narrowed by the umask; mkdir fails on an existing path or a missing parent.
bool CreateDirectory(std::wstring_view path) { return mkdir(NativePath(path).c_str(), 0777) == 0; }

FILE* OpenFile(std::wstring_view path, const char* mode) {
    FILE* file = std::fopen(NativePath(path).c_str(), mode);
    // fopen opens a directory for reading here; a directory is no file to read.
    struct stat st {};
    // Checked on the opened stream, so the refusal applies to the very object fopen returned.
    if (file != nullptr && (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode))) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::string ResolvePath(std::wstring_view path) {
    char buf[PATH_MAX];
    // buf holds PATH_MAX bytes, the size realpath writes into.
    if (realpath(NativePath(path).c_str(), buf) == nullptr) return {};
    return buf;
}

std::wstring GetCurrentDirectory() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return {};
    return NarrowToWide(buf);
}

std::wstring GetTempPath() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so dir is never empty and back() is defined.
    std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    if (dir.back() != '/') dir.push_back('/');
    // A name of the user's own: TMPDIR may be a folder that several users share.
    dir += "pondrel-" + std::to_string(geteuid()) + "/";
    return NarrowToWide(dir);
}

std::wstring GetModuleFileName() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL; one byte is kept free for it at buf[n].
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return NarrowToWide(buf);
}

File::~File() { Close(); }

File::File(File&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        mFd = other.mFd;
        other.mFd = -1;
    }
    return *this;
}

bool File::Open(std::wstring_view path, Mode mode, uint32_t attributes) {
    // The previous descriptor goes first, so a failed Open leaves the File closed.
    Close();
    const std::string native = NativePath(path);
    if (mode == Mode::kRead) {
        // Only a regular file is read. Without O_NONBLOCK the open of a pipe would wait for a
        // writer before the check could refuse it; reads then block again as usual.
        mFd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (mFd >= 0) {
            struct stat st {};
            const int flags = fcntl(mFd, F_GETFL);
            // The descriptor is closed when it is no regular file or its blocking mode cannot be
            // restored.
            if (fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
                fcntl(mFd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                Close();
            }
        }
    } else {
        // Never write through a link planted where the file goes.
        mFd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   (attributes & kFileAttributeReadOnly) != 0 ? 0444 : 0666);
    }
    return mFd >= 0;
}

File File::Duplicate() const {
    File copy;
    // When the copy fails the returned File is closed; the two descriptors share offset and status
    // flags.
    if (mFd >= 0) copy.mFd = fcntl(mFd, F_DUPFD_CLOEXEC, 0);
    return copy;
}

void File::Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

// Loops until size bytes or end of file; example: asking 10 with 4 left returns 4, and a further
// call returns 0. An error after partial data returns -1 and the count of bytes already read is
// lost.
int64_t File::Read(void* buffer, size_t size) {
    if (mFd < 0) return -1;
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
        const ssize_t n = read(mFd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Each pread asks at offset plus the bytes already read, so a short read continues where it
// stopped without touching the shared position.
int64_t File::ReadAt(int64_t offset, void* buffer, size_t size) {
    if (mFd < 0 || offset < 0) return -1;
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
        const ssize_t n =
            pread(mFd, p + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Loops over short writes and interrupted calls until all size bytes are written or an error stops
// it.
bool File::Write(const void* buffer, size_t size) {
    if (mFd < 0) return false;
    size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < size) {
        const ssize_t n = write(mFd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// True only when the new position equals offset; a negative offset or a closed file fails.
bool File::Seek(int64_t offset) { return mFd >= 0 && lseek(mFd, offset, SEEK_SET) == offset; }

int64_t File::Tell() const { return mFd >= 0 ? lseek(mFd, 0, SEEK_CUR) : -1; }

int64_t File::Size() const {
    struct stat st {};
    // The size as the descriptor sees it now, including writes made through it.
    if (mFd < 0 || fstat(mFd, &st) != 0) return -1;
    return st.st_size;
}

namespace {
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

timespec FileTimeToTimespec(FileTime t) {
    timespec ts{};
    // Times before 1970 become 0 seconds and 0 nanoseconds, the Unix epoch itself.
    if (t < kUnixEpochInFileTime) return ts;
    const uint64_t since = t - kUnixEpochInFileTime;
    ts.tv_sec = static_cast<time_t>(since / 10000000ULL);
    // Example: since 15000000 ticks gives 1 second and 5000000 leftover ticks, that is 500000000
    // nanoseconds.
    ts.tv_nsec = static_cast<long>((since % 10000000ULL) * 100);
    return ts;
}
}  // namespace

bool SetFileTimes(std::wstring_view path, FileTime access, FileTime modification) {
    const timespec times[2] = {FileTimeToTimespec(access), FileTimeToTimespec(modification)};
    // AT_SYMLINK_NOFOLLOW sets the times of a final link itself, not of its target.
    return utimensat(AT_FDCWD, NativePath(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace platform
