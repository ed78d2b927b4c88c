/*
 * Reads a ZIP archive from a platform file: ZipStream serves byte reads from a preloaded central
 * directory, a read-ahead window or direct file reads, and the field readers decode little-endian
 * values from it. ZipArchiveOpen finds the end record by scanning backwards, works out how far the
 * archive sits from where its directory says, preloads the directory and refuses archives whose
 * members overlap. Entries are then stepped through one at a time from the directory start. A
 * member opens only after its local header matches the current entry, and its bytes are decrypted,
 * inflated and CRC-checked as they are read. One member is open at a time, and it shares the
 * archive's stream.
 */
#include "src/package/zip_archive.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Signatures and fixed record sizes of the ZIP layout; each fixed size is added to the variable
// name, extra and comment lengths to step over a record.
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralFixedSize = 46;
constexpr uint32_t kLocalFixedSize = 30;
constexpr uint32_t kEndRecordFixedSize = 22;
// The end-record scan reads the file tail in pieces of this many bytes, plus 4 bytes of overlap.
constexpr int64_t kSearchWindow = 1024;
// Encrypted members begin with this many header bytes, counted in the compressed size; the last of
// them checks the password.
constexpr uint32_t kEncryptionHeaderSize = 12;

// Builds the reflected CRC-32 table at compile time: each entry is its index shifted through eight
// bit steps with the polynomial.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Traditional PKWARE encryption (APPNOTE 6.1): one raw CRC-32 step per key update.
inline uint32_t CrcStep(uint32_t crc, uint8_t b) { return (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]; }

// Advances the three keys by one plaintext byte, each key feeding the next; key 1's multiply wraps
// modulo 2^32 in uint32_t.
inline void UpdateKeys(uint32_t* keys, uint8_t c) {
    keys[0] = CrcStep(keys[0], c);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = CrcStep(keys[2], static_cast<uint8_t>(keys[1] >> 24));
}

// The next key-stream byte, taken only from the low 16 bits of key 2; it leaves the keys
// unchanged.
inline uint8_t DecryptByte(const uint32_t* keys) {
    const uint32_t t = (keys[2] & 0xFFFF) | 2;
    return static_cast<uint8_t>(((t * (t ^ 1)) >> 8) & 0xFF);
}

// A null password leaves the three starting keys, the same as an empty one; otherwise each
// password byte advances them in turn.
void InitKeys(uint32_t* keys, const char* password) {
    keys[0] = 0x12345678;
    keys[1] = 0x23456789;
    keys[2] = 0x34567890;
    if (password == nullptr) return;
    for (const char* p = password; *p != '\0'; ++p) UpdateKeys(keys, static_cast<uint8_t>(*p));
}

// inflateEnd runs only when inflateInit2 succeeded, since otherwise the z_stream was never
// initialised.
void FreeCurrentFile(ZipCurrentFile* file) {
    if (file == nullptr) return;
    delete[] file->input;
    if (file->inflateInitialised) inflateEnd(&file->inflater);
    delete file;
}

// Reads each (destination, width) pair in order, width 2 as a 16-bit field and any other width as
// 32-bit; the first failing read stops it and leaves the later destinations untouched.
int ReadFields(ZipStream* s, std::initializer_list<std::pair<uint32_t*, int>> fields) {
    for (const auto& [value, width] : fields) {
        const int rc = width == 2 ? ZipStreamReadU16(s, value) : ZipStreamReadU32(s, value);
        if (rc != kZipStatusOk) return rc;
    }
    return kZipStatusOk;
}

