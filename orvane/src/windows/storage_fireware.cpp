/*
 * Updates the firmware of cameras that expose storage. A UVC extension-unit control switches the
 * camera into upgrade mode. Then either the image is copied onto the mass-storage volume the
 * camera presents and the upgrade is triggered and polled through the unit, or the image is sent
 * through a SCSI device with a load block carrying its MD5. The volume is found by matching the
 * endpoint's USB port and hub to a disk function and comparing storage device numbers with those
 * of the logical drives. After ejecting, the updater finds the camera again by port and hub and
 * rebuilds its DirectShow objects. Per-thread COM initialisation counts are balanced through owed
 * counts that each entry point settles.
 */
#include "orvane/src/windows/storage_fireware.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "orvane/factory.h"
#include "orvane/io_registry.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/com.h"
#include "orvane/platform/win/crt_file.h"
#include "orvane/platform/win/kernel.h"
#include "orvane/platform/win/storage.h"
#include "orvane/src/extension_unit_selectors.h"
#include "orvane/src/md5.h"
#include "orvane/src/windows/uvc_extension_units_ds.h"

namespace orvane {
namespace {

using platform::Clock;

// Progress milestones in percent. The SCSI transfer fills the band from 15 up to 90 in proportion
// to the bytes sent.
constexpr int kProgressModeSwitched = 8;
constexpr int kProgressScsiFound = 10;
constexpr int kProgressLoaded = 15;
constexpr int kProgressWritten = 91;
constexpr int kProgressConfirmed = 99;

// Retry counts for the waits below, and time budgets in milliseconds.
constexpr int kDriveTries = 10;
constexpr int kReopenTries = 10;
constexpr int kEjectTries = 3;
constexpr int kScsiOpenTries = 10;
constexpr int kStatusReads = 5;
constexpr int32_t kStatusBudget = 2000;
constexpr int32_t kChunkBudget = 5000;
constexpr DWORD kOneSecond = 1000;
constexpr DWORD kStatusPause = 500;

constexpr uint8_t kScsiModeSwitchValue = 0xAB;
constexpr uint8_t kDiskModeSwitchCommand = 1;
constexpr uint8_t kDiskTriggerCommand = 2;
// Size in bytes of the disk-mode control. It is both written by the mode switch and trigger and
// read when polling.
constexpr int32_t kDiskControlLength = 60;
// Values of the first byte of the polled disk control.
constexpr uint8_t kStateFinished = 5;
constexpr uint8_t kStateFailed = 6;

// The marker must already exist on the volume, the image is copied there, and the trigger is
// created empty.
constexpr char kMarkerFile[] = "ast_fw_update_disk";
constexpr char kImageFile[] = "update.img";
constexpr char kTriggerFile[] = "ast_app_update";

// Waits until one second after the moment of the call, on the platform's steady clock.
void WaitOneSecondFromNow() { Clock::SleepUntil(Clock::now() + std::chrono::seconds(1)); }

// The first call asks for the length including the terminator ("C" gives 2). pop_back removes that
// terminator. Any conversion failure yields an empty string.
std::wstring Widen(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size) != size) return {};
    out.pop_back();
    return out;
}

// "E" becomes the volume device path \\.\E:.
std::string VolumePath(const std::string& letter) { return "\\\\.\\" + letter + ":"; }

// A handle of the storage service, closed when the holder goes.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (valid()) CloseHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not null, so both values count as no
    // handle.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Access 0 opens the device only for queries such as the storage IOCTLs. The share flags let other
// openers keep using it.
HANDLE OpenShared(const std::string& path, DWORD access) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Writes *number only on success.
bool DeviceNumber(HANDLE handle, DWORD* number) {
    STORAGE_DEVICE_NUMBER result{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &result, sizeof result,
                         &returned, nullptr))
        return false;
    *number = result.DeviceNumber;
    return true;
}

