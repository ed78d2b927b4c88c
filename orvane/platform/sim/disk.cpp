/*
 * Gives each simulated disk a new temporary folder and scripts its volume opens, ejections and
 * SCSI pass-through from its DiskConfig, using atomic counters. UsbDiskFunction makes a fresh Disk
 * on every enumeration of a disk function, DiskOf finds that Disk again among a peripheral's
 * functions, and AddFixedDisk passes one with an empty interface path to AddFixedVolume.
 */
#include "orvane/platform/sim/disk.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace orvane::platform::sim {
namespace {

std::filesystem::path NewFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-disk-XXXXXX").string();
    // mkdtemp fills in the X's of the buffer itself; when it fails the path is empty, so the
    // destructor removes nothing.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace

Disk::Disk(DiskConfig config, std::wstring interface_path)
    : config_(std::move(config)), interface_path_(std::move(interface_path)), folder_(NewFolder()) {}

Disk::~Disk() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

DWORD Disk::OnOpen(bool volume) {
    if (!volume) return ERROR_SUCCESS;
    // Only volume opens are counted: with failing_volume_opens 2, the first two answer
    // ERROR_NOT_READY and the third succeeds.
    return ++volume_opens_ <= config_.failing_volume_opens ? ERROR_NOT_READY : ERROR_SUCCESS;
}

bool Disk::Eject() {
    // The try count rises even when eject_fails is set: with failing_ejections 1, the first try
    // fails and the second goes through unless eject_fails.
    if (++eject_tries_ <= config_.failing_ejections || config_.eject_fails) return false;
    ++ejections_;
    if (config_.on_eject) config_.on_eject();
    return true;
}

bool Disk::ScsiPassThrough(SCSI_PASS_THROUGH* request, BYTE* data) {
    return config_.scsi ? config_.scsi(request, data) : false;
}

FunctionConfig UsbDiskFunction(DiskConfig config, std::function<void(const std::shared_ptr<Disk>&)> made) {
    FunctionConfig function = DiskFunction();
    function.make_device = [config = std::move(config), made = std::move(made)](const std::wstring& path) {
        // Every enumeration makes its own Disk, and so its own folder.
        auto disk = std::make_shared<Disk>(config, path);
        if (made) made(disk);
        return std::shared_ptr<NodeFunction>(disk);
    };
    return function;
}

std::shared_ptr<Disk> DiskOf(const Peripheral& peripheral) {
    for (const auto& function : peripheral.functions())
        if (auto disk = std::dynamic_pointer_cast<Disk>(function.device)) return disk;
    return nullptr;
}

std::shared_ptr<Disk> AddFixedDisk(DiskConfig config) {
    auto disk = std::make_shared<Disk>(std::move(config), L"");
    AddFixedVolume(disk);
    return disk;
}

}  // namespace orvane::platform::sim