// Reads the fixed part of the central entry at position; the stream is then at its name.
int ReadEntryAt(ZipArchive* archive, int64_t position, ZipEntryInfo* e, uint32_t* localOffset) {
    ZipStream* s = archive->stream;
    // Positions are archive-relative; the offset correction turns them into file positions.
    if (!ZipStreamSeek(s, position + archive->offsetCorrection)) return kZipStatusErrno;
    uint32_t signature = 0;
    if (ZipStreamReadU32(s, &signature) != kZipStatusOk) return kZipStatusErrno;
    // A wrong signature is a format error, while a failed read is a stream error.
    if (signature != kCentralSignature) return kZipStatusBadZipFile;
    const int rc = ReadFields(s, {{&e->versionMadeBy, 2},
                                  {&e->versionNeeded, 2},
                                  {&e->flags, 2},
                                  {&e->method, 2},
                                  {&e->dosDate, 4},
                                  {&e->crc, 4},
                                  {&e->compressedSize, 4},
                                  {&e->uncompressedSize, 4},
                                  {&e->nameLength, 2},
                                  {&e->extraLength, 2},
                                  {&e->commentLength, 2},
                                  {&e->diskNumberStart, 2},
                                  {&e->internalAttributes, 2},
                                  {&e->externalAttributes, 4},
                                  {localOffset, 4}});
    return rc != kZipStatusOk ? kZipStatusErrno : kZipStatusOk;
}

// Reads the central entry at the current position into the archive's entry fields, its
// whole name included (bytes missing at the end of the file read as 0).
int ReadCurrentEntry(ZipArchive* archive) {
    // Reads into locals, so a failed read leaves the previous entry's fields, name and offset in
    // place; only entryValid changes.
    ZipEntryInfo info;
    uint32_t localOffset = 0;
    int rc = ReadEntryAt(archive, archive->entryPosition, &info, &localOffset);
    std::string name;
    if (rc == kZipStatusOk && info.nameLength > 0) {
        name.resize(info.nameLength);
        ZipStreamRead(name.data(), 1, name.size(), archive->stream);
        if (archive->stream->readError) rc = kZipStatusErrno;
    }
    if (rc == kZipStatusOk) {
        archive->entry = info;
        archive->entryName = std::move(name);
        archive->localHeaderOffset = localOffset;
    }
    // Stepping and opening a member both test entryValid, so a failed read here stops them.
    archive->entryValid = rc == kZipStatusOk;
    return rc;
}

// True when the next bytes of the stream are the name given.
bool NextBytesAre(ZipStream* s, const std::string& name) {
    // Compares in 256-byte pieces, so a name of any length needs no heap buffer; an empty name
    // always matches, and a short read fails the match.
    char piece[256];
    for (size_t done = 0; done < name.size();) {
        const size_t n = std::min(sizeof piece, name.size() - done);
        if (ZipStreamRead(piece, 1, n, s) != n || std::memcmp(piece, name.data() + done, n) != 0)
            return false;
        done += n;
    }
    return true;
}

// One member, one place: the local header, name, extra field and data of a member may not
// reach into another member's. Otherwise a small archive could name the same bytes many
// times over and expand to any size.
int CheckMembersApart(ZipArchive* archive) {
    // Each span runs from a member's local header start to the end of its data, as archive
    // positions.
    struct Span {
        int64_t start;
        int64_t end;
    };
    std::vector<Span> spans;
    spans.reserve(archive->entryCount);
    // Walks the directory the way ZipArchiveGoToFile steps: from the directory start, one entry
    // after another.
    int64_t position = archive->centralOffset;
    for (uint32_t i = 0; i < archive->entryCount; ++i) {
        ZipEntryInfo e;
        uint32_t localOffset = 0;
        // Stepping stops at an entry that cannot be read; so does this walk.
        if (ReadEntryAt(archive, position, &e, &localOffset) != kZipStatusOk) break;
        // The compressed size waits in end until the local header's lengths are known.
        spans.push_back({localOffset, static_cast<int64_t>(e.compressedSize)});  // end: below
        // The next entry starts after the fixed part and the name, extra and comment of this one.
        position += kCentralFixedSize + e.nameLength + e.extraLength + e.commentLength;
    }
    // Once sorted by start, an overlap shows between neighbours; two entries naming the same valid
    // local header always overlap, since each span is at least the header's 30 bytes long.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    ZipStream* s = archive->stream;
    for (Span& span : spans) {
        uint32_t signature = 0, skipped = 0, nameLength = 0, extraLength = 0;
        // Only the signature and the two lengths are kept; the other header fields all land in
        // skipped.
        if (!ZipStreamSeek(s, span.start + archive->offsetCorrection) ||
            ReadFields(s, {{&signature, 4},
                           {&skipped, 2},
                           {&skipped, 2},
                           {&skipped, 2},
                           {&skipped, 4},
                           {&skipped, 4},
                           {&skipped, 4},
                           {&skipped, 4},
                           {&nameLength, 2},
                           {&extraLength, 2}}) != kZipStatusOk) {
            return kZipStatusErrno;
        }
        // Without a local header nothing of the member is ever read (its own check refuses it),
        // so it takes no place.
        span.end = signature != kLocalSignature
                       ? -1
                       : span.start + kLocalFixedSize + nameLength + extraLength + span.end;
    }
    // Spans marked -1 are dropped before the neighbour check.
    std::erase_if(spans, [](const Span& span) { return span.end < 0; });
    // Example: a member at 0 with a 5-byte name, no extra field and 100 data bytes ends at 30 + 5
    // + 100 = 135, so a member starting at 120 is refused; spans that only touch (end equal to the
    // next start) pass.
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
        if (spans[i].end > spans[i + 1].start) return kZipStatusBadZipFile;
    }
    return kZipStatusOk;
}

}  // namespace

