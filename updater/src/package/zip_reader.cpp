/*
 * Reads zip packages through the ZipArchive layer and extracts their members below a base
 * directory, behind C-style functions that take a ZipHandle and record each result in
 * ZipLastError. OpenReader fetches the package password and builds a ZipReader that owns the
 * archive, a password copy and a copy buffer allocated on first use, then wraps it in a handle.
 * GetItemInfo moves the archive to an entry, reads its central entry and local extra field, and
 * caches the converted ZipItemInfo for one index. ExtractItem reuses that info and cleans the
 * requested name. It then creates directories step by step, refusing symbolic links and paths that
 * resolve outside the base, and streams the member into the target file. Both item calls close any
 * open member first, because they move the archive's current position.
 */
#include "src/package/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "src/package/zip_archive.h"

// Every exported function below writes its result here, on success too, so it reflects the most
// recent call.
int32_t ZipLastError = 0;

namespace {

// 32 password bytes plus a terminating NUL; OpenReader copies at most 32 into a zero-filled
// buffer, so the copy always ends in NUL.
constexpr size_t kPasswordSize = 33;
// Size of the one copy buffer that every extraction of a reader reuses.
constexpr uint32_t kExtractBufferSize = 16384;
// 259 units: the longest base directory, cleaned item name or joined target that is accepted.
constexpr int kMaxPathUnits = kZipMaxPath - 1;  // room for the terminating NUL

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Takes the high byte of versionMadeBy; for these hosts the low byte of the external attributes
// holds DOS attribute bits, and all other hosts are read as a Unix mode.
bool IsHostWithDosAttributes(uint32_t host) { return host == 0 || host == 7 || host == 11 || host == 14; }

// Strips drive letters, leading separators and ".." steps so that a stored name stays
// below the base directory.
std::wstring CleanName(std::wstring name) {
    // Each pattern is a ".." step between two separators of either kind; a match drops everything
    // up to and including it, not just the step.
    static constexpr const wchar_t* kParentSteps[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
    // Repeats until no rule applies, because removing one prefix can expose another: C:\..\a/../b
    // becomes ..\a/../b and then b.
    for (;;) {
        // Any first character followed by a colon counts as a drive prefix.
        if (name.size() >= 2 && name[0] != L'\0' && name[1] == L':') {
            name.erase(0, 2);
            continue;
        }
        if (!name.empty() && IsSeparator(name[0])) {
            name.erase(0, 1);
            continue;
        }
        bool stepped = false;
        for (const wchar_t* step : kParentSteps) {
            const size_t at = name.find(step);
            if (at != std::wstring::npos) {
                name.erase(0, at + std::wcslen(step));
                stepped = true;
                break;
            }
        }
        if (stepped) continue;
        // A leading ".." step escapes the patterns above, which need a separator in front of it.
        if (name.size() >= 3 && name[0] == L'.' && name[1] == L'.' && IsSeparator(name[2])) {
            name.erase(0, 3);
            continue;
        }
        return name;
    }
}

// True when the relative path has no component that climbs out of where it starts.
bool StaysBelow(std::wstring_view relative) {
    size_t start = 0;
    // Using <= also tests the last component, even an empty one; a\.. yields "a" and then "..",
    // and fails.
    while (start <= relative.size()) {
        size_t end = start;
        while (end < relative.size() && !IsSeparator(relative[end])) ++end;
        if (relative.substr(start, end - start) == L"..") return false;
        start = end + 1;
    }
    // Only a path with no ".." component and no NUL character passes.
    return relative.find(L'\0') == std::wstring_view::npos;
}

// Maps external attributes to kZipAttr bits. DOS-style hosts supply all five flags from the low
// byte. For other hosts, only directory and read-only come from the Unix mode, archive is always
// set, and hidden and system stay clear.
uint32_t AttributesOf(const ZipEntryInfo& e) {
    const uint32_t a = e.externalAttributes;
    bool readOnly, hidden = false, system = false, directory, archive = true;
    if (IsHostWithDosAttributes(e.versionMadeBy >> 8)) {
        readOnly = (a & 0x01) != 0;
        hidden = (a & 0x02) != 0;
        system = (a & 0x04) != 0;
        directory = (a & 0x10) != 0;
        archive = (a & 0x20) != 0;
    } else {
        // A Unix mode in the upper half: directory bit and owner-write bit.
        directory = (a & 0x40000000u) != 0;
        // Read-only when the owner-write bit (mode 0200, shifted into the upper half) is clear.
        readOnly = (a & 0x00800000u) == 0;
    }
    uint32_t out = 0;
    if (directory) out |= kZipAttrDirectory;
    if (archive) out |= kZipAttrArchive;
    if (hidden) out |= kZipAttrHidden;
    if (readOnly) out |= kZipAttrReadOnly;
    if (system) out |= kZipAttrSystem;
    return out;
}

// The DOS stamp packs the date into the upper 16 bits (year since 1980, month, day) and the time
// into the lower 16 (hour, minute, seconds halved), so a seconds field of 29 gives 58. The stamp
// is read as local time and converted to UTC, and 0 is returned if either conversion fails.
platform::FileTime DosTimeToUtc(uint32_t dos) {
    platform::SystemTime st;
    st.wYear = static_cast<uint16_t>(((dos >> 25) & 0x7F) + 1980);
    st.wMonth = static_cast<uint16_t>((dos >> 21) & 0x0F);
    st.wDay = static_cast<uint16_t>((dos >> 16) & 0x1F);
    st.wHour = static_cast<uint16_t>((dos >> 11) & 0x1F);
    st.wMinute = static_cast<uint16_t>((dos >> 5) & 0x3F);
    st.wSecond = static_cast<uint16_t>((dos & 0x1F) * 2);
    platform::FileTime local = 0, utc = 0;
    if (!platform::SystemTimeToFileTime(st, &local) || !platform::LocalFileTimeToFileTime(local, &utc))
        return 0;
    return utc;
}

// Little-endian, as zip fields are stored: bytes 34 12 give 0x1234.
uint32_t LoadU16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t LoadU32(const unsigned char* p) { return LoadU16(p) | (LoadU16(p + 2) << 16); }

// Takes the times of the first "UT" block of a local extra field.
void ApplyExtendedTimestamp(const std::vector<unsigned char>& extra, ZipItemInfo* info) {
    // Four bytes or fewer cannot hold a block header plus a flags byte.
    if (extra.size() <= 4) return;
    size_t pos = 0;
    // Each block is a two-byte id, a two-byte little-endian size and that many data bytes; the
    // walk stops at the first header that leaves no byte after it.
    while (pos + 4 < extra.size()) {
        const size_t size = LoadU16(&extra[pos + 2]);
        const size_t data = pos + 4;
        if (extra[pos] == 'U' && extra[pos + 1] == 'T') {
            // A size that runs past the field is clamped to its end, so every read stays inside
            // extra.
            const size_t blockEnd = std::min(extra.size(), data + size);
            if (data >= blockEnd) return;
            // Bits 0, 1 and 2 announce modification, access and creation times, stored in that
            // order as signed 32-bit Unix seconds; flags 0x05 with eight data bytes sets
            // modification and then creation time. A truncated time ends the loop, and the
            // DOS-derived values stay for it and the rest.
            const uint8_t flags = extra[data];
            size_t at = data + 1;
            platform::FileTime* targets[] = {&info->modificationTime, &info->accessTime, &info->creationTime};
            for (int bit = 0; bit < 3; ++bit) {
                if ((flags & (1 << bit)) == 0) continue;
                if (at + 4 > blockEnd) break;
                const int32_t seconds = static_cast<int32_t>(LoadU32(&extra[at]));
                *targets[bit] = platform::UnixTimeToFileTime(seconds);
                at += 4;
            }
            return;
        }
        pos = data + size;
    }
}

void Wipe(char* p, size_t n) {
    // Writing through a volatile pointer keeps the zeroing from being dropped as a dead store
    // before the buffer is freed.
    volatile char* v = p;
    while (n-- > 0) *v++ = 0;
}

}  // namespace

// Per-handle state: the open archive, a one-entry info cache and the buffers extraction needs;
// ZipReaderClose frees it through the destructor.
class ZipReader {
  public:
    ~ZipReader();
    ZipResult GetItemInfo(int index, ZipItemInfo* info);
    ZipResult ExtractItem(int index, std::wstring_view name);
    bool SetBaseDir(std::wstring_view dir);
    // Closes the member an extraction opened, if any, so none stays open while the archive
    // position moves.
    void CloseMember() {
        if (mArchive != nullptr && mArchive->current != nullptr) ZipArchiveCloseCurrentFile(mArchive);
    }

