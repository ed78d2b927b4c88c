// File and directory services on wide Windows-style paths. Both '\' and '/' separate
// path components, as on Windows, so paths built with backslashes work unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Windows attribute bits as the program stores and checks them.
constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeHidden = 0x02;
constexpr uint32_t kFileAttributeSystem = 0x04;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kFileAttributeNormal = 0x80;
// Marks a symbolic link, which is never followed.
constexpr uint32_t kFileAttributeReparsePoint = 0x400;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// Turns a wide Windows-style path into the native (UTF-8, '/'-separated) path.
std::string NativePath(std::wstring_view path);

// Attributes of the file or directory (not following a final symbolic link), or
// kInvalidFileAttributes when it does not exist.
uint32_t GetFileAttributes(std::wstring_view path);

// One level, like CreateDirectoryW: fails when the parent is missing or the path exists.
bool CreateDirectory(std::wstring_view path);

// fopen on a wide path; mode as for fopen ("r", "rb", "wb", ...). Null on failure, and for a
// directory.
FILE* OpenFile(std::wstring_view path, const char* mode);

// The absolute native path of an existing file or directory with every link, "." and ".."
// resolved; empty when it does not exist.
std::string ResolvePath(std::wstring_view path);

// The process's current directory, ending without a separator.
std::wstring GetCurrentDirectory();

// The user's own temporary directory, ending in a separator: "pondrel-<uid>" below $TMPDIR,
// or below /tmp when TMPDIR is unset or empty. Only the path: the caller makes it and checks
// that it is the user's alone (Directory::OpenPrivate).
std::wstring GetTempPath();

// Full path of the running executable.
std::wstring GetModuleFileName();

// An open file, like a Windows file handle: read, write, size, times.
class File {
  public:
    enum class Mode { kRead, kCreateAlways };
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // kRead opens only a regular file (also through a link): a directory, a pipe or a device
    // fails at once. attributes: for kCreateAlways, kFileAttributeReadOnly makes the new file
    // read-only (the handle still writes), as CreateFileW does.
    bool Open(std::wstring_view path, Mode mode, uint32_t attributes = kFileAttributeNormal);
    void Close();
    bool IsOpen() const { return mFd >= 0; }
    // A second handle on the same open file (not reopened by name); closed when this one is.
    // The two share the position, so readers of both use ReadAt.
    File Duplicate() const;
    // Reads up to size bytes at the current position; returns the count, or -1 on error.
    int64_t Read(void* buffer, size_t size);
    // Reads up to size bytes at offset without moving the position; the count, or -1 on error.
    int64_t ReadAt(int64_t offset, void* buffer, size_t size);
    // Writes all bytes; false on error.
    bool Write(const void* buffer, size_t size);
    bool Seek(int64_t offset);
    // The current position, or -1 when the file cannot seek.
    int64_t Tell() const;
    int64_t Size() const;

  private:
    int mFd = -1;
};

// 100-nanosecond intervals since 1601-01-01, as Windows FILETIME counts them.
using FileTime = uint64_t;

// Sets a file's access and modification times (the creation time has no place here).
bool SetFileTimes(std::wstring_view path, FileTime access, FileTime modification);

}  // namespace platform
