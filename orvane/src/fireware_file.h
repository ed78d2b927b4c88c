// One opened camera firmware image, and the version its file name carries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace orvane {

// Bytes that must be readable at the start of an image.
inline constexpr std::size_t kFirewareHeaderSize = 96;
// Images must be smaller than this (30 MiB).
inline constexpr uint64_t kMaxFirewareFileSize = 31457280;

// The version token of a file name: "V", three digits, "-", eight digits, "-", six digits.
// Only the text after the last '\' (else after the last '/') is searched; empty when there is
// no token.
std::string VersionFromFileName(const std::string& path);

// Shared between the upgrade and its transport; the file closes with the last holder.
class FirewareFile {
  public:
    // Opens a UTF-8 path for reading. Empty when the path names anything but a regular file
    // (a directory, a pipe, a device: refused without waiting), the file cannot be opened, is
    // shorter than the header, has no version token in its name, or its length is not a positive 32-bit
    // number (so a file of 2 GiB or more is refused). The file is positioned at its start.
    static std::shared_ptr<FirewareFile> Open(const std::string& path);

    FirewareFile(const FirewareFile&) = delete;
    FirewareFile& operator=(const FirewareFile&) = delete;

    // Reads n bytes from the current position; true only when all n were read.
    bool Read(void* buffer, std::size_t n);
    // The open file itself, for a transport that copies it rather than reading it here; it
    // stays owned by this object.
    FILE* stream() const { return file_.get(); }

    const std::string& path() const { return path_; }
    int64_t size() const { return size_; }
    const std::string& version() const { return version_; }
    // Bytes 8 to 39 of the header, kept as read.
    const std::string& header_field() const { return header_field_; }

  private:
    struct Closer {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    using FileHandle = std::unique_ptr<FILE, Closer>;

    FirewareFile(FileHandle file, std::string path, int64_t size, std::string version,
                 std::string header_field);

    FileHandle file_;
    std::string path_;
    int64_t size_;
    std::string version_;
    std::string header_field_;
};

}  // namespace orvane