// A negative Tell marks the stream unseekable with start offset 0; otherwise the current file
// position is where the archive starts.
ZipStream* ZipStreamCreate(platform::File* file, bool closeOnFree) {
    // Null when allocation fails; the file is then left with the caller.
    auto* stream = new (std::nothrow) ZipStream;
    if (stream == nullptr) return nullptr;
    stream->file = file;
    stream->closeOnFree = closeOnFree;
    const int64_t at = file->Tell();
    stream->seekable = at >= 0;
    stream->startOffset = at >= 0 ? at : 0;
    stream->position = stream->startOffset;
    return stream;
}

// The file is deleted only when the stream owns it; the window and the preloaded bytes are owned
// either way.
void ZipStreamFree(ZipStream* stream) {
    if (stream == nullptr) return;
    if (stream->closeOnFree) delete stream->file;
    delete[] stream->window;
    delete[] stream->preloaded;
    delete stream;
}

// Only sets the logical position; nothing is read from the file until a read misses both the
// preloaded bytes and the window.
bool ZipStreamSeek(ZipStream* stream, int64_t offset) {
    if (!stream->seekable || offset < 0 || !stream->file->IsOpen()) return false;
    stream->position = offset + stream->startOffset;
    return true;
}

namespace {

// Copies what the region [start, start + length) holds at the stream's position.
size_t TakeFrom(ZipStream* stream, const unsigned char* region, int64_t start, size_t length,
                unsigned char* out, size_t wanted) {
    // Nothing when the region is absent or the position lies outside it; otherwise copies up to
    // the region's end and advances the position, so a read that crosses the end takes the rest
    // from elsewhere.
    if (region == nullptr || stream->position < start ||
        stream->position >= start + static_cast<int64_t>(length)) {
        return 0;
    }
    const size_t at = static_cast<size_t>(stream->position - start);
    const size_t n = std::min(wanted, length - at);
    std::memcpy(out, region + at, n);
    stream->position += static_cast<int64_t>(n);
    return n;
}

}  // namespace

