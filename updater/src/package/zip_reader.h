// Read-only reader of OTA packages: zip archives whose members may carry traditional
// PKWARE encryption and are stored or deflated. Every archive is opened with the
// package password setting, so encrypted and plain members are read alike.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/fs.h"

// Result of every handle operation. Bit patterns, compared by equality.
using ZipResult = int32_t;
constexpr ZipResult kZipOk = 0;
// The archive cannot be opened or read as a zip archive, or the target of an extraction
// cannot be created (also: a target path that would leave the base directory or is too long).
constexpr ZipResult kZipOpenFailed = 0x200;
constexpr ZipResult kZipWriteFailed = 0x400;
// The item's local header disagrees with its central entry (also: the entry cannot be read,
// or its stored name does not fit the name buffer).
constexpr ZipResult kZipBadLocalHeader = 0x700;
constexpr ZipResult kZipBadLocalExtra = 0x800;
constexpr ZipResult kZipWrongPassword = 0x1000;
constexpr ZipResult kZipBadArgument = 0x10000;
constexpr ZipResult kZipNotReader = 0x80000;
// Reading, decompressing or checking (CRC-32) the member failed during extraction.
constexpr ZipResult kZipReadFailed = 0x5000000;

// Result of the last handle operation. A plain process-wide variable: main thread only.
extern int32_t ZipLastError;

// Length of the item name and of the base directory, in wide units, terminating NUL included.
constexpr int kZipMaxPath = 260;

constexpr uint32_t kZipAttrReadOnly = 0x01;
constexpr uint32_t kZipAttrHidden = 0x02;
constexpr uint32_t kZipAttrSystem = 0x04;
constexpr uint32_t kZipAttrDirectory = 0x10;
constexpr uint32_t kZipAttrArchive = 0x20;

struct ZipItemInfo {
    int32_t index = 0;                  // for index -1: the item count
    wchar_t name[kZipMaxPath] = {};     // cleaned, NUL-terminated, separators as stored
    uint32_t attributes = 0;            // Windows attribute bits
    platform::FileTime accessTime = 0;  // UTC
    platform::FileTime creationTime = 0;
    platform::FileTime modificationTime = 0;
    int32_t compressedSize = 0;  // as the central directory gives it (with the 12-byte encryption header)
    int32_t uncompressedSize = 0;
};

class ZipReader;

constexpr int32_t kZipHandleReader = 1;

struct ZipHandle {
    int32_t kind = kZipHandleReader;
    ZipReader* reader = nullptr;  // owned
};

// Opens the archive read-only; base directory is the current directory. Null on failure
// (ZipLastError = kZipOpenFailed), also when the package password setting is refused.
ZipHandle* ZipReaderOpen(std::wstring_view path);
// The same over a file already open for reading: the archive reads its own handle on that very
// file, so what was checked once is what is read later, whatever the path names meanwhile.
ZipHandle* ZipReaderOpen(const platform::File& file);
// Sets the directory items are extracted into; a separator is appended when missing. A
// directory too long for the buffer gives kZipBadArgument and blocks every later extraction
// until a valid one is set.
ZipResult ZipReaderSetBaseDir(ZipHandle* handle, std::wstring_view dir);
// Index -1 asks for the item count (in info->index).
ZipResult ZipReaderGetItem(ZipHandle* handle, int index, ZipItemInfo* info);
// Extracts the item under the base directory; name is normally the item's cleaned name.
ZipResult ZipReaderExtractItem(ZipHandle* handle, int index, std::wstring_view name);
// Closes the archive and frees the handle.
ZipResult ZipReaderClose(ZipHandle* handle);