    ZipArchive* mArchive = nullptr;
    ZipItemInfo mCachedInfo;
    // -1 means nothing is cached; set only after a GetItemInfo that fully succeeded.
    int mCachedIndex = -1;
    char* mPassword = nullptr;         // kPasswordSize bytes
    unsigned char* mBuffer = nullptr;  // kExtractBufferSize bytes, from the first extraction on
    std::wstring mBaseDir;             // ends in a separator; empty when the last one set was unusable
};

// The password is zeroed before its memory is released.
ZipReader::~ZipReader() {
    ZipArchiveClose(mArchive);
    if (mPassword != nullptr) Wipe(mPassword, kPasswordSize);
    delete[] mPassword;
    delete[] mBuffer;
}

// "C:\out" becomes "C:\out\" (7 units); anything over 259 units once the separator is added fails.
// On failure mBaseDir is cleared, and ExtractItem refuses to work while it is empty.
bool ZipReader::SetBaseDir(std::wstring_view dir) {
    std::wstring base(dir);
    if (base.empty() || !IsSeparator(base.back())) base.push_back(L'\\');
    // A directory that does not fit must not be cut into another one.
    if (base.size() > static_cast<size_t>(kMaxPathUnits) || base.find(L'\0') != std::wstring::npos) {
        mBaseDir.clear();
        return false;
    }
    mBaseDir = std::move(base);
    return true;
}

// Accepts -1 and 0 to entryCount-1. A cached index is answered without touching the archive;
// otherwise the entry is read from the central directory, its local header is checked, and its
// local extra field is read for extended times.
ZipResult ZipReader::GetItemInfo(int index, ZipItemInfo* info) {
    if (index < -1 || index >= static_cast<int>(mArchive->entryCount)) return kZipBadArgument;
    // Must come before ZipArchiveGoToFile, so no member stays open while the current entry
    // changes.
    CloseMember();
    // -1 is never cached, so a count query always reads entryCount afresh.
    if (index != -1 && index == mCachedIndex) {
        *info = mCachedInfo;
        return kZipOk;
    }
    if (index == -1) {
        *info = ZipItemInfo{};
        info->index = static_cast<int32_t>(mArchive->entryCount);
        return kZipOk;
    }
    if (ZipArchiveGoToFile(mArchive, static_cast<uint32_t>(index)) != kZipStatusOk) return kZipBadLocalHeader;
    char rawName[kZipMaxPath];
    ZipEntryInfo entry;
    uint32_t localOffset = 0;
    if (ZipArchiveGetCurrentFileInfo(mArchive, &entry, &localOffset, rawName, sizeof rawName) !=
        kZipStatusOk) {
        return kZipBadLocalHeader;
    }
    // A name that fills the buffer would lose its end; refuse it rather than guess.
    if (entry.nameLength >= sizeof rawName) return kZipBadLocalHeader;
    uint32_t variableSize = 0;
    int64_t extraOffset = 0;
    uint32_t extraLength = 0;
    if (ZipArchiveCheckLocalHeader(mArchive, &variableSize, &extraOffset, &extraLength) != kZipStatusOk) {
        return kZipBadLocalHeader;
    }
    std::vector<unsigned char> extra(extraLength);
    // Local offsets are shifted by the archive's offset correction before seeking.
    if (!ZipStreamSeek(mArchive->stream, extraOffset + mArchive->offsetCorrection)) return kZipBadLocalExtra;
    if (extraLength > 0 && ZipStreamRead(extra.data(), extraLength, 1, mArchive->stream) != 1) {
        return kZipBadLocalExtra;
    }

    ZipItemInfo item;
    item.index = static_cast<int32_t>(mArchive->currentEntry);
    // strnlen stops at nameLength or at an earlier NUL inside the stored name.
    const std::wstring cleaned =
        CleanName(platform::NarrowToWide(std::string_view(rawName, strnlen(rawName, entry.nameLength))));
    // A cleaned name longer than 259 units is cut to fit, leaving room for the NUL.
    const size_t units = std::min(cleaned.size(), static_cast<size_t>(kMaxPathUnits));
    std::copy_n(cleaned.begin(), units, item.name);
    item.name[units] = L'\0';
    item.attributes = AttributesOf(entry);
    item.compressedSize = static_cast<int32_t>(entry.compressedSize);
    item.uncompressedSize = static_cast<int32_t>(entry.uncompressedSize);
    // All three times start from the DOS stamp; a UT block then overrides those it carries.
    const platform::FileTime dosTime = DosTimeToUtc(entry.dosDate);
    item.accessTime = item.creationTime = item.modificationTime = dosTime;
    ApplyExtendedTimestamp(extra, &item);

    // The cache is written only here, after every read has succeeded.
    mCachedInfo = item;
    mCachedIndex = index;
    *info = item;
    return kZipOk;
}

namespace {

// kReady: every component is a directory; kNotCreated: one is missing or is not a directory;
// kUnsafe: one is a reparse point.
enum class PathState { kReady, kNotCreated, kUnsafe };

// Creates root (one level) and then each directory of path below it. Never goes through a
// symbolic link (kUnsafe); other failures are left for the target's creation to show.
PathState CreateDirectoryPath(const std::wstring& root, std::wstring_view path) {
    // Only the root's last level is created; its parents must already exist.
    if (platform::GetFileAttributes(root) == platform::kInvalidFileAttributes)
        platform::CreateDirectory(root);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        // Empty components from doubled separators are skipped; for a\b, root+"a" and then
        // root+"a\b" are checked or created in turn.
        if (end > start) {
            const std::wstring prefix = root + std::wstring(path.substr(0, end));
            uint32_t attrs = platform::GetFileAttributes(prefix);
            if (attrs == platform::kInvalidFileAttributes) {
                platform::CreateDirectory(prefix);
                // Attributes are read again, so the checks below see what actually exists there,
                // whether or not it was created here.
                attrs = platform::GetFileAttributes(prefix);
            }
            // Reparse points are tested before the directory bit, so a link to a directory still
            // counts as unsafe.
            if (attrs != platform::kInvalidFileAttributes &&
                (attrs & platform::kFileAttributeReparsePoint) != 0) {
                return PathState::kUnsafe;
            }
            if (attrs == platform::kInvalidFileAttributes ||
                (attrs & platform::kFileAttributeDirectory) == 0) {
                return PathState::kNotCreated;
            }
        }
        start = end + 1;
    }
    return PathState::kReady;
}

// Last line of defence: where an existing directory really is must lie within the base.
bool LiesWithin(const std::wstring& base, const std::wstring& directory) {
    // Both paths are resolved to real narrow paths; if either cannot be resolved, the check fails.
    const std::string realBase = platform::ResolvePath(base);
    const std::string real = platform::ResolvePath(directory);
    if (realBase.empty() || real.empty()) return false;
    // The appended '/' stops a sibling with a shared prefix from passing: with base /x/out,
    // /x/output fails and /x/out/a passes. A root base already ends in '/'.
    return real == realBase || real.starts_with(realBase == "/" ? realBase : realBase + "/");
}

}  // namespace

