// Drives, volumes and the storage and SCSI I/O controls, over the volumes of the simulated disks.
//
// A volume is an object that a simulated disk hangs on its function's device node (or a fixed
// volume registered here, such as the system drive): it has a drive letter, a folder that holds
// its files, a disk number, a bus type and a SCSI target. "\\.\X:" opens the volume of drive X
// (either case), "\\.\X:\name" is a file in its folder; the path of a disk's device interface
// opens the disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "orvane/platform/win/win_types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;

constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DISK_FULL = 112;

constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
constexpr DWORD IOCTL_STORAGE_EJECT_MEDIA = 0x002D4808;
constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004;

constexpr DWORD FILE_DEVICE_DISK = 7;

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

enum STORAGE_PROPERTY_ID : int32_t { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE : int32_t { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

enum STORAGE_BUS_TYPE : int32_t {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusTypeUsb = 7,
    BusTypeSata = 11,
    BusTypeNvme = 17,
};

// The fixed part; the texts its offsets name would follow it.
struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BYTE RemovableMedia;
    BYTE CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

constexpr BYTE SCSI_IOCTL_DATA_OUT = 0;
constexpr BYTE SCSI_IOCTL_DATA_IN = 1;

// The 64-bit layout: the data buffer offset is pointer-sized.
struct SCSI_PASS_THROUGH {
    WORD Length;
    BYTE ScsiStatus;
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
    BYTE CdbLength;
    BYTE SenseInfoLength;
    BYTE DataIn;
    DWORD DataTransferLength;
    DWORD TimeOutValue;
    uint64_t DataBufferOffset;
    DWORD SenseInfoOffset;
    BYTE Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);

// Bit n set: drive 'A' + n exists.
DWORD GetLogicalDrives();
// Opens a volume ("\\.\X:") or a disk by its interface path; only OPEN_EXISTING.
// INVALID_HANDLE_VALUE and the last error on failure.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);
BOOL CloseHandle(HANDLE hObject);
// The storage controls above and IOCTL_SCSI_PASS_THROUGH (which needs read and write access);
// synchronous only (lpOverlapped must be null).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize,
                     void* lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned, void* lpOverlapped);

namespace orvane::platform {

class StorageVolume {
  public:
    virtual ~StorageVolume() = default;
    // 'A' to 'Z', or 0 for a volume without a drive letter.
    virtual char drive_letter() const = 0;
    virtual std::filesystem::path folder() const = 0;
    virtual DWORD disk_number() const = 0;
    virtual STORAGE_BUS_TYPE bus_type() const = 0;
    // The path of the disk's device interface; empty when it has none.
    virtual std::wstring interface_path() const = 0;
    // Asked at each open of the volume or the disk: ERROR_SUCCESS, or the error the open fails with.
    virtual DWORD OnOpen(bool volume) = 0;
    virtual bool Eject() = 0;
    // Bytes that a copy may still put on the volume.
    virtual uint64_t free_bytes() const = 0;
    // One pass-through request: the header (its CDB and direction) and its data area of
    // DataTransferLength bytes, read for data out and filled for data in. False: the request
    // fails (the target answered nothing useful).
    virtual bool ScsiPassThrough(SCSI_PASS_THROUGH* request, BYTE* data) = 0;
};

// A volume that no USB device carries (the system drive, say); listed after those of the
// present disks.
void AddFixedVolume(std::shared_ptr<StorageVolume> volume);
void RemoveFixedVolumes();

// Handles of this service still open (to check that callers close what they open).
int OpenStorageHandles();

// The native path of a Windows path. "\\.\X:\rest" lies in the folder of drive X: false (and
// ERROR_PATH_NOT_FOUND) for a drive that does not exist and for a rest that would leave the
// folder (a ".." part, or a link that points outside it). Other paths have '\' made '/'.
bool NativeFilePath(const std::wstring& path, std::string* native, DWORD* error = nullptr);

// File operations on such paths: an existence test that follows links, the removal of a file,
// and a copy from a file already open that never overwrites (ERROR_FILE_EXISTS when the target
// exists, ERROR_DISK_FULL when the volume has no room; a partial copy is removed). The copy takes
// `size` bytes from the stream's position (what the file held when it was checked, whatever its
// name has become since); ERROR_HANDLE_EOF when the file ends before them. Each answers the
// system error in `error` (0 on success).
bool FileExists(const std::wstring& path, std::error_code& error);
bool RemoveFile(const std::wstring& path, std::error_code& error);
bool CopyStreamNoOverwrite(FILE* from, uint64_t size, const std::wstring& to, std::error_code& error);

}  // namespace orvane::platform