// With size 4 and count 1 and only 3 bytes before the end of the file, this returns 0 without
// setting readError.
size_t ZipStreamRead(void* buffer, size_t size, size_t count, ZipStream* stream) {
    if (size == 0 || count == 0) return 0;
    // A closed file reads nothing, whatever is kept in memory.
    if (!stream->file->IsOpen()) {
        stream->readError = true;
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        size_t n = TakeFrom(stream, stream->preloaded, stream->preloadedStart, stream->preloadedLength,
                            out + done, total - done);
        // The preloaded region is tried again on every pass, so a read running off its end goes on
        // from the window or the file.
        if (n == 0) {
            n = TakeFrom(stream, stream->window, stream->windowStart, stream->windowLength, out + done,
                         total - done);
        }
        if (n > 0) {
            done += n;
            continue;
        }
        // The window is allocated on first need and kept; if that allocation fails, every later
        // miss becomes a direct read.
        if (stream->window == nullptr)
            stream->window = new (std::nothrow) unsigned char[kZipStreamWindowSize];
        // Large remainders skip the window: a 16384-byte member chunk goes straight into the
        // caller's buffer.
        const bool direct = total - done >= kZipStreamWindowSize || stream->window == nullptr;
        // Counts every read that reaches the file, preloads included.
        ++stream->fileReads;
        const int64_t got =
            direct ? stream->file->ReadAt(stream->position, out + done, total - done)
                   : stream->file->ReadAt(stream->position, stream->window, kZipStreamWindowSize);
        // A failing file read sets the sticky readError and returns 0, even after bytes were
        // already copied.
        if (got < 0) {
            stream->readError = true;
            return 0;
        }
        if (direct) {
            done += static_cast<size_t>(got);
            stream->position += got;
            break;  // whole, or the end of the file
        }
        // Refills the window at the current position; the next pass copies from it.
        stream->windowStart = stream->position;
        stream->windowLength = static_cast<size_t>(got);
        if (got == 0) break;  // the end of the file
    }
    // A trailing partial item is not counted, though its bytes were copied and the position has
    // moved past them.
    return done / size;
}

// The start is stored as a file position (offset + start offset), in the same terms as stream
// positions, so TakeFrom compares them directly.
bool ZipStreamPreload(ZipStream* stream, int64_t offset, size_t length) {
    if (!stream->seekable || offset < 0 || length == 0) return false;
    auto* bytes = new (std::nothrow) unsigned char[length];
    if (bytes == nullptr) return false;
    const int64_t start = offset + stream->startOffset;
    ++stream->fileReads;
    // A short read counts as failure, so a preloaded region is always whole.
    if (stream->file->ReadAt(start, bytes, length) != static_cast<int64_t>(length)) {
        delete[] bytes;
        return false;
    }
    // The old region is replaced only after the new one was read.
    delete[] stream->preloaded;
    stream->preloaded = bytes;
    stream->preloadedStart = start;
    stream->preloadedLength = length;
    return true;
}

namespace {
// Assembles width bytes least significant first: bytes 50 4B 05 06 give 0x06054B50. Missing bytes
// stay 0 because a short read does not set readError.
int ReadLittleEndian(ZipStream* stream, uint32_t* value, size_t width) {
    unsigned char bytes[4] = {};
    ZipStreamRead(bytes, 1, width, stream);
    if (stream->readError) return kZipStatusErrno;
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | bytes[i];
    *value = v;
    return kZipStatusOk;
}
}  // namespace

int ZipStreamReadByte(ZipStream* stream, uint32_t* value) { return ReadLittleEndian(stream, value, 1); }
int ZipStreamReadU16(ZipStream* stream, uint32_t* value) { return ReadLittleEndian(stream, value, 2); }
int ZipStreamReadU32(ZipStream* stream, uint32_t* value) { return ReadLittleEndian(stream, value, 4); }

// Returns the position relative to the start offset; the last occurrence in the file wins, since
// each window is searched from its end.
int64_t ZipFindCentralDirectory(ZipStream* stream) {
    if (!stream->seekable) return -1;
    const int64_t total = stream->file->Size();
    if (total < 0) return -1;
    const int64_t size = total - stream->startOffset;
    // The record is 22 bytes and its comment up to 65,535, so it starts at most that far back.
    const int64_t range = std::min<int64_t>(0xFFFF + kEndRecordFixedSize, size);
    unsigned char window[kSearchWindow + 4];
    // back counts bytes from the end of the file to the window start; starting at 4 means a file
    // of 4 bytes or fewer is never searched.
    int64_t back = 4;
    while (back < range) {
        // Example with 3000 bytes: the first window covers 948 + 1024 = 1972 to 2999, the next 948
        // to 1975; the 4-byte overlap finds a signature that crosses a window edge.
        back = std::min(back + kSearchWindow, range);
        const int64_t start = size - back;
        const int64_t length = std::min<int64_t>(kSearchWindow + 4, size - start);
        if (!ZipStreamSeek(stream, start)) break;
        // A failed or short read ends the search.
        if (ZipStreamRead(window, static_cast<size_t>(length), 1, stream) != 1) break;
        for (int64_t i = length - 4; i >= 0; --i) {
            // The end-record signature's bytes in file order.
            if (window[i] == 0x50 && window[i + 1] == 0x4B && window[i + 2] == 0x05 &&
                window[i + 3] == 0x06) {
                return start + i;
            }
        }
    }
    return -1;
}