// Checks the index, item info, position, name, base directory and length in that order; then runs
// directory creation, link and containment checks before the target is opened.
ZipResult ZipReader::ExtractItem(int index, std::wstring_view name) {
    CloseMember();
    if (index < 0 || index >= static_cast<int>(mArchive->entryCount)) return kZipBadArgument;
    ZipItemInfo info;
    // Supplies the attributes and times used below; it may come from the cache without moving the
    // archive.
    if (const ZipResult rc = GetItemInfo(index, &info); rc != kZipOk) return rc;
    // The cache may hold this item while the directory position moved on to a later one that
    // failed; the member opened below must be this item's.
    if (ZipArchiveGoToFile(mArchive, static_cast<uint32_t>(index)) != kZipStatusOk) return kZipBadLocalHeader;

    // Whatever name the caller passes, it is placed below the base directory.
    const std::wstring relative = CleanName(std::wstring(name));
    // An empty base means the last SetBaseDir failed, including the one OpenReader makes from the
    // current directory.
    if (mBaseDir.empty() || !StaysBelow(relative)) return kZipOpenFailed;
    // The joined target must fit in 259 units.
    if (mBaseDir.size() + relative.size() > static_cast<size_t>(kMaxPathUnits)) return kZipOpenFailed;

    if ((info.attributes & kZipAttrDirectory) != 0) {
        // A directory that cannot be made is not an error of its own; a link in the way is.
        const PathState state = CreateDirectoryPath(mBaseDir, relative);
        if (state == PathState::kUnsafe) return kZipOpenFailed;
        // A directory that is missing counts as success; one that exists must resolve inside the
        // base.
        return state == PathState::kNotCreated || LiesWithin(mBaseDir, mBaseDir + relative) ? kZipOk
                                                                                            : kZipOpenFailed;
    }

    // Splits after the last separator: a\b.txt gives "a\" and "b.txt"; a name ending in a
    // separator leaves an empty file part and is refused.
    size_t split = relative.size();
    while (split > 0 && !IsSeparator(relative[split - 1])) --split;
    const std::wstring_view directoryPart = std::wstring_view(relative).substr(0, split);
    const std::wstring_view filePart = std::wstring_view(relative).substr(split);
    if (filePart.empty() || filePart == L"." ||
        CreateDirectoryPath(mBaseDir, directoryPart) == PathState::kUnsafe) {
        return kZipOpenFailed;
    }
    // kNotCreated for the parent is not refused; the open below then fails if a directory is
    // missing.
    const std::wstring target = mBaseDir + relative;
    // The parent directory is resolved rather than the file, which may not exist yet.
    if (!LiesWithin(mBaseDir, mBaseDir + std::wstring(directoryPart))) return kZipOpenFailed;

    platform::File file;
    // The final component is opened without following a link.
    if (!file.Open(target, platform::File::Mode::kCreateAlways, info.attributes)) return kZipOpenFailed;

    // finished marks a member read to its end, the only case in which file times are applied.
    ZipResult result = kZipOk;
    bool finished = false;
    if (ZipArchiveOpenCurrentFile(mArchive, mPassword) != kZipStatusOk) {
        result = kZipReadFailed;
    } else {
        // Allocated once and kept for later extractions; a failed allocation fails only this
        // extraction.
        if (mBuffer == nullptr) mBuffer = new (std::nothrow) unsigned char[kExtractBufferSize];
        if (mBuffer == nullptr) result = kZipReadFailed;
        while (result == kZipOk) {
            bool end = false;
            const int n = ZipArchiveReadCurrentFile(mArchive, mBuffer, kExtractBufferSize, &end);
            // The bad-password status is tested before the general error cases.
            if (n == kZipStatusBadPassword) {
                result = kZipWrongPassword;
            } else if (n < 0) {
                result = kZipReadFailed;
            } else if (n > 0 && !file.Write(mBuffer, static_cast<size_t>(n))) {
                result = kZipWriteFailed;
            } else if (end) {
                finished = true;
                break;
            } else if (n == 0) {
                // Zero bytes without the end flag would loop forever, so this counts as a read
                // failure.
                result = kZipReadFailed;
            }
        }
    }
    // Closing the member afterwards reports a CRC mismatch only when nothing failed before it.
    file.Close();
    // Bytes that do not match their CRC-32 must not pass as a good extraction.
    if (mArchive->current != nullptr && ZipArchiveCloseCurrentFile(mArchive) != kZipStatusOk &&
        result == kZipOk) {
        result = kZipReadFailed;
    }
    // Creation time is not passed; access and modification times come from the item info.
    if (finished && result == kZipOk) platform::SetFileTimes(target, info.accessTime, info.modificationTime);
    return result;
}

