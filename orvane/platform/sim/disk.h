// A simulated USB disk: the volume of a disk function (its drive letter, the folder that holds
// its files, its disk number and bus type) with the SCSI target behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/sim/peripheral.h"
#include "orvane/platform/win/storage.h"

namespace orvane::platform::sim {

struct DiskConfig {
    char letter = 'E';  // 'A' to 'Z'; 0: the volume has no drive letter
    DWORD disk_number = 1;
    STORAGE_BUS_TYPE bus_type = BusTypeUsb;
    uint64_t free_bytes = std::numeric_limits<uint64_t>::max();
    // The first this many opens of the volume fail with ERROR_NOT_READY (a drive still mounting).
    int failing_volume_opens = 0;
    bool eject_fails = false;
    // The first this many ejections fail (the volume is still in use); later ones go through.
    int failing_ejections = 0;
    // The SCSI target; without one every pass-through request fails.
    std::function<bool(SCSI_PASS_THROUGH* request, BYTE* data)> scsi;
    // Called after a successful ejection (under no lock of the disk).
    std::function<void()> on_eject;
};

class Disk final : public NodeFunction, public StorageVolume {
  public:
    // The folder is new and empty; it is removed with the disk unless another disk took it over.
    Disk(DiskConfig config, std::wstring interface_path);
    ~Disk() override;

    char drive_letter() const override { return config_.letter; }
    std::filesystem::path folder() const override { return folder_; }
    DWORD disk_number() const override { return config_.disk_number; }
    STORAGE_BUS_TYPE bus_type() const override { return config_.bus_type; }
    std::wstring interface_path() const override { return interface_path_; }
    DWORD OnOpen(bool volume) override;
    bool Eject() override;
    uint64_t free_bytes() const override { return config_.free_bytes; }
    bool ScsiPassThrough(SCSI_PASS_THROUGH* request, BYTE* data) override;

    int volume_opens() const { return volume_opens_; }
    int ejections() const { return ejections_; }  // those that went through

  private:
    const DiskConfig config_;
    const std::wstring interface_path_;
    std::filesystem::path folder_;
    std::atomic<int> volume_opens_{0};
    std::atomic<int> ejections_{0};
    std::atomic<int> eject_tries_{0};
};

// A disk function whose enumeration makes a Disk of `config`; `made` (if not null) hears of
// each disk made.
FunctionConfig UsbDiskFunction(DiskConfig config,
                               std::function<void(const std::shared_ptr<Disk>&)> made = {});

// The disk of a peripheral's present enumeration, or null.
std::shared_ptr<Disk> DiskOf(const Peripheral& peripheral);

// A volume that no USB device carries, such as the system drive (bus SATA, disk 0, drive C).
std::shared_ptr<Disk> AddFixedDisk(DiskConfig config);

}  // namespace orvane::platform::sim