// Each attempt opens the volume afresh and stops at the first successful eject. After three
// failures it gives up silently, with no pause between attempts.
void EjectVolume(const std::string& letter) {
    for (int i = 0; i < kEjectTries; ++i) {
        ScopedHandle volume(OpenShared(VolumePath(letter), GENERIC_READ));
        DWORD returned = 0;
        if (volume.valid() && DeviceIoControl(volume.get(), IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0,
                                              &returned, nullptr))
            return;
    }
}

}  // namespace

// Returns -1 when the volume cannot be opened, the property query fails or the bus is not USB.
// Because of this, internal drives never match a camera's disk.
int32_t GetDiskNumber(char letter) {
    ScopedHandle volume(OpenShared(VolumePath(std::string(1, letter)), 0));
    if (!volume.valid()) return -1;
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    DWORD returned = 0;
    if (!DeviceIoControl(volume.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &descriptor,
                         sizeof descriptor, &returned, nullptr) ||
        descriptor.BusType != BusTypeUsb)
        return -1;
    DWORD number = 0;
    return DeviceNumber(volume.get(), &number) ? static_cast<int32_t>(number) : -1;
}

// For each endpoint at the given port and hub, takes its first disk function and reads that disk's
// device number. It then looks for a logical drive with the same number. The first match wins.
bool GetStorageDrive(uint8_t port, uint8_t hub, std::string* letter) {
    for (const UsbEndpoint& endpoint : IORegistry::EnumerateUsbDeviceTree()) {
        if (endpoint.port() != port || endpoint.hub() != hub) continue;
        const std::vector<Device> functions = endpoint.subdevices();
        const Device* disk = nullptr;
        for (const Device& function : functions) {
            if (function.type == kDisk) {
                disk = &function;
                break;
            }
        }
        if (disk == nullptr) continue;
        DWORD number = 0;
        {
            ScopedHandle handle(OpenShared(disk->interface_path.c_str(), 0));
            if (!handle.valid() || !DeviceNumber(handle.get(), &number)) continue;
        }
        const DWORD mask = GetLogicalDrives();
        // The second half tries the same drives again in lower case.
        for (int i = 0; i < 64; ++i) {
            // Bit i % 32 is tested, so 'b' (i = 33) checks bit 1, the same bit as 'B'.
            if ((mask & (1u << (i % 32))) == 0) continue;
            const char candidate = static_cast<char>('A' + i);
            if (GetDiskNumber(candidate) == static_cast<int32_t>(number)) {
                *letter = std::string(1, candidate);
                return true;
            }
        }
    }
    return false;
}

StorageFireware::StorageFireware(FirewareType type, const UsbEndpoint& endpoint, Delegate* delegate)
    : FirewareImpl(type, endpoint, delegate) {}

// Debts owed to this thread are paid before Detach, which may itself record a new debt for the
// thread that made the device info.
StorageFireware::~StorageFireware() {
    SettleComDebt();
    Detach();
}

// Order matters: the units work through the filter, and the filter came from device_info, so each
// is dropped before what it depends on.
void StorageFireware::Detach() {
    DetachExtensionUnits();
    filter_.Reset();
    DestroyDeviceInfo();
}