// Every failure frees the stream: directly before the archive exists, through ZipArchiveClose
// after.
ZipArchive* ZipArchiveOpen(ZipStream* stream) {
    if (stream == nullptr) return nullptr;
    const int64_t endPosition = ZipFindCentralDirectory(stream);
    // A missing end record and a failed seek both count as stream errors.
    int rc = endPosition < 0 || !ZipStreamSeek(stream, endPosition) ? kZipStatusErrno : kZipStatusOk;
    uint32_t signature = 0, disk = 0, centralDisk = 0, entriesOnDisk = 0, entries = 0;
    uint32_t centralSize = 0, centralOffset = 0, commentLength = 0;
    if (rc == kZipStatusOk) {
        rc = ReadFields(stream, {{&signature, 4},
                                 {&disk, 2},
                                 {&centralDisk, 2},
                                 {&entriesOnDisk, 2},
                                 {&entries, 2},
                                 {&centralSize, 4},
                                 {&centralOffset, 4},
                                 {&commentLength, 2}});
    }
    // Refused: archives spanning disks, entry counts that disagree, and a directory that would end
    // after the end record.
    if (rc == kZipStatusOk &&
        (entries != entriesOnDisk || disk != 0 || centralDisk != 0 ||
         // a record cut short by the end of the file would read as zeros
         endPosition + kEndRecordFixedSize > stream->file->Size() - stream->startOffset ||
         endPosition + stream->startOffset < static_cast<int64_t>(centralOffset) + centralSize)) {
        rc = kZipStatusBadZipFile;
    }
    ZipArchive* archive = rc == kZipStatusOk ? new (std::nothrow) ZipArchive : nullptr;
    if (archive == nullptr) {
        ZipStreamFree(stream);
        return nullptr;
    }
    // Bytes placed before the archive: with the directory at 5000, 300 bytes long, and the end
    // record found at file position 5400, the correction is 100. The check above keeps it from
    // going negative.
    archive->offsetCorrection =
        endPosition + stream->startOffset - (static_cast<int64_t>(centralOffset) + centralSize);
    // From here every seek is an archive position plus offsetCorrection, so the start offset must
    // not be added again.
    stream->startOffset = 0;
    archive->stream = stream;
    archive->entryCount = entries;
    archive->commentLength = commentLength;
    archive->endRecordPosition = endPosition;
    archive->centralSize = centralSize;
    archive->centralOffset = centralOffset;
    // A failed preload keeps nothing and is not an error; directory reads then go through the
    // window.
    if (centralSize <= kZipMaxPreloadedDirectory) {
        ZipStreamPreload(stream, static_cast<int64_t>(centralOffset) + archive->offsetCorrection,
                         centralSize);
    }
    // Runs after the preload, so when that succeeded its directory walk reads from memory.
    if (CheckMembersApart(archive) != kZipStatusOk) {
        ZipArchiveClose(archive);
        return nullptr;
    }
    // Its status is ignored: an unreadable first entry only leaves entryValid false.
    ZipArchiveGoToFirstFile(archive);
    return archive;
}

// Any open member is closed first, and its CRC status is dropped.
void ZipArchiveClose(ZipArchive* archive) {
    if (archive == nullptr) return;
    ZipArchiveCloseCurrentFile(archive);
    ZipStreamFree(archive->stream);
    delete archive;
}

int ZipArchiveGoToFirstFile(ZipArchive* archive) {
    if (archive == nullptr) return kZipStatusParamError;
    // An archive position; ReadEntryAt adds the correction.
    archive->entryPosition = archive->centralOffset;
    archive->currentEntry = 0;
    archive->entryValid = false;
    // An empty archive has no first entry to read.
    if (archive->entryCount == 0) return kZipStatusOk;
    return ReadCurrentEntry(archive);
}