namespace {

// Shared tail of both opens; it takes ownership of file, and each failure frees what was built and
// sets kZipOpenFailed.
ZipHandle* OpenReader(std::unique_ptr<platform::File> file) {
    // The password setting is fetched before anything is allocated; if it is refused, the open
    // fails.
    const std::optional<std::string> password = platform::GetOtaPassword();
    if (!password) {
        ZipLastError = kZipOpenFailed;
        return nullptr;
    }
    auto* reader = new (std::nothrow) ZipReader;
    if (reader == nullptr) {
        ZipLastError = kZipOpenFailed;
        return nullptr;
    }
    // Zero-initialised, so a shorter password stays NUL-terminated and a longer one is cut to 32
    // bytes.
    reader->mPassword = new (std::nothrow) char[kPasswordSize]();
    if (reader->mPassword != nullptr) {
        std::memcpy(reader->mPassword, password->data(), std::min(password->size(), kPasswordSize - 1));
    }
    // The result is ignored: a current directory that is too long leaves mBaseDir empty, and
    // extractions fail until ZipReaderSetBaseDir succeeds.
    reader->SetBaseDir(platform::GetCurrentDirectory());
    // The file is checked only after the reader exists, so one delete covers the cleanup.
    if (reader->mPassword == nullptr || file == nullptr || !file->IsOpen()) {
        delete reader;
        ZipLastError = kZipOpenFailed;
        return nullptr;
    }
    ZipStream* stream = ZipStreamCreate(file.get(), true);
    // If no stream is made, the unique_ptr keeps the file and deletes it on return.
    if (stream != nullptr) file.release();  // the stream owns it now
    reader->mArchive = ZipArchiveOpen(stream);
    if (reader->mArchive == nullptr) {
        delete reader;
        ZipLastError = kZipOpenFailed;
        return nullptr;
    }
    auto* handle = new (std::nothrow) ZipHandle{kZipHandleReader, reader};
    if (handle == nullptr) {
        delete reader;
        ZipLastError = kZipOpenFailed;
        return nullptr;
    }
    ZipLastError = kZipOk;
    return handle;
}

}  // namespace