// Each DeviceInfoDS initialises COM (multithreaded) on the thread that makes it and uninitialises
// it on the thread that destroys it, and an updater is made on one thread and upgraded on
// another. So that every thread's count ends where it began:
// - a thread that destroys an object made elsewhere first takes one initialisation, which the
//   destructor returns; the making thread's initialisation is owed back to it and returned the
//   next time that thread is in the updater (at the latest when it destroys the updater);
// - an upgrade on a thread other than the one that made the updater returns, when it ends, the
//   initialisation that the object it re-attached through took there; whoever destroys that
//   object then takes one first, as above.
// While the updater holds objects, COM stays initialised for the multithreaded apartment by the
// thread that made it, so every thread of the process may use them.
void StorageFireware::DestroyDeviceInfo() {
    if (!device_info) return;
    const std::thread::id here = std::this_thread::get_id();
    // Example: made on T1 with its initialisation held, destroyed on T2. T2 initialises here, the
    // destructor uninitialises T2, and T1 is owed one CoUninitialize. That debt is paid in T1's
    // next SettleComDebt. If the initialisation fails, for instance because T2 is in another
    // apartment, nothing is recorded.
    const bool foreign = device_info_com == ComInit::kHeld && here != device_info_thread;
    if ((foreign || device_info_com == ComInit::kReturned) &&
        SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) && foreign) {
        std::lock_guard<std::mutex> lock(com_debts_mutex);
        ++com_debts[device_info_thread];
    }
    device_info.reset();
    device_info_com = ComInit::kNone;
}

void StorageFireware::ReturnComInitOfThisThread() {
    // Only the making thread, and not home_thread, returns its initialisation. kReturned then
    // tells DestroyDeviceInfo that whoever destroys the object must take one first.
    if (device_info && device_info_com == ComInit::kHeld &&
        device_info_thread == std::this_thread::get_id() && device_info_thread != home_thread) {
        CoUninitialize();
        device_info_com = ComInit::kReturned;
    }
}

void StorageFireware::Upgrade(const std::string& path, bool force) {
    SettleComDebt();
    FirewareImpl::Upgrade(path, force);
    // A call refused while another runs on this thread leaves that upgrade its objects.
    if (!upgrading) ReturnComInitOfThisThread();
}

// The owed count is taken and erased under the lock, so each debt is paid once. The CoUninitialize
// calls run outside the lock.
void StorageFireware::SettleComDebt() {
    int owed = 0;
    {
        std::lock_guard<std::mutex> lock(com_debts_mutex);
        auto it = com_debts.find(std::this_thread::get_id());
        if (it == com_debts.end()) return;
        owed = it->second;
        com_debts.erase(it);
    }
    while (owed-- > 0) CoUninitialize();
}

bool StorageFireware::Init(const UsbEndpoint& endpoint) {
    SettleComDebt();
    const std::vector<Device> functions = endpoint.subdevices();
    std::string path;
    for (const Device& function : functions) {
        // Picks the first subdevice whose type equals the updater's firmware type.
        if (function.type == static_cast<uint32_t>(fireware_type)) {
            path = function.interface_path.c_str();  // the first path of the list
            break;
        }
    }
    if (path.empty()) return false;

    DestroyDeviceInfo();
    // Whether the new object's own initialisation will take: not on a thread of another kind.
    const HRESULT probe = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(probe)) CoUninitialize();
    device_info = std::make_unique<DeviceInfoDS>();
    device_info_thread = std::this_thread::get_id();
    device_info_com = SUCCEEDED(probe) ? ComInit::kHeld : ComInit::kNone;
    // Returning early leaves device_info and filter_ in place; the next Detach or the destructor
    // releases them.
    if (device_info->Init() != 0) return false;
    filter_ = ComPtr<IBaseFilter>(device_info->GetDeviceFilter(path.c_str(), nullptr, 0));
    if (!filter_) return false;

    auto units = std::make_unique<UvcExtensionUnitsDS>(filter_.get());
    if (!units->Init(kDevicePropertiesXuGuid)) return false;
    AttachExtensionUnits(std::move(units));
    // The endpoint is stored only once the filter and its properties unit are set up.
    this->endpoint = endpoint;
    ReadDeviceProperties();
    return true;
}

bool StorageFireware::Reopen() {
    SettleComDebt();
    // After an eject the camera re-enumerates. Every endpoint at the same port and hub that has a
    // camera function is tried: the old objects are detached and Init runs against the new
    // endpoint.
    for (const UsbEndpoint& candidate : IORegistry::EnumerateUsbDeviceTree()) {
        if (candidate.port() != port() || candidate.hub() != hub()) continue;
        for (const Device& function : candidate.subdevices()) {
            if (function.type != kCamera) continue;
            Detach();
            if (Init(candidate)) return true;
        }
    }
    return false;
}