int ZipArchiveGoToFile(ZipArchive* archive, uint32_t n) {
    if (archive == nullptr || n >= archive->entryCount) return kZipStatusParamError;
    // The directory can only be walked forwards, so going back restarts from entry 0.
    if (n < archive->currentEntry) {
        const int rc = ZipArchiveGoToFirstFile(archive);
        if (rc != kZipStatusOk) return rc;
    }
    while (archive->currentEntry < n) {
        // Without a readable entry its lengths are unknown, so there is no way further.
        if (!archive->entryValid) return kZipStatusBadZipFile;
        // The next entry starts after the fixed part and the three variable fields of the current
        // one.
        archive->entryPosition += kCentralFixedSize + archive->entry.nameLength + archive->entry.extraLength +
                                  archive->entry.commentLength;
        ++archive->currentEntry;
        const int rc = ReadCurrentEntry(archive);
        if (rc != kZipStatusOk) return rc;
    }
    // Also catches n equal to the current entry when that entry failed to read.
    return archive->entryValid ? kZipStatusOk : kZipStatusBadZipFile;
}

// Re-reads the entry at the current position instead of using the cached fields, so the stream
// position moves; the name buffer is zeroed first and receives at most nameSize bytes of the name.
int ZipArchiveGetCurrentFileInfo(ZipArchive* archive, ZipEntryInfo* info, uint32_t* localHeaderOffset,
                                 char* name, uint32_t nameSize) {
    if (archive == nullptr) return kZipStatusParamError;
    ZipStream* s = archive->stream;
    ZipEntryInfo e;
    uint32_t localOffset = 0;
    if (const int rc = ReadEntryAt(archive, archive->entryPosition, &e, &localOffset); rc != kZipStatusOk)
        return rc;
    if (name != nullptr && nameSize > 0) {
        std::memset(name, 0, nameSize);
        const uint32_t n = std::min(e.nameLength, nameSize);
        ZipStreamRead(name, 1, n, s);
        if (s->readError) return kZipStatusErrno;
    }
    if (info != nullptr) *info = e;
    if (localHeaderOffset != nullptr) *localHeaderOffset = localOffset;
    return kZipStatusOk;
}

// The outputs are written only when every check passes, and localExtraOffset is an archive
// position without the correction.
int ZipArchiveCheckLocalHeader(ZipArchive* archive, uint32_t* variableSize, int64_t* localExtraOffset,
                               uint32_t* localExtraLength) {
    if (archive == nullptr) return kZipStatusParamError;
    ZipStream* s = archive->stream;
    if (!ZipStreamSeek(s, static_cast<int64_t>(archive->localHeaderOffset) + archive->offsetCorrection)) {
        return kZipStatusErrno;
    }
    uint32_t signature = 0, version = 0, flags = 0, method = 0, dosDate = 0, crc = 0;
    uint32_t compressedSize = 0, uncompressedSize = 0, nameLength = 0, extraLength = 0;
    if (ReadFields(s, {{&signature, 4},
                       {&version, 2},
                       {&flags, 2},
                       {&method, 2},
                       {&dosDate, 4},
                       {&crc, 4},
                       {&compressedSize, 4},
                       {&uncompressedSize, 4},
                       {&nameLength, 2},
                       {&extraLength, 2}}) != kZipStatusOk) {
        return kZipStatusErrno;
    }
    const ZipEntryInfo& e = archive->entry;
    // Method and name length must match the central entry, and only stored and deflate are
    // accepted.
    if (signature != kLocalSignature || method != e.method ||
        (method != kZipMethodStored && method != kZipMethodDeflate) || nameLength != e.nameLength) {
        return kZipStatusBadZipFile;
    }
    // With a data descriptor the local CRC and sizes are not compared, because the header may have
    // been written before they were known.
    if ((flags & kZipFlagDataDescriptor) == 0 &&
        (crc != e.crc || compressedSize != e.compressedSize || uncompressedSize != e.uncompressedSize)) {
        return kZipStatusBadZipFile;
    }
    // The header must carry the entry's own name: an entry pointing at another member's header
    // would give that member a second name.
    if (!NextBytesAre(s, archive->entryName)) return s->readError ? kZipStatusErrno : kZipStatusBadZipFile;
    *variableSize = nameLength + extraLength;
    *localExtraOffset = static_cast<int64_t>(archive->localHeaderOffset) + kLocalFixedSize + nameLength;
    *localExtraLength = extraLength;
    return kZipStatusOk;
}

