// Builds zip archives in memory for tests and benchmarks: stored and deflated members,
// traditional PKWARE encryption, data descriptors, DOS and Unix hosts, "UT" blocks,
// archive comments, and the layout needed to break an archive on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

constexpr uint8_t kHostDos = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNtfs = 11;

// DOS date-time word (time in the low 16 bits), as zip headers store it.
uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second);

// The extended timestamp block: flags bit 0 mtime, bit 1 atime, bit 2 ctime, values in
// seconds since 1970.
struct UtBlock {
    uint8_t flags = 1;
    int32_t mtime = 0;
    int32_t atime = 0;
    int32_t ctime = 0;
};

struct ZipMember {
    std::string name;
    std::string data;
    uint16_t method = 8;          // 0 stored, 8 deflate; any other number is written as stored bytes
    std::string password;         // non-empty: traditional PKWARE encryption
    bool dataDescriptor = false;  // flag bit 3 and a descriptor after the data
    uint8_t host = kHostUnix;     // high byte of "version made by"
    uint32_t externalAttributes = 0100644u << 16;
    uint32_t dosDateTime = DosDateTime(2024, 5, 17, 13, 45, 30);
    std::optional<UtBlock> ut;  // written first in the local extra field
    std::string localExtra;     // raw blocks after the "UT" block
    std::string centralExtra;
    std::string comment;
    std::optional<uint32_t> crc;  // a wrong CRC-32 in both headers; data unchanged
    int deflateLevel = 6;
};

// A file with a Unix mode (e.g. 0100644) and a directory (mode 040755).
ZipMember UnixFile(std::string name, std::string data, uint32_t mode = 0100644);
ZipMember UnixDir(std::string name, uint32_t mode = 040755);
// A file and a directory with DOS attribute bits in the low byte.
ZipMember DosFile(std::string name, std::string data, uint8_t attributes = 0x20);
ZipMember DosDir(std::string name, uint8_t attributes = 0x10);

// Where the writer put things, so that a test can break them.
struct ZipLayout {
    std::vector<size_t> local;    // local header offsets
    std::vector<size_t> central;  // central entry offsets
    size_t centralDirectory = 0;
    size_t endRecord = 0;
};

class ZipWriter {
  public:
    ZipWriter& Add(ZipMember member);
    // The archive comment (at most 65,535 bytes).
    ZipWriter& SetComment(std::string comment);
    // Bytes in front of the archive proper, as a self-extracting stub would put there.
    ZipWriter& SetPrefix(std::string prefix);
    std::string Build(ZipLayout* layout = nullptr) const;
    // Builds and writes the archive; false when the file cannot be written.
    bool WriteTo(const std::string& path, ZipLayout* layout = nullptr) const;

  private:
    std::vector<ZipMember> mMembers;
    std::string mComment;
    std::string mPrefix;
};

// Little-endian patching of built archives.
void PutU16(std::string& bytes, size_t offset, uint16_t value);
void PutU32(std::string& bytes, size_t offset, uint32_t value);
bool WriteBytes(const std::string& path, std::string_view bytes);

// Offsets of fields inside a local header and a central entry.
constexpr size_t kLocalFlags = 6;
constexpr size_t kLocalMethod = 8;
constexpr size_t kLocalCrc = 14;
constexpr size_t kLocalCompressedSize = 18;
constexpr size_t kLocalSize = 22;
constexpr size_t kLocalNameLength = 26;
constexpr size_t kLocalExtraLength = 28;
constexpr size_t kCentralMethod = 10;
constexpr size_t kCentralCrc = 16;
constexpr size_t kCentralCompressedSize = 20;
constexpr size_t kCentralSize = 24;
constexpr size_t kCentralLocalOffset = 42;
constexpr size_t kEndDiskNumber = 4;
constexpr size_t kEndCentralDisk = 6;
constexpr size_t kEndEntriesOnDisk = 8;
constexpr size_t kEndTotalEntries = 10;
constexpr size_t kEndCentralOffset = 16;

}  // namespace testsupport