bool StorageFireware::TransferImage(std::shared_ptr<FirewareFile> file) {
    // The model decides both the transfer path and the extension-unit control that
    // SwitchToUpgradeMode writes. Other models fail without any report.
    switch (model_index()) {
        case kModelRX50210:
            mode_switch_selector = kScsiModeSwitchSelector;
            mode_switch_value = kScsiModeSwitchValue;
            mode_switch_length = 1;
            mode_switch_unit = kScsiModeXuGuid;
            return UpgradeOverScsi(std::move(file));
        case kModelRX50620:
            mode_switch_selector = kDiskUpgradeControlSelector;
            mode_switch_value = kDiskModeSwitchCommand;
            mode_switch_length = kDiskControlLength;
            mode_switch_unit = kDiskModeXuGuid;
            return UpgradeOverDisk(std::move(file));
        default:
            return false;
    }
}

bool StorageFireware::SwitchToUpgradeMode() {
    if (!filter_) return false;
    UvcExtensionUnitsDS unit(filter_.get());
    if (!unit.Init(mode_switch_unit)) return false;
    // The value is mode_switch_length bytes, zero except the first. For the disk path that is 60
    // bytes starting with 1; for the SCSI path it is a single byte.
    std::string value(static_cast<std::size_t>(mode_switch_length), '\0');
    if (!value.empty()) value[0] = static_cast<char>(mode_switch_value);
    return unit.SetControlString(mode_switch_selector, value);
}

bool StorageFireware::TriggerUpgrade() {
    if (!filter_) return false;
    UvcExtensionUnitsDS unit(filter_.get());
    if (!unit.Init(kDiskModeXuGuid)) return false;
    // Aggregate initialisation zeroes the other 59 bytes.
    uint8_t control[kDiskControlLength] = {kDiskTriggerCommand};
    return unit.SetControl(kDiskUpgradeControlSelector, control, kDiskControlLength);
}

bool StorageFireware::QueryUpgradeProcess(const std::string& path) {
    auto failed = [&] {
        ReportFinished(path, kQueryProgressFailed, "QueryUpgradeProcess failed");
        return false;
    };
    if (!filter_) return failed();
    UvcExtensionUnitsDS unit(filter_.get());
    if (!unit.Init(kDiskModeXuGuid)) return failed();
    // The camera may never say it is done; give up after a generous limit.
    const Clock::time_point give_up = Clock::now() + kDiskProgressPollLimit;
    // Byte 0 of each reply is the state and byte 1 the progress that is reported. The loop ends on
    // a finished or failed state, a read error, or the deadline.
    for (;;) {
        uint8_t control[kDiskControlLength] = {};
        if (!unit.GetControl(kDiskUpgradeControlSelector, control, kDiskControlLength)) return failed();
        ReportProgress(control[1]);
        if (control[0] == kStateFinished) return true;
        if (control[0] == kStateFailed) {
            ReportFinished(path, kDeviceReportedFailure, "Upgrade failed");
            return false;
        }
        Sleep(kOneSecond);
        // A reply showing 100 without the finished state fails after one more pause.
        if (control[1] == 100 || Clock::now() >= give_up) return failed();
    }
}

