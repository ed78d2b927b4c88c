// The archive level beneath the package reader: finds the end record, walks the central
// directory one entry at a time, checks local headers and delivers member bytes, decrypting
// traditional PKWARE encryption and inflating raw deflate on the way. Read-only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fs.h"

// Archive statuses.
constexpr int kZipStatusOk = 0;
constexpr int kZipStatusErrno = -1;            // a read failed, or the stream cannot seek
constexpr int kZipStatusInternalError = -100;  // the open member has no input buffer
constexpr int kZipStatusParamError = -102;     // no archive, no open member, or no valid current entry
constexpr int kZipStatusBadZipFile = -103;     // a signature or consistency check failed
constexpr int kZipStatusNoMemory = -104;
constexpr int kZipStatusCrcError = -105;
constexpr int kZipStatusBadPassword = -106;

constexpr uint32_t kZipFlagEncrypted = 0x1;
constexpr uint32_t kZipFlagDataDescriptor = 0x8;
constexpr uint16_t kZipMethodStored = 0;
constexpr uint16_t kZipMethodDeflate = 8;
constexpr uint32_t kZipInputBufferSize = 16384;
// Reads shorter than this go through the stream's read-ahead window.
constexpr size_t kZipStreamWindowSize = 4096;
// A central directory up to this size is read whole when the archive opens.
constexpr uint32_t kZipMaxPreloadedDirectory = 16 * 1024 * 1024;

// The byte source of an archive. The directory and the local headers are read a few bytes
// per field; those reads are served from memory (the preloaded central directory, else a
// window read ahead from the file), so that they cost few system calls.
struct ZipStream {
    platform::File* file = nullptr;
    bool seekable = false;
    bool readError = false;           // sticky
    int64_t startOffset = 0;          // added to every seek
    bool closeOnFree = false;         // the stream owns the file
    int64_t position = 0;             // file position of the next byte read
    unsigned char* window = nullptr;  // kZipStreamWindowSize bytes, owned; made on first use
    int64_t windowStart = 0;
    size_t windowLength = 0;
    unsigned char* preloaded = nullptr;  // owned
    int64_t preloadedStart = 0;
    size_t preloadedLength = 0;
    uint64_t fileReads = 0;  // reads that reached the file
};

// Creates a stream over an open file, positioned where the archive starts.
ZipStream* ZipStreamCreate(platform::File* file, bool closeOnFree);
void ZipStreamFree(ZipStream* stream);
// Seeks to offset + start offset; false when the stream cannot seek or its file is closed.
bool ZipStreamSeek(ZipStream* stream, int64_t offset);
// Returns the number of whole items read.
size_t ZipStreamRead(void* buffer, size_t size, size_t count, ZipStream* stream);
// Reads length bytes at offset (+ start offset) into memory, from where later reads of them
// are served; false, keeping nothing, when they cannot be read whole.
bool ZipStreamPreload(ZipStream* stream, int64_t offset, size_t length);
// Field reads: 0, or -1 when the file read fails. Bytes missing at the end of the file read as 0.
int ZipStreamReadByte(ZipStream* stream, uint32_t* value);
int ZipStreamReadU16(ZipStream* stream, uint32_t* value);
int ZipStreamReadU32(ZipStream* stream, uint32_t* value);

// The fields of a central-directory entry.
struct ZipEntryInfo {
    uint32_t versionMadeBy = 0;
    uint32_t versionNeeded = 0;
    uint32_t flags = 0;
    uint32_t method = 0;
    uint32_t dosDate = 0;  // time in the low 16 bits
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t nameLength = 0;
    uint32_t extraLength = 0;
    uint32_t commentLength = 0;
    uint32_t diskNumberStart = 0;
    uint32_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
};

struct ZipCurrentFile {
    unsigned char* input = nullptr;  // kZipInputBufferSize bytes
    z_stream inflater{};
    bool inflateInitialised = false;
    uint32_t crc = 0;
    uint32_t expectedCrc = 0;
    uint64_t compressedLeft = 0;
    uint64_t uncompressedLeft = 0;
    uint32_t method = 0;
    ZipStream* stream = nullptr;
    int64_t offsetCorrection = 0;
    int64_t position = 0;  // archive position of the next compressed byte
    bool encrypted = false;
    uint32_t keys[3] = {};
    uint32_t headerToSkip = 0;
    uint8_t checkByte = 0;
};

struct ZipArchive {
    ZipStream* stream = nullptr;  // owned
    uint32_t entryCount = 0;
    uint32_t commentLength = 0;
    int64_t offsetCorrection = 0;
    uint32_t currentEntry = 0;
    int64_t entryPosition = 0;
    bool entryValid = false;
    int64_t endRecordPosition = 0;
    uint32_t centralSize = 0;
    uint32_t centralOffset = 0;
    ZipEntryInfo entry;
    std::string entryName;  // the current entry's stored name, whole
    uint32_t localHeaderOffset = 0;
    ZipCurrentFile* current = nullptr;  // owned
};

// Position of the end record, or -1 when not found.
int64_t ZipFindCentralDirectory(ZipStream* stream);
// Takes the stream; on failure it is freed (closing the file when the stream owns it). An
// archive whose members overlap does not open.
ZipArchive* ZipArchiveOpen(ZipStream* stream);
// Closes the open member, the stream and frees the archive.
void ZipArchiveClose(ZipArchive* archive);
int ZipArchiveGoToFirstFile(ZipArchive* archive);
// Steps to entry n (forward one entry at a time; a lower n restarts from the first). Stops
// at an entry that cannot be read and reports its status.
int ZipArchiveGoToFile(ZipArchive* archive, uint32_t n);
int ZipArchiveGetCurrentFileInfo(ZipArchive* archive, ZipEntryInfo* info, uint32_t* localHeaderOffset,
                                 char* name, uint32_t nameSize);
int ZipArchiveCheckLocalHeader(ZipArchive* archive, uint32_t* variableSize, int64_t* localExtraOffset,
                               uint32_t* localExtraLength);
// password: NUL-terminated, or null for none.
int ZipArchiveOpenCurrentFile(ZipArchive* archive, const char* password);
// Bytes delivered, or a negative status (inflate errors pass through).
int ZipArchiveReadCurrentFile(ZipArchive* archive, void* buffer, uint32_t length, bool* end);
int ZipArchiveCloseCurrentFile(ZipArchive* archive);
