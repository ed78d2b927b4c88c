/*
 * Maps Windows-style drive, volume and file paths onto the volumes of the simulated device tree
 * and onto host folders, and emulates a few Win32 storage calls over them. A volume is found
 * either among the present device-node functions that are StorageVolume objects or in a registered
 * fixed list, and Present decides whether an already open handle may still be used. Resolve turns
 * "\\.\X:\rest" into a native path kept inside the volume's folder, and the file helpers and the
 * copy build on it. CreateFileA records an open volume in a locked handle table, and
 * DeviceIoControl and CloseHandle look it up there.
 */
#include "orvane/platform/win/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/com.h"
#include "orvane/platform/win/kernel.h"

namespace orvane::platform {
namespace {

// One open handle: the volume it reaches and the access mask given to CreateFileA, which the eject
// and pass-through controls check later.
struct OpenEntry {
    std::shared_ptr<StorageVolume> volume;
    DWORD access;
};

// Shared state of the service; the mutex guards both the fixed list and the handle table, and
// handle values start at next_handle and grow by 4 per open.
struct Service {
    std::mutex mutex;
    std::vector<std::shared_ptr<StorageVolume>> fixed;
    std::map<uintptr_t, OpenEntry> handles;
    uintptr_t next_handle = 0x51000;
};

Service& TheService() {
    // Never deleted, so the reference stays valid however late a static destructor calls in.
    static Service* service = new Service;  // used by static destructors of tests too
    return *service;
}

// The volumes present now: those of the disks in the device tree, then the fixed ones.
std::vector<std::shared_ptr<StorageVolume>> Volumes() {
    // Volumes of present disks come first, so VolumeOfLetter returns a disk's volume before a
    // fixed one that has the same letter.
    std::vector<std::shared_ptr<StorageVolume>> out;
    for (const auto& function : sim::DevNodeWorld::Get().PresentFunctions())
        if (auto volume = std::dynamic_pointer_cast<StorageVolume>(function)) out.push_back(volume);
    // The lock covers only the fixed list; the device-tree query above runs without it.
    std::lock_guard<std::mutex> lock(TheService().mutex);
    out.insert(out.end(), TheService().fixed.begin(), TheService().fixed.end());
    return out;
}

// A fixed volume is present while it is registered, whatever it is made of (a simulated disk
// is a node function too, but a fixed one hangs on no node); any other while its node is.
bool Present(const std::shared_ptr<StorageVolume>& volume) {
    {
        // Scoped so the service lock is released before the device tree is asked.
        std::lock_guard<std::mutex> lock(TheService().mutex);
        const auto& fixed = TheService().fixed;
        if (std::find(fixed.begin(), fixed.end(), volume) != fixed.end()) return true;
    }
    if (auto* function = dynamic_cast<sim::NodeFunction*>(volume.get()))
        return sim::DevNodeWorld::Get().IsPresent(function);
    // A volume that is neither registered nor a node function is never present.
    return false;
}

std::shared_ptr<StorageVolume> VolumeOfLetter(wchar_t letter) {
    // Anything past ASCII is refused before iswalpha, so the locale cannot widen the accepted
    // letters; 'e' and 'E' both become 'E'.
    if (letter > 0x7F || !std::iswalpha(letter)) return nullptr;
    const char upper = static_cast<char>(std::towupper(letter));
    for (const auto& volume : Volumes())
        if (volume->drive_letter() == upper) return volume;
    return nullptr;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\.\X:" and what follows it; false for another kind of path.
bool SplitDevicePath(const std::wstring& path, wchar_t* letter, std::wstring* rest) {
    // Needs at least "\\.\X:" (six characters); either slash kind is accepted in the three
    // separator positions, and the letter itself is checked later by VolumeOfLetter.
    if (path.size() < 6 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || path[2] != L'.' ||
        !IsSeparator(path[3]) || path[5] != L':')
        return false;
    *letter = path[4];
    *rest = path.substr(6);
    return true;
}

bool ToUtf8(const std::wstring& text, std::string* out) {
    // With a length of -1 the count includes the terminating NUL; that NUL is written into the
    // buffer and then dropped by pop_back.
    int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out->assign(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), -1, out->data(), size, nullptr,
                            nullptr) != size)
        return false;
    out->pop_back();
    return true;
}

// Element-wise prefix test: "/v/E" holds "/v/E/a" but not "/v/Ex", since "E" and "Ex" are
// different elements.
bool Inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p) return false;
    return true;
}

