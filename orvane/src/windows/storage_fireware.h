// The library's firmware updater: attaches to a camera function through DirectShow, switches the
// camera into its upgrade mode through a vendor extension unit and moves the image over the
// camera's USB disk (model 2) or its SCSI vendor command (model 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/fireware_impl.h"
#include "orvane/src/windows/com_ptr.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/src/windows/scsi_device.h"

namespace orvane {

// Progress polls of the disk transport end after this much time without state 5 or 6.
inline constexpr std::chrono::minutes kDiskProgressPollLimit{10};

// The drive letter of the disk function of the USB device at that port and hub; true when one
// was stored (one character, upper case, or lower case when only the second pass found it).
bool GetStorageDrive(uint8_t port, uint8_t hub, std::string* letter);
// The disk number behind a drive on a USB bus, else -1.
int32_t GetDiskNumber(char letter);

class StorageFireware : public FirewareImpl {
  public:
    StorageFireware(FirewareType type, const UsbEndpoint& endpoint, Delegate* delegate);
    ~StorageFireware() override;

    // Attaches to the endpoint's function of the updater's type and reads the device texts.
    bool Init(const UsbEndpoint& endpoint);
    // The core's upgrade, leaving this thread's COM count as it found it.
    void Upgrade(const std::string& path, bool force) override;
    bool Reopen() override;
    bool TransferImage(std::shared_ptr<FirewareFile> file) override;

    bool SwitchToUpgradeMode();
    bool UpgradeOverDisk(std::shared_ptr<FirewareFile> file);
    bool UpgradeOverScsi(std::shared_ptr<FirewareFile> file);
    std::shared_ptr<ScsiDevice> OpenScsiDevice();

    IBaseFilter* filter() const { return filter_.get(); }
    bool attached() const { return filter_ && extension_units && reader; }

  private:
    void Detach();
    // Destroys the device-information object; see the .cpp for COM's per-thread count.
    void DestroyDeviceInfo();
    void SettleComDebt();
    void ReturnComInitOfThisThread();
    bool TriggerUpgrade();
    bool QueryUpgradeProcess(const std::string& path);

    ComPtr<IBaseFilter> filter_;
    std::unique_ptr<DeviceInfoDS> device_info;
    uint8_t mode_switch_value = 0;
    uint32_t mode_switch_selector = 0;
    int32_t mode_switch_length = 0;
    GUID mode_switch_unit{};

    // Where the updater was made, where the present DeviceInfoDS was made, and whether that
    // object holds a COM initialisation of its thread that has not been returned yet.
    std::thread::id home_thread = std::this_thread::get_id();
    std::thread::id device_info_thread;
    enum class ComInit { kNone, kHeld, kReturned };  // kNone: its destructor uninitialises nothing
    ComInit device_info_com = ComInit::kNone;
    // COM initialisations that a thread took for a device-information object destroyed
    // elsewhere, to be returned when that thread is next here.
    std::mutex com_debts_mutex;
    std::map<std::thread::id, int> com_debts;
};

}  // namespace orvane