bool StorageFireware::UpgradeOverDisk(std::shared_ptr<FirewareFile> file) {
    const std::string& path = file->path();
    if (!SwitchToUpgradeMode()) {
        ReportFinished(path, kSwitchModeFailed, "Failed to switch to upgrade mode");
        return false;
    }
    ReportProgress(kProgressModeSwitched);

    std::string letter;
    bool found = false;
    // The volume may take a while to appear after the mode switch: up to ten tries, one second
    // apart.
    for (int i = 0; i < kDriveTries && !found; ++i) {
        found = GetStorageDrive(port(), hub(), &letter);
        if (!found) Sleep(kOneSecond);
    }
    if (!found) {
        ReportFinished(path, kStorageDriveNotFound, "GetStorageDrive ailed.");
        return false;
    }

    const std::string root = "\\\\.\\" + letter + ":\\";
    const std::wstring wide_root = Widen(root);
    std::error_code error;
    if (!platform::FileExists(wide_root + Widen(kMarkerFile), error)) {
        ReportFinished(path, kUpgradeDiskMissing, root + " Not exist");
        return false;
    }
    const std::wstring image = wide_root + Widen(kImageFile);
    // A leftover image is removed first so that the copy, which refuses to overwrite, can succeed.
    if (platform::FileExists(image, error) && !platform::RemoveFile(image, error)) {
        ReportFinished(path, kRemoveOldImageFailed, "Remove upgradeFile(exists) failed");
        return false;
    }
    if (error) {  // an existence test that could not answer
        ReportFinished(path, kRemoveOldImageFailed, "Remove upgradeFile(exists) failed");
        return false;
    }
    // The copy is of the file that was checked, through its open handle and with its checked
    // size: its name may stand for something else by now. A file that has become shorter is a
    // failed copy.
    if (!platform::CopyStreamNoOverwrite(file->stream(), static_cast<uint64_t>(file->size()), image, error)) {
        ReportFinished(path, kCopyImageFailed, "UpgradeFile copy failed");
        return false;
    }
    FILE* trigger = nullptr;
    if (platform::_wfopen_s(&trigger, (wide_root + Widen(kTriggerFile)).c_str(), L"w") != 0 ||
        trigger == nullptr) {
        ReportFinished(path, kCreateTriggerFileFailed, "Create upgrade empty file failed");
        return false;
    }
    // Only the file's existence matters, so it is closed at once, empty.
    std::fclose(trigger);

    EjectVolume(letter);
    // The result of reopening is not checked here. If the unit cannot be reached, TriggerUpgrade
    // fails and reports it.
    for (int i = 0; i < kReopenTries; ++i) {
        if (Reopen()) break;
        WaitOneSecondFromNow();
    }

    if (!TriggerUpgrade()) {
        ReportFinished(path, kTriggerFailed, "TriggerUpgrade failed");
        return false;
    }
    return QueryUpgradeProcess(path);
}

// Returns null when the drive is not yet present or cannot be opened, so the caller retries.
std::shared_ptr<ScsiDevice> StorageFireware::OpenScsiDevice() {
    std::string letter;
    if (!GetStorageDrive(port(), hub(), &letter)) return nullptr;
    auto device = std::make_shared<ScsiDevice>(VolumePath(letter));
    if (!device->Open()) return nullptr;
    return device;
}