// The native path and the volume of a Windows path (no volume for a host path).
bool Resolve(const std::wstring& path, std::string* native, std::shared_ptr<StorageVolume>* volume_out,
             DWORD* error) {
    *error = ERROR_SUCCESS;
    wchar_t letter = 0;
    std::wstring rest;
    if (!SplitDevicePath(path, &letter, &rest)) {
        // A host path is only converted and has its backslashes made slashes; it gets no volume
        // and no containment check.
        if (path.empty() || !ToUtf8(path, native)) {
            *error = ERROR_INVALID_PARAMETER;
            return false;
        }
        std::replace(native->begin(), native->end(), '\\', '/');
        return true;
    }
    std::shared_ptr<StorageVolume> volume = VolumeOfLetter(letter);
    // The volume itself is no file, and a file needs its root separator.
    if (!volume || rest.empty() || !IsSeparator(rest[0])) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string utf8;
    if (!ToUtf8(rest, &utf8)) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::error_code ec;
    // Canonical form of the folder so that the comparison with the resolved path below is between
    // like forms; an unreachable folder reads as a drive that is not ready.
    const std::filesystem::path folder = std::filesystem::canonical(volume->folder(), ec);
    if (ec) {
        *error = ERROR_NOT_READY;
        return false;
    }
    std::filesystem::path result = folder;
    std::size_t start = 0;
    // Splits on either separator; "<=" lets the last part run to the end, and the loop stops once
    // start passes the size. Example: "\a\.\b" gives "", "a", ".", "b" and joins folder/a/b.
    while (start <= utf8.size()) {
        std::size_t end = utf8.find_first_of("\\/", start);
        if (end == std::string::npos) end = utf8.size();
        const std::string part = utf8.substr(start, end - start);
        // Any ".." part fails outright rather than being resolved, so a path can never climb out
        // through the parts.
        if (part == "..") {
            *error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        if (!part.empty() && part != ".") result /= part;
        start = end + 1;
    }
    // Links on the disk may not lead off it, not even a dangling one that a create would follow.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(result, ec);
    std::error_code absent;  // a name that does not exist yet is no error here
    // weakly_canonical leaves a dangling link untouched, so the link's own target is read and
    // resolved against its parent directory.
    if (!ec && std::filesystem::is_symlink(std::filesystem::symlink_status(result, absent)))
        resolved = std::filesystem::weakly_canonical(
            result.parent_path() / std::filesystem::read_symlink(result, ec), ec);
    if (ec || !Inside(folder, resolved)) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    *native = result.string();
    if (volume_out) *volume_out = volume;
    return true;
}

// Closes a file descriptor on every way out.
class ScopedFd {
  public:
    // Takes ownership of fd; a negative value means nothing to close.
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::error_code Win32Error(DWORD error) {
    // Win32 error numbers carried in the system category, so error.value() gives back the DWORD.
    return std::error_code(static_cast<int>(error), std::system_category());
}

DWORD ErrnoToWin32(int err) {
    // Errors that mean the name cannot be used as a file (a directory, a link loop) all read as
    // access denied; anything unlisted becomes ERROR_GEN_FAILURE.
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        default:
            return ERROR_GEN_FAILURE;
    }
}

BOOL Fail(DWORD error) {
    // Sets the last error first, so a caller can write "return Fail(code);".
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Appended under the lock; adding the same volume twice lists it twice.
void AddFixedVolume(std::shared_ptr<StorageVolume> volume) {
    std::lock_guard<std::mutex> lock(TheService().mutex);
    TheService().fixed.push_back(std::move(volume));
}

void RemoveFixedVolumes() {
    std::lock_guard<std::mutex> lock(TheService().mutex);
    TheService().fixed.clear();
}

int OpenStorageHandles() {
    std::lock_guard<std::mutex> lock(TheService().mutex);
    return static_cast<int>(TheService().handles.size());
}

bool NativeFilePath(const std::wstring& path, std::string* native, DWORD* error) {
    DWORD e = ERROR_SUCCESS;
    // Passing null for the volume lets Resolve skip handing it back.
    bool ok = Resolve(path, native, nullptr, &e);
    if (error) *error = e;
    return ok;
}

bool FileExists(const std::wstring& path, std::error_code& error) {
    std::string native;
    DWORD e = ERROR_SUCCESS;
    if (!Resolve(path, &native, nullptr, &e)) {
        error = Win32Error(e);
        return false;
    }
    error.clear();
    struct stat info;
    if (::stat(native.c_str(), &info) == 0) return true;
    // A missing name or a missing directory on the way means "does not exist" and leaves error
    // cleared; other stat failures are reported.
    if (errno != ENOENT && errno != ENOTDIR) error = Win32Error(ErrnoToWin32(errno));
    return false;
}

bool RemoveFile(const std::wstring& path, std::error_code& error) {
    std::string native;
    DWORD e = ERROR_SUCCESS;
    if (!Resolve(path, &native, nullptr, &e)) {
        error = Win32Error(e);
        return false;
    }
    struct stat info;
    // A directory is not a file.
    if (::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = Win32Error(ERROR_ACCESS_DENIED);
        return false;
    }
    if (::unlink(native.c_str()) != 0) {
        error = Win32Error(ErrnoToWin32(errno));
        return false;
    }
    error.clear();
    return true;
}

namespace {

// Copies what `read` gives onto the new file `target` of `volume`, which must have room for
// `size` bytes: up to n bytes a call, 0 at the end, or -1 and the error in `failure`. A partial
// copy is removed.
template <typename Read>
bool CopyOnto(const std::string& target, const std::shared_ptr<StorageVolume>& volume, uint64_t size,
              Read read, std::error_code& error) {
    // O_EXCL refuses any existing name, a link too: nothing is ever overwritten.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Opening fails first on an existing name, so an existing target is never touched by the
    // unlink below.
    if (out < 0) {
        error = Win32Error(ErrnoToWin32(errno));
        return false;
    }
    DWORD failure = ERROR_SUCCESS;
    // Checked after the file is made, so a full volume still leaves an empty file, which the
    // failure path removes.
    if (volume && size > volume->free_bytes()) failure = ERROR_DISK_FULL;
    std::vector<char> buffer(1 << 20);
    while (failure == ERROR_SUCCESS) {
        const ssize_t n = read(buffer.data(), buffer.size(), &failure);
        // A return of 0 ends the copy; -1 ends it too, with failure already set by the reader.
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && failure == ERROR_SUCCESS;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            // A write cut short by a signal is retried; a short write advances done and writes the
            // rest.
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                failure = ErrnoToWin32(errno);
            else
                done += w;
        }
    }
    // Closed by hand: a failing close of the copy is a failed copy.
    if (::close(out) != 0 && failure == ERROR_SUCCESS) failure = ErrnoToWin32(errno);
    if (failure != ERROR_SUCCESS) {
        ::unlink(target.c_str());
        error = Win32Error(failure);
        return false;
    }
    error.clear();
    return true;
}

}  // namespace

bool CopyStreamNoOverwrite(FILE* from, uint64_t size, const std::wstring& to, std::error_code& error) {
    std::string target;
    std::shared_ptr<StorageVolume> volume;
    // A null stream fails before Resolve, and its error reaches the caller the same way a path
    // error does.
    DWORD e = from == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
    if (e != ERROR_SUCCESS || !Resolve(to, &target, &volume, &e)) {
        error = Win32Error(e);
        return false;
    }
    uint64_t left = size;
    return CopyOnto(
        target, volume, size,
        [from, &left](char* buffer, std::size_t n, DWORD* failure) -> ssize_t {
            // Stops after exactly size bytes even if the stream holds more: with a size of 3 MiB
            // and a 1 MiB buffer there are three full reads, then 0.
            if (left == 0) return 0;
            const std::size_t got =
                std::fread(buffer, 1, static_cast<std::size_t>(std::min<uint64_t>(n, left)), from);
            if (got == 0) {
                // A file that ends before the size it was checked with is no copy of it.
                *failure = std::ferror(from) ? ErrnoToWin32(errno) : ERROR_HANDLE_EOF;
                return -1;
            }
            left -= got;
            return static_cast<ssize_t>(got);
        },
        error);
}

}  // namespace orvane::platform

