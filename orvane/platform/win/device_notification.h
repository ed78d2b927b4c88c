// Device notifications: a window registers for the arrival and removal of device interfaces and
// receives them as WM_DEVICECHANGE messages. Plugging a USB device into the simulated world (or
// unplugging it) posts one message per device interface that arrives (or leaves), the USB
// device's own and those of its functions, in the world's order, to every window registered for
// that interface's class. lParam points to a DEV_BROADCAST_DEVICEINTERFACE_W record that stays
// valid while the receiving thread handles the message.
#pragma once

#include <vector>

#include "orvane/platform/win/win_types.h"
#include "orvane/platform/win/window.h"

using HDEVNOTIFY = void*;

constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

constexpr DWORD DBT_DEVTYP_VOLUME = 2;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DBT_DEVTYP_HANDLE = 6;

constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// dbcc_name runs on past the record's declared end, NUL-terminated, within dbcc_size bytes.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
using DEV_BROADCAST_DEVICEINTERFACE = DEV_BROADCAST_DEVICEINTERFACE_W;

// Windows only (DEVICE_NOTIFY_WINDOW_HANDLE, optionally with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES,
// which makes the filter's class GUID irrelevant); the filter is a DEV_BROADCAST_DEVICEINTERFACE_W
// of at least its declared size. Null with ERROR_INVALID_PARAMETER for anything else, with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, PVOID NotificationFilter, DWORD Flags);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not registered. A message already posted
// still arrives.
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

namespace orvane::platform {

// ---- for tests ----

struct DeviceNotificationRecord {
    HWND window;
    DWORD flags;
    DWORD filter_size;
    DWORD filter_device_type;
    GUID filter_class;
};
std::vector<DeviceNotificationRecord> DeviceNotifications();

}  // namespace orvane::platform
