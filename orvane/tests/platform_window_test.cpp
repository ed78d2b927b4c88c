/*
 * Checks the simulated window layer: class registration, window creation and destruction, the
 * per-thread message queue and loop, and the WM_DEVICECHANGE posts made when sim::World plugs and
 * unplugs peripherals. Every test class uses RecordMessage, which appends what each message
 * carried to g_seen; Pump drains the thread's queue up to a freshly posted marker and returns what
 * was dispatched in between. The fixture resets the world around each test and on teardown
 * destroys leftover windows, unregisters leftover classes and drains the queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/device_classes.h"
#include "orvane/platform/win/device_notification.h"
#include "orvane/platform/win/kernel.h"
#include "orvane/platform/win/window.h"

namespace {

namespace platform = orvane::platform;
namespace sim = orvane::platform::sim;

// One message as the procedure saw it; fields a message does not carry keep their defaults, so
// create_width stays -1 for all but WM_CREATE.
struct Seen {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wparam = 0;
    // WM_DEVICECHANGE: what the broadcast record said.
    DWORD record_size = 0;
    DWORD device_type = 0;
    GUID interface_class{};
    std::wstring name;
    // WM_CREATE: what the creation record said.
    std::wstring create_class;
    int create_width = -1;
};

std::vector<Seen> g_seen;
// While true, WM_CREATE answers -1, which makes CreateWindowExW give no window.
bool g_fail_create = false;

LRESULT RecordMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Seen seen;
    seen.hwnd = hwnd;
    seen.message = message;
    seen.wparam = wparam;
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        seen.create_class = create->lpszClass;
        seen.create_width = create->cx;
        g_seen.push_back(seen);
        return g_fail_create ? -1 : 0;
    }
    // A WM_DEVICECHANGE may come without a record; with one, it is read as the interface form, the
    // only kind a window can register for here.
    if (message == WM_DEVICECHANGE && lparam != 0) {
        const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam);
        seen.record_size = record->dbcc_size;
        seen.device_type = record->dbcc_devicetype;
        seen.interface_class = record->dbcc_classguid;
        seen.name = record->dbcc_name;
    }
    g_seen.push_back(seen);
    // Exit code 7 reaches the loop as WM_QUIT's wParam, so a test can tell this quit from any
    // other.
    if (message == WM_DESTROY) PostQuitMessage(7);
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Distinct from the WM_USER + 5 to + 8 the tests post, so Pump cannot mistake one of those for its
// stop sign.
constexpr UINT kMarker = WM_USER + 1;

WNDCLASSEXW Class(const wchar_t* name) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = &RecordMessage;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = name;
    return cls;
}

// Dispatches this thread's messages up to a marker posted now; returns what the procedures saw.
std::vector<Seen> Pump(HWND window) {
    g_seen.clear();
    // Posted messages come in order, so everything queued before the marker comes out first;
    // GetMessageW with a null window takes messages for every window of the thread.
    EXPECT_TRUE(PostMessageW(window, kMarker, 0, 0));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kMarker) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return g_seen;
}

class PlatformWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::World::Get().Reset(); }
    void TearDown() override {
        sim::World::Get().Reset();
        // Destroying a window sends it WM_DESTROY, which through RecordMessage leaves a WM_QUIT in
        // the queue.
        for (const auto& window : platform::Windows()) DestroyWindow(window.hwnd);
        // Classes go after the windows, since a class with a window cannot be unregistered.
        for (const auto& cls : platform::WindowClasses()) UnregisterClassW(cls.name.c_str(), nullptr);
        MSG msg;
        // A WM_QUIT left by a destroyed test window.
        PostMessageW(nullptr, kMarker, 0, 0);
        while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != kMarker) {
        }
    }
};

TEST_F(PlatformWindowTest, ClassesAreProcessWideAndNamedWithoutRegardToCase) {
    WNDCLASSEXW cls = Class(L"Hidden-Window");
    ASSERT_NE(RegisterClassExW(&cls), 0);
    WNDCLASSEXW again = Class(L"HIDDEN-window");
    // "HIDDEN-window" differs only in case, so it names the same class.
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    WNDCLASSEXW wrong_size = Class(L"other");
    // Eight bytes short of the real struct size, so the registration is refused.
    wrong_size.cbSize = sizeof(wrong_size) - 8;
    EXPECT_EQ(RegisterClassExW(&wrong_size), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HWND window = CreateWindowExW(0, L"hidden-WINDOW", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // The class still has the window just created, so it cannot go.
    EXPECT_FALSE(UnregisterClassW(L"Hidden-Window", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassW(L"Hidden-Window", nullptr));
    EXPECT_FALSE(UnregisterClassW(L"Hidden-Window", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(PlatformWindowTest, MessageLoopFromCreateToQuit) {
    WNDCLASSEXW cls = Class(L"loop");
    ASSERT_NE(RegisterClassExW(&cls), 0);
    // Cleared so the only record is the one made while the window is created.
    g_seen.clear();
    // WS_VISIBLE makes the first SW_HIDE report that the window was visible.
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE, L"loop", L"title", WS_POPUP | WS_VISIBLE, 1, 2, 30, 40,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // WM_CREATE comes inside CreateWindowExW, with the creation record.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].message, WM_CREATE);
    EXPECT_EQ(g_seen[0].create_class, L"loop");
    EXPECT_EQ(g_seen[0].create_width, 30);
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));  // it was visible
    EXPECT_FALSE(ShowWindow(window, SW_HIDE));

    // Posted messages come in order; one that is neither dispatched nor translated is still
    // handed out. A window of this thread cannot be destroyed from another.
    ASSERT_TRUE(PostMessageW(window, WM_USER + 5, 1, 0));
    ASSERT_TRUE(PostMessageW(window, WM_USER + 6, 2, 0));
    EXPECT_EQ(platform::QueuedMessages(window), (std::vector<UINT>{WM_USER + 5, WM_USER + 6}));
    BOOL destroyed_elsewhere = TRUE;
    DWORD error = 0;
    // The window belongs to the test's thread, so this other thread is refused with
    // ERROR_ACCESS_DENIED and the window survives to be pumped.
    std::thread([&] {
        destroyed_elsewhere = DestroyWindow(window);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(destroyed_elsewhere);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // Only the two posted messages come out; the failed destroy sent nothing.
    std::vector<Seen> seen = Pump(window);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].wparam, 1u);
    EXPECT_EQ(seen[1].wparam, 2u);

    // WM_CLOSE's default destroys the window; what was queued for it behind the close is dropped,
    // and WM_QUIT ends the loop once nothing else is queued.
    g_seen.clear();
    // Dispatching WM_CLOSE runs DefWindowProcW, which destroys the window; its WM_DESTROY then
    // posts WM_QUIT with code 7.
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    ASSERT_TRUE(PostMessageW(window, WM_USER + 7, 0, 0));
    // Posted with no window, so it stays queued after the window is gone.
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 8, 0, 0));  // to the thread, not the window
    EXPECT_EQ(platform::QueuedMessages(window), (std::vector<UINT>{WM_CLOSE, WM_USER + 7}));
    MSG msg;
    std::vector<UINT> taken;
    BOOL got;
    // GetMessageW returns 0 only when it takes WM_QUIT, which ends the loop.
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        taken.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    // WM_USER + 7 was for the destroyed window and never came out; WM_USER + 8 did, before
    // WM_QUIT.
    EXPECT_EQ(taken, (std::vector<UINT>{WM_CLOSE, WM_USER + 8}));
    // WM_USER + 8 has no window, so dispatching it reaches no procedure: the records are WM_CLOSE
    // and WM_DESTROY only.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].message, WM_DESTROY);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(platform::QueuedMessages(window).empty());
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(PlatformWindowTest, CreateAnsweredWithMinusOneGivesNoWindow) {
    WNDCLASSEXW cls = Class(L"refusing");
    ASSERT_NE(RegisterClassExW(&cls), 0);
    g_fail_create = true;
    HWND window =
        CreateWindowExW(0, L"refusing", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Reset at once so no later window in this test or teardown is refused.
    g_fail_create = false;
    EXPECT_EQ(window, nullptr);
    EXPECT_TRUE(platform::Windows().empty());
    // No window of the class remains, so it can be unregistered.
    EXPECT_TRUE(UnregisterClassW(L"refusing", nullptr));
}

TEST_F(PlatformWindowTest, AThreadThatEndsTakesItsWindowsAlong) {
    WNDCLASSEXW cls = Class(L"left-behind");
    ASSERT_NE(RegisterClassExW(&cls), 0);
    HWND window = nullptr;
    // The window belongs to the thread that created it; when that thread ends, its windows are
    // destroyed with it.
    std::thread([&] {
        window = CreateWindowExW(0, L"left-behind", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
    }).join();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_TRUE(UnregisterClassW(L"left-behind", nullptr));
}

TEST_F(PlatformWindowTest, PlugAndUnplugPostEachInterfaceToTheWindowsRegisteredForItsClass) {
    WNDCLASSEXW cls = Class(L"listener");
    ASSERT_NE(RegisterClassExW(&cls), 0);
    HWND all =
        CreateWindowExW(0, L"listener", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HWND capture_only =
        CreateWindowExW(0, L"listener", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // With DEVICE_NOTIFY_ALL_INTERFACE_CLASSES the filter's class is not consulted; this window
    // hears every interface class.
    HDEVNOTIFY all_handle = RegisterDeviceNotificationW(
        all, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    ASSERT_NE(all_handle, nullptr);
    // The same filter reused with a class set: capture_only hears KSCATEGORY_CAPTURE interfaces
    // only.
    filter.dbcc_classguid = KSCATEGORY_CAPTURE;
    HDEVNOTIFY capture_handle =
        RegisterDeviceNotificationW(capture_only, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(capture_handle, nullptr);

    // A camera peripheral on port 2 of hub 3 with a default camera config; it has a USB device
    // interface and a capture function.
    auto peripheral = sim::World::Get().Plug(sim::UsbCamera({}, 2, 3));
    ASSERT_NE(peripheral, nullptr);
    const std::wstring usb_path = peripheral->interface_path();
    const std::wstring camera_path = peripheral->functions().at(0).interface_path;
    // Pump drains the whole thread's queue, so the marker posted to all also lets messages for
    // capture_only through.
    std::vector<Seen> seen = Pump(all);
    // Three posts: the USB device interface to all only, and the camera interface to both windows.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].hwnd, all);
    EXPECT_EQ(seen[0].wparam, DBT_DEVICEARRIVAL);
    EXPECT_TRUE(IsEqualGUID(seen[0].interface_class, GUID_DEVINTERFACE_USB_DEVICE));
    EXPECT_EQ(seen[0].name, usb_path);
    EXPECT_EQ(seen[0].device_type, DBT_DEVTYP_DEVICEINTERFACE);
    // Before dbcc_name come three DWORDs and a GUID, 28 bytes; the name and its NUL follow in
    // WCHARs, so a 10-char path needs at least 50.
    EXPECT_GE(seen[0].record_size, 28 + (usb_path.size() + 1) * sizeof(WCHAR));
    // Both windows hear of the camera; they were posted to in the order of registration.
    for (int i : {1, 2}) {
        EXPECT_EQ(seen[i].wparam, DBT_DEVICEARRIVAL);
        EXPECT_TRUE(IsEqualGUID(seen[i].interface_class, KSCATEGORY_CAPTURE));
        EXPECT_EQ(seen[i].name, camera_path);
    }
    EXPECT_EQ(seen[1].hwnd, all);
    EXPECT_EQ(seen[2].hwnd, capture_only);

    ASSERT_TRUE(UnregisterDeviceNotification(capture_handle));
    EXPECT_FALSE(UnregisterDeviceNotification(capture_handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(sim::World::Get().Unplug(peripheral));
    // capture_only is no longer registered, so only all hears the removals, the camera interface
    // first.
    seen = Pump(all);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].wparam, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(seen[0].name, camera_path);
    EXPECT_EQ(seen[1].wparam, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(seen[1].name, usb_path);  // the USB device's own interface goes last

    // A destroyed window misses what comes after; its registration does no harm.
    ASSERT_TRUE(DestroyWindow(all));
    // Plugging still works although all_handle stays registered for a window that no longer
    // exists.
    EXPECT_NE(sim::World::Get().Plug(sim::UsbCamera({}, 2, 3)), nullptr);
    EXPECT_TRUE(UnregisterDeviceNotification(all_handle));
    EXPECT_TRUE(DestroyWindow(capture_only));
}

TEST_F(PlatformWindowTest, RegistrationsOtherThanInterfacesForAWindowAreRefused) {
    WNDCLASSEXW cls = Class(L"picky");
    ASSERT_NE(RegisterClassExW(&cls), 0);
    HWND window =
        CreateWindowExW(0, L"picky", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W good{};
    good.dbcc_size = sizeof(good);
    good.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    DEV_BROADCAST_DEVICEINTERFACE_W short_record = good;
    short_record.dbcc_size = sizeof(DEV_BROADCAST_HDR);
    DEV_BROADCAST_DEVICEINTERFACE_W handle_type = good;
    handle_type.dbcc_devicetype = DBT_DEVTYP_HANDLE;
    struct Case {
        const char* what;
        HANDLE recipient;
        PVOID filter;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"service handle", window, &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_PARAMETER},
        {"no filter", window, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"short record", window, &short_record, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"handle notifications", window, &handle_type, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"no such window", reinterpret_cast<HANDLE>(0x4), &good, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(platform::DeviceNotifications().empty());
    DestroyWindow(window);
}

}  // namespace
