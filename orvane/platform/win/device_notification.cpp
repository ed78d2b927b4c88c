/*
 * Keeps window registrations for device-interface notifications in one process-wide table under a
 * mutex, and turns each arrival or removal the simulated device world reports into WM_DEVICECHANGE
 * posts. RegisterDeviceNotificationW validates the flags and filter and adds an entry under a
 * fresh handle, and UnregisterDeviceNotification removes it. Broadcast, the world's listener,
 * walks the table and posts one shared record to each matching window. DeviceNotifications copies
 * the table out.
 */
#include "orvane/platform/win/device_notification.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/kernel.h"

namespace orvane::platform {
namespace {

struct Registration {
    DeviceNotificationRecord record;
    // Set when the registration asked for every interface class, so Broadcast ignores the stored
    // filter class.
    bool all_classes;
};

struct Registrations {
    std::mutex mutex;
    std::map<HDEVNOTIFY, Registration> by_handle;
    // Each registration takes this value and then adds 4, so successive handles differ and are
    // non-null.
    uintptr_t next_handle = 0x20010;
};

// Never destroyed: the world may report changes while the process exits.
Registrations& TheRegistrations() {
    static Registrations* registrations = new Registrations;
    return *registrations;
}

// One record, shared by every window that receives it.
std::shared_ptr<const void> MakeRecord(const std::wstring& path, const GUID& interface_class) {
    // The struct already holds one WCHAR of dbcc_name, so the size is the name's offset plus the
    // path and its NUL, but never less than the struct itself; an empty path gives sizeof the
    // struct.
    const size_t size =
        std::max(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W),
                 offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR));
    void* memory = ::operator new(size);
    // Zeroing the whole block leaves dbcc_reserved and any padding at 0 before the fields are set.
    std::memset(memory, 0, size);
    auto* record = new (memory) DEV_BROADCAST_DEVICEINTERFACE_W{};
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = interface_class;
    WCHAR* name = record->dbcc_name;
    std::memcpy(name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return std::shared_ptr<const void>(record, [](const DEV_BROADCAST_DEVICEINTERFACE_W* r) {
        r->~DEV_BROADCAST_DEVICEINTERFACE_W();
        ::operator delete(const_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(r));
    });
}

void Broadcast(sim::DevNodeEvent event, const std::wstring& path, const GUID& interface_class) {
    const WPARAM code = event == sim::DevNodeEvent::kArrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    // Built before the lock is taken, so the allocation does not hold up registration calls.
    std::shared_ptr<const void> record = MakeRecord(path, interface_class);
    Registrations& registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    for (const auto& [handle, registration] : registrations.by_handle) {
        if (registration.all_classes || registration.record.filter_class == interface_class) {
            // A window that has gone meanwhile simply misses it.
            PostMessageWithData(registration.record.window, WM_DEVICECHANGE, code, record);
        }
    }
}

// Wired when the platform loads, so the world exists before (and outlives) anything that asks
// for notifications.
[[maybe_unused]] const int g_world_listener = sim::DevNodeWorld::Get().AddListener(&Broadcast);

}  // namespace

std::vector<DeviceNotificationRecord> DeviceNotifications() {
    Registrations& registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    std::vector<DeviceNotificationRecord> out;
    // Records come out in ascending handle order, which is the order of registration.
    for (const auto& [handle, registration] : registrations.by_handle) out.push_back(registration.record);
    return out;
}

}  // namespace orvane::platform

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, PVOID NotificationFilter, DWORD Flags) {
    using orvane::platform::TheRegistrations;
    const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    // Only the window-handle type is accepted, with or without
    // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES: Flags 4 passes, while 1 or 5 leaves a stray bit and is
    // refused.
    if ((Flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE || filter == nullptr ||
        filter->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto window = static_cast<HWND>(hRecipient);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto& registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    auto handle = reinterpret_cast<HDEVNOTIFY>(registrations.next_handle);
    registrations.next_handle += 4;
    // The filter's fields are copied into the entry, so the caller's filter need not outlive the
    // call.
    registrations.by_handle.emplace(
        handle, orvane::platform::Registration{
                    {window, Flags, filter->dbcc_size, filter->dbcc_devicetype, filter->dbcc_classguid},
                    (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0});
    return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    auto& registrations = orvane::platform::TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    if (registrations.by_handle.erase(Handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