bool StorageFireware::UpgradeOverScsi(std::shared_ptr<FirewareFile> file) {
    const std::string path = file->path();
    if (!SwitchToUpgradeMode()) {
        ReportFinished(path, kSwitchModeFailed, "Failed to switch to upgrade mode");
        return false;
    }
    ReportProgress(kProgressModeSwitched);

    std::shared_ptr<ScsiDevice> scsi;
    for (int i = 0; i < kScsiOpenTries && !scsi; ++i) {
        scsi = OpenScsiDevice();
        if (!scsi) Sleep(kOneSecond);
    }
    if (!scsi) {
        ReportFinished(path, kScsiDeviceNotFound, "The Scsi device cannot be found.");
        return false;
    }
    ReportProgress(kProgressScsiFound);

    // The core refused files of 30 MiB and more, so every size below fits 32 bits.
    const uint32_t size = static_cast<uint32_t>(file->size());
    // Memory for the image that cannot be had fails the read, as a short file does.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size + kUpgradeHeaderSize]);
    // Zeroed as one block: tens of megabytes, which a byte loop makes slow under the sanitizers.
    if (buffer) std::memset(buffer.get(), 0, size + kUpgradeHeaderSize);
    uint8_t* image = buffer ? buffer.get() + kUpgradeHeaderSize : nullptr;
    if (!buffer || !file->Read(image, size)) {
        ReportFinished(path, kFileReadFailed, "FirewareFile->Read failed.");
        return false;
    }
    // The file is released once its bytes are in memory.
    file.reset();
    const uint8_t* payload = image;
    uint32_t length = size;
    // An image that starts with "#magic" is sent as it is. Otherwise the header fills the reserved
    // front and is sent too: a 1000000-byte image then becomes 1000000 + kUpgradeHeaderSize bytes.
    if (size < 6 || std::memcmp(image, "#magic", 6) != 0) {
        static_assert(sizeof(UpgradeHeader) == kUpgradeHeaderSize);
        WriteUpgradeHeader(reinterpret_cast<UpgradeHeader*>(buffer.get()));
        payload = buffer.get();
        length = size + kUpgradeHeaderSize;
    }

    LoadBlock load{};
    // The load block holds 0xFFFFFFFF, then the length low byte first (0x00123456 gives 56 34 12
    // 00), then from byte 8 the MD5 digest of exactly the bytes that will be sent.
    const uint32_t words[2] = {0xFFFFFFFF, length};
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) load.bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, payload, length);
    Md5Final(load.bytes + 8, &md5);
    if (!scsi->Load(load.bytes, sizeof load.bytes)) {
        ReportFinished(path, kScsiLoadFailed, "scsi->Load failed.");
        return false;
    }
    ReportProgress(kProgressLoaded);

    for (uint32_t sent = 0; sent < length;) {
        const uint32_t remaining = length - sent;
        const uint32_t chunk = remaining < kScsiChunkSize ? remaining : kScsiChunkSize;
        // The last flag is set on the chunk that finishes the payload, which is the only chunk
        // when the payload fits in one.
        if (!scsi->WriteData(payload + sent, chunk, remaining <= kScsiChunkSize, kChunkBudget)) {
            ReportFinished(path, kWriteDataFailed, "WriteUpgradeData failed.");
            return false;
        }
        sent += chunk;
        // sent * 75 fits 32 bits for images under about 57 million bytes. Example: 100000 of
        // 1000000 sent gives 7, reported as 22. While the quotient is still 0, nothing is
        // reported.
        const uint32_t p = sent * 75u / length;
        if (p != 0) ReportProgress(kProgressLoaded + static_cast<int>(p));
    }
    ReportProgress(kProgressWritten);

    bool confirmed = false;
    for (int i = 0; i < kStatusReads && !confirmed; ++i) {
        // The first byte is preset to 0xFF, which the success test never accepts. A failed read is
        // retried without a pause; an unconfirming reply is followed by a 500 ms pause.
        ScsiStatusReply reply{{0xFF, 0, 0, 0}};
        if (!scsi->ReadStatus(reply.bytes, sizeof reply.bytes, kStatusBudget)) continue;
        if (reply.bytes[0] == 0x0D && reply.bytes[1] == 0x00)
            confirmed = true;
        else
            Sleep(kStatusPause);
    }
    if (!confirmed) {
        ReportFinished(path, kCheckResultFailed, "CheckUpgradeResult failed.");
        return false;
    }
    ReportProgress(kProgressConfirmed);
    return true;
}

std::shared_ptr<FirewareInterface> Factory::CreateFireware(const UsbEndpoint& endpoint, FirewareType type,
                                                           FirewareInterface::Delegate* delegate) {
    // Init runs on the calling thread, which becomes the device-info thread for the COM accounting
    // above. Nothing is returned if Init fails.
    auto updater = std::make_shared<StorageFireware>(type, endpoint, delegate);
    if (!updater->Init(endpoint)) return nullptr;
    return updater;
}

}  // namespace orvane