// Checks the local header, sets up the inflater for deflate and starts the keys from the password;
// decryption and the password check happen on the first read.
int ZipArchiveOpenCurrentFile(ZipArchive* archive, const char* password) {
    if (archive == nullptr || !archive->entryValid) return kZipStatusParamError;
    // The previous member's CRC result is discarded.
    if (archive->current != nullptr) ZipArchiveCloseCurrentFile(archive);
    uint32_t variableSize = 0;
    int64_t extraOffset = 0;
    uint32_t extraLength = 0;
    // Any failure here, read errors included, is reported as a bad archive.
    if (ZipArchiveCheckLocalHeader(archive, &variableSize, &extraOffset, &extraLength) != kZipStatusOk) {
        return kZipStatusBadZipFile;
    }
    auto* file = new (std::nothrow) ZipCurrentFile;
    if (file == nullptr) return kZipStatusNoMemory;
    file->input = new (std::nothrow) unsigned char[kZipInputBufferSize];
    if (file->input == nullptr) {
        FreeCurrentFile(file);
        return kZipStatusNoMemory;
    }
    const ZipEntryInfo& e = archive->entry;
    file->method = e.method;
    if (e.method == kZipMethodDeflate) {
        // Raw deflate with a 32 KiB window and zlib's own allocator.
        if (inflateInit2(&file->inflater, -15) != Z_OK) {
            FreeCurrentFile(file);
            return kZipStatusNoMemory;
        }
        file->inflateInitialised = true;
    }
    file->expectedCrc = e.crc;
    file->crc = 0;
    file->compressedLeft = e.compressedSize;
    file->uncompressedLeft = e.uncompressedSize;
    file->stream = archive->stream;
    file->offsetCorrection = archive->offsetCorrection;
    // The member's data follows the 30-byte header, the name and the local extra field.
    file->position = static_cast<int64_t>(archive->localHeaderOffset) + kLocalFixedSize + variableSize;
    file->encrypted = (e.flags & kZipFlagEncrypted) != 0;
    file->headerToSkip = file->encrypted ? kEncryptionHeaderSize : 0;
    // With a data descriptor the writer did not know the CRC yet and checks the time instead.
    file->checkByte = (e.flags & kZipFlagDataDescriptor) != 0 ? static_cast<uint8_t>((e.dosDate >> 8) & 0xFF)
                                                              : static_cast<uint8_t>(e.crc >> 24);
    // The keys advance through the whole encrypted stream as it is read, header included.
    InitKeys(file->keys, password);
    archive->current = file;
    return kZipStatusOk;
}