ZipHandle* ZipReaderOpen(std::wstring_view path) {
    // The open result is not checked here; OpenReader tests IsOpen.
    auto file = std::unique_ptr<platform::File>(new (std::nothrow) platform::File);
    if (file != nullptr) file->Open(path, platform::File::Mode::kRead);
    return OpenReader(std::move(file));
}

ZipHandle* ZipReaderOpen(const platform::File& file) {
    // Duplicate gives the archive its own handle, so the caller's file stays the caller's to
    // close.
    auto copy = std::unique_ptr<platform::File>(new (std::nothrow) platform::File(file.Duplicate()));
    return OpenReader(std::move(copy));
}

// Like the other exported functions, it stores its result in ZipLastError before returning.
ZipResult ZipReaderSetBaseDir(ZipHandle* handle, std::wstring_view dir) {
    ZipResult rc = kZipOk;
    if (handle == nullptr) {
        rc = kZipBadArgument;
    } else if (handle->kind != kZipHandleReader) {
        rc = kZipNotReader;
    } else if (!handle->reader->SetBaseDir(dir)) {
        rc = kZipBadArgument;
    }
    ZipLastError = rc;
    return rc;
}

ZipResult ZipReaderGetItem(ZipHandle* handle, int index, ZipItemInfo* info) {
    ZipResult rc;
    if (info == nullptr) {
        rc = kZipBadArgument;
    } else {
        // Cleared before dispatch, so a failed call leaves index 0, an empty name and size 0.
        info->index = 0;
        info->name[0] = L'\0';
        info->uncompressedSize = 0;
        if (handle == nullptr) {
            rc = kZipBadArgument;
        } else if (handle->kind != kZipHandleReader) {
            rc = kZipNotReader;
        } else {
            rc = handle->reader->GetItemInfo(index, info);
        }
    }
    ZipLastError = rc;
    return rc;
}

ZipResult ZipReaderExtractItem(ZipHandle* handle, int index, std::wstring_view name) {
    ZipResult rc;
    if (handle == nullptr) {
        rc = kZipBadArgument;
    } else if (handle->kind != kZipHandleReader) {
        rc = kZipNotReader;
    } else {
        rc = handle->reader->ExtractItem(index, name);
    }
    ZipLastError = rc;
    return rc;
}

ZipResult ZipReaderClose(ZipHandle* handle) {
    ZipResult rc = kZipOk;
    if (handle == nullptr) {
        rc = kZipBadArgument;
    } else if (handle->kind != kZipHandleReader) {
        rc = kZipNotReader;
    } else {
        // The reader's destructor closes the archive and wipes the password.
        delete handle->reader;
        delete handle;
    }
    ZipLastError = rc;
    return rc;
}