using orvane::platform::StorageVolume;
using orvane::platform::TheService;

DWORD GetLogicalDrives() {
    DWORD mask = 0;
    for (const auto& volume : orvane::platform::Volumes()) {
        const char letter = volume->drive_letter();
        // A volume without a letter (0) sets no bit; 'E' sets bit 4, 0x10.
        if (letter >= 'A' && letter <= 'Z') mask |= 1u << (letter - 'A');
    }
    return mask;
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD, void*, DWORD dwCreationDisposition,
                   DWORD, HANDLE) {
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string name = lpFileName;
    std::shared_ptr<StorageVolume> volume;
    bool whole_volume = false;
    // Exactly "\\.\X:" opens the whole volume; any longer name, "\\.\X:\file" included, is only
    // compared with the disks' interface paths.
    if (name.size() == 6 && name.compare(0, 4, "\\\\.\\") == 0 && name[5] == ':') {
        volume = orvane::platform::VolumeOfLetter(static_cast<unsigned char>(name[4]));
        whole_volume = true;
    } else if (!name.empty()) {
        for (const auto& candidate : orvane::platform::Volumes()) {
            const std::wstring path = candidate->interface_path();
            if (path.size() == name.size() &&
                std::equal(path.begin(), path.end(), name.begin(), [](wchar_t a, char b) {
                    return std::towlower(a) == std::towlower(static_cast<unsigned char>(b));
                })) {
                volume = candidate;
                break;
            }
        }
    }
    if (!volume) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The volume may refuse the open; nothing is recorded in the table then, so a failed open
    // leaves no handle to close.
    if (DWORD error = volume->OnOpen(whole_volume); error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto& service = TheService();
    std::lock_guard<std::mutex> lock(service.mutex);
    const uintptr_t handle = service.next_handle;
    service.next_handle += 4;
    service.handles[handle] = {volume, dwDesiredAccess};
    return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE hObject) {
    auto& service = TheService();
    // Declared before the lock, so it is destroyed after the lock is released and the volume's
    // last reference, if it is the last, drops outside the mutex.
    std::shared_ptr<StorageVolume> closing;  // let go outside the lock
    std::lock_guard<std::mutex> lock(service.mutex);
    auto it = service.handles.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == service.handles.end()) return orvane::platform::Fail(ERROR_INVALID_HANDLE);
    closing = std::move(it->second.volume);
    service.handles.erase(it);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize,
                     void* lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned, void* lpOverlapped) {
    using orvane::platform::Fail;
    orvane::platform::OpenEntry entry;
    {
        auto& service = TheService();
        std::lock_guard<std::mutex> lock(service.mutex);
        auto it = service.handles.find(reinterpret_cast<uintptr_t>(hDevice));
        if (it == service.handles.end()) return Fail(ERROR_INVALID_HANDLE);
        // The entry is copied so the shared_ptr keeps the volume alive while the control runs
        // without the lock.
        entry = it->second;
    }
    if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // A device that left the bus answers nothing through handles opened before.
    if (!orvane::platform::Present(entry.volume)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD returned = 0;
    switch (dwIoControlCode) {
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (lpOutBuffer == nullptr || nOutBufferSize < sizeof(STORAGE_DEVICE_NUMBER))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            // Reports the disk number with partition 1 and the disk device type.
            STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, entry.volume->disk_number(), 1};
            std::memcpy(lpOutBuffer, &number, sizeof number);
            returned = sizeof number;
            break;
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            STORAGE_PROPERTY_QUERY query{};
            // Only the first 8 bytes, PropertyId and QueryType, are read; AdditionalParameters is
            // never looked at.
            if (lpInBuffer == nullptr || nInBufferSize < 8) return Fail(ERROR_INVALID_PARAMETER);
            std::memcpy(&query, lpInBuffer, 8);
            if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery)
                return Fail(ERROR_NOT_SUPPORTED);
            if (lpOutBuffer == nullptr || nOutBufferSize < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
            STORAGE_DEVICE_DESCRIPTOR descriptor{};
            descriptor.Version = sizeof descriptor;
            descriptor.Size = sizeof descriptor;
            descriptor.RemovableMedia = entry.volume->bus_type() == BusTypeUsb;
            descriptor.BusType = entry.volume->bus_type();
            // The descriptor is cut to the caller's buffer: an 8-byte buffer gets Version and Size
            // only, both 40, so a caller can learn the full size.
            returned = std::min<DWORD>(nOutBufferSize, sizeof descriptor);
            std::memcpy(lpOutBuffer, &descriptor, returned);
            break;
        }
        case IOCTL_STORAGE_EJECT_MEDIA:
            // Eject needs only read access; a volume that refuses it reports not ready.
            if ((entry.access & GENERIC_READ) == 0) return Fail(ERROR_ACCESS_DENIED);
            if (!entry.volume->Eject()) return Fail(ERROR_NOT_READY);
            break;
        case IOCTL_SCSI_PASS_THROUGH: {
            if ((entry.access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE))
                return Fail(ERROR_ACCESS_DENIED);
            SCSI_PASS_THROUGH request;
            if (lpInBuffer == nullptr || nInBufferSize < sizeof request) return Fail(ERROR_INVALID_PARAMETER);
            std::memcpy(&request, lpInBuffer, sizeof request);
            if (request.Length != sizeof request || request.CdbLength > 16 ||
                request.DataBufferOffset < sizeof request)
                return Fail(ERROR_INVALID_PARAMETER);
            // Computed in 64 bits, so offset plus length cannot wrap. Example: an offset of 56 and
            // a length of 512 give 568, which the output buffer (data in) or the input buffer
            // (data out) must hold.
            const uint64_t end = request.DataBufferOffset + request.DataTransferLength;
            const bool data_in = request.DataIn == SCSI_IOCTL_DATA_IN;
            if ((data_in ? nOutBufferSize : nInBufferSize) < end || lpOutBuffer == nullptr ||
                nOutBufferSize < sizeof request)
                return Fail(ERROR_INVALID_PARAMETER);
            std::vector<BYTE> data(request.DataTransferLength);
            if (!data_in && !data.empty())
                std::memcpy(data.data(), static_cast<BYTE*>(lpInBuffer) + request.DataBufferOffset,
                            data.size());
            if (!entry.volume->ScsiPassThrough(&request, data.data())) return Fail(ERROR_IO_DEVICE);
            // The header goes back to the caller, so the status and other fields the volume filled
            // in are returned.
            std::memcpy(lpOutBuffer, &request, sizeof request);
            returned = sizeof request;
            if (data_in && !data.empty()) {
                std::memcpy(static_cast<BYTE*>(lpOutBuffer) + request.DataBufferOffset, data.data(),
                            data.size());
                // For data in, the byte count covers the header and the data; otherwise it is the
                // header size alone.
                returned = static_cast<DWORD>(end);
            }
            break;
        }
        default:
            return Fail(ERROR_NOT_SUPPORTED);
    }
    // Set only on success; a failing control leaves *lpBytesReturned as it was.
    if (lpBytesReturned) *lpBytesReturned = returned;
    return TRUE;
}