// Output never exceeds the uncompressed size the directory gives, even if the data would inflate
// further.
int ZipArchiveReadCurrentFile(ZipArchive* archive, void* buffer, uint32_t length, bool* end) {
    *end = false;
    if (archive == nullptr || archive->current == nullptr) return kZipStatusParamError;
    ZipCurrentFile* f = archive->current;
    if (f->input == nullptr) return kZipStatusInternalError;
    if (length == 0) return 0;
    if (f->uncompressedLeft == 0) {
        *end = true;
        return 0;
    }
    // The INT_MAX cap keeps the count representable in the int result.
    const uint32_t wanted = static_cast<uint32_t>(
        std::min<uint64_t>({length, f->uncompressedLeft, static_cast<uint64_t>(INT_MAX)}));
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    z_stream& zs = f->inflater;
    while (done < wanted) {
        // A new chunk of at most 16384 compressed bytes is read only when the previous one is used
        // up.
        if (zs.avail_in == 0 && f->compressedLeft > 0) {
            const uint32_t chunk =
                static_cast<uint32_t>(std::min<uint64_t>(kZipInputBufferSize, f->compressedLeft));
            // The stream is shared with the archive's directory reads, so its position is set
            // again for every chunk.
            if (!f->stream->seekable || !ZipStreamSeek(f->stream, f->position + f->offsetCorrection)) {
                return kZipStatusErrno;
            }
            // A chunk cut short by the end of the file is one unread item, so it gives a stream
            // error.
            if (ZipStreamRead(f->input, chunk, 1, f->stream) != 1) return kZipStatusErrno;
            f->position += chunk;
            f->compressedLeft -= chunk;
            // Each byte is decrypted with the current key stream, and the keys then advance on the
            // plaintext, so bytes must be decrypted strictly in order across chunks.
            if (f->encrypted) {
                // Keys in locals: the byte stores below could otherwise alias them.
                uint32_t keys[3] = {f->keys[0], f->keys[1], f->keys[2]};
                unsigned char* p = f->input;
                for (uint32_t i = 0; i < chunk; ++i) {
                    const uint8_t c = p[i] ^ DecryptByte(keys);
                    UpdateKeys(keys, c);
                    p[i] = c;
                }
                // The advanced keys are saved for the next chunk.
                std::copy(keys, keys + 3, f->keys);
            }
            zs.next_in = f->input;
            zs.avail_in = chunk;
        }
        // Very small chunks can split the encryption header; the check byte is compared only when
        // the header's last byte arrives, and a mismatch gives kZipStatusBadPassword.
        if (f->headerToSkip > 0) {
            const uint32_t n = std::min(f->headerToSkip, zs.avail_in);
            f->headerToSkip -= n;
            if (n > 0 && f->headerToSkip == 0 && zs.next_in[n - 1] != f->checkByte)
                return kZipStatusBadPassword;
            zs.next_in += n;
            zs.avail_in -= n;
            // If the header used up the chunk, the next chunk is fetched before any data is
            // handled.
            if (zs.avail_in == 0 && f->compressedLeft > 0) continue;
        }
        if (f->method == kZipMethodStored) {
            // The stored bytes ran out before the size the directory gives.
            if (zs.avail_in == 0) return kZipStatusBadZipFile;
            // Copies as much as both the request and the chunk allow; the CRC runs over the
            // delivered plaintext.
            const uint32_t n = std::min(wanted - done, zs.avail_in);
            std::memcpy(out + done, zs.next_in, n);
            f->crc = static_cast<uint32_t>(crc32(f->crc, zs.next_in, n));
            zs.next_in += n;
            zs.avail_in -= n;
            f->uncompressedLeft -= n;
            done += n;
            if (f->uncompressedLeft == 0) *end = true;
        } else {
            // Output goes straight into the caller's buffer, limited to what is still wanted.
            zs.next_out = out + done;
            zs.avail_out = wanted - done;
            const uLong before = zs.total_out;
            // Z_SYNC_FLUSH makes inflate hand out all it can decode from the input so far.
            const int rc = inflate(&zs, Z_SYNC_FLUSH);
            // total_out accumulates across calls, so its change is this call's output.
            const uint32_t produced = static_cast<uint32_t>(zs.total_out - before);
            f->crc = static_cast<uint32_t>(crc32(f->crc, out + done, produced));
            f->uncompressedLeft -= produced;
            done += produced;
            // Ends at the stream end or at the declared size, whichever comes first; compressed
            // bytes after the declared size are never read.
            if (rc == Z_STREAM_END || f->uncompressedLeft == 0) {
                // A stream that ends short of the size the directory gives lost data.
                if (f->uncompressedLeft != 0) return kZipStatusBadZipFile;
                *end = true;
                return static_cast<int>(done);
            }
            // zlib's negative codes are returned as they are, alongside the archive statuses.
            if (rc < 0) return rc;
        }
    }
    return static_cast<int>(done);
}

int ZipArchiveCloseCurrentFile(ZipArchive* archive) {
    if (archive == nullptr || archive->current == nullptr) return kZipStatusParamError;
    ZipCurrentFile* f = archive->current;
    // The CRC is checked only when the whole member was delivered; closing early returns success.
    const int rc = f->uncompressedLeft == 0 && f->crc != f->expectedCrc ? kZipStatusCrcError : kZipStatusOk;
    FreeCurrentFile(f);
    archive->current = nullptr;
    return rc;
}
