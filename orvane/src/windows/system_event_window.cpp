#include "orvane/src/windows/system_event_window.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <random>
#include <utility>

#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/kernel.h"

namespace orvane {
namespace {

static_assert(sizeof(WNDCLASSEXW) == 80);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

// Constant initialised, so they can be read after the window has been destroyed.
std::atomic<bool> g_window_gone{false};
std::atomic<int> g_live_threads{0};

constexpr size_t kPathBufferSize = 1024;

// The record's device name in UTF-8, cut to what a buffer of 1024 bytes holds with its NUL.
std::string PathOf(const DEV_BROADCAST_DEVICEINTERFACE_W& record) {
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    const WCHAR* name = record.dbcc_name;
    const size_t room = (record.dbcc_size - kNameOffset) / sizeof(WCHAR);
    const size_t length = std::find(name, name + room, L'\0') - name;
    if (length == 0) return std::string();
    const int wide_length = static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF));
    const int needed = WideCharToMultiByte(CP_UTF8, 0, name, wide_length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string utf8(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, wide_length, utf8.data(), needed, nullptr, nullptr);
    char buffer[kPathBufferSize] = {};
    std::memcpy(buffer, utf8.data(), std::min(utf8.size(), kPathBufferSize - 1));
    return std::string(buffer);
}

}  // namespace

thread_local SystemEventWindow::Run* SystemEventWindow::current_run_ = nullptr;

SystemEventWindow* SystemEventWindow::Get() {
    if (g_window_gone) return nullptr;
    static SystemEventWindow window;
    return &window;
}

int SystemEventWindow::LiveThreads() { return g_live_threads; }

SystemEventWindow::Joiner::~Joiner() {
    for (std::thread& thread : threads_) {
        if (!thread.joinable()) continue;
        // The thread itself (its exit code started a monitor, or the process exits from inside a
        // callback): it cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void SystemEventWindow::AddHandlers(uint64_t key, std::atomic<bool>& running,
                                    const std::shared_ptr<HandlerList::Calls>& calls, Handler arrival,
                                    Handler removal) {
    Joiner ended;  // outlives the lock
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    running.exchange(true);
    if (closed_) return;
    on_device_arrival_.Add(key, calls, std::move(arrival));
    on_device_removal_.Add(key, calls, std::move(removal));
    StartLocked(ended);
}

void SystemEventWindow::RemoveHandlers(uint64_t key, std::atomic<bool>& running, HandlerList::Calls& calls) {
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        running.exchange(false);
        const bool arrival = on_device_arrival_.Remove(key);
        const bool removal = on_device_removal_.Remove(key);
        if ((arrival || removal) && on_device_arrival_.empty() && on_device_removal_.empty() && started_) {
            StopLocked();
        }
    }
    // Outside the lock: a callback under way may start or stop monitors itself. Only this
    // monitor's calls: the thread's end would also wait for any other monitor's callback, which
    // may wait for the caller.
    calls.WaitIdle();
}

void SystemEventWindow::StartLocked(Joiner& ended) {
    if (started_) return;
    if (run_ != nullptr) {
        std::unique_lock<std::mutex> lock(run_->mutex);
        if (!run_->ending) {
            // It has not taken its close request yet (the caller may be inside one of its
            // callbacks): withdraw the request and keep it. A WM_CLOSE already posted is ignored.
            run_->end_requested = false;
            started_ = true;
            return;
        }
        // Past its close request its body calls no handler and takes none of our locks: a short
        // wait. Its exit code may take them, so it is joined once the lock is let go.
        run_->changed.wait(lock, [this] { return run_->ended; });
        lock.unlock();
        ended.Add(std::move(thread_));
        run_.reset();
    }
    auto run = std::make_shared<Run>(this);
    thread_ = std::thread([run] { ThreadBody(run); });
    run_ = std::move(run);
    started_ = true;
}

void SystemEventWindow::StopLocked() {
    started_ = false;
    std::lock_guard<std::mutex> lock(run_->mutex);
    run_->end_requested = true;
    // Before the window exists the thread sees the request itself.
    if (run_->hwnd != nullptr) PostMessageW(run_->hwnd, WM_CLOSE, 0, 0);
}

SystemEventWindow::~SystemEventWindow() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        // Off the lists before an arrival that waits is woken: whatever the thread handles from
        // here on (a removal queued behind that arrival) reaches no observer.
        on_device_arrival_.RemoveAll();
        on_device_removal_.RemoveAll();
        closed_ = true;
        g_window_gone = true;
        if (started_) StopLocked();
        ending = std::move(thread_);
        run_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        closing_ = true;
    }
    closing_signal_.notify_all();
    // The process may exit from inside a callback: then the thread is this one and goes with the
    // process.
    Joiner ended;
    ended.Add(std::move(ending));
}

bool SystemEventWindow::Pause(std::chrono::milliseconds time) {
    SystemEventWindow* self = Get();
    if (self == nullptr) return false;
    std::unique_lock<std::mutex> lock(self->pause_mutex_);
    return !platform::Clock::WaitFor(self->closing_signal_, lock, time, [self] { return self->closing_; });
}

void SystemEventWindow::ThreadBody(const std::shared_ptr<Run>& run) {
    ++g_live_threads;
    current_run_ = run.get();
    RunWindow(*run);
    current_run_ = nullptr;
    --g_live_threads;
    std::lock_guard<std::mutex> lock(run->mutex);
    run->ending = true;
    run->ended = true;
    run->changed.notify_all();
}

void SystemEventWindow::RunWindow(Run& run) {
    std::wstring class_name;
    try {
        class_name = std::to_wstring(std::random_device()());
    } catch (const std::exception&) {
        return;  // no random source: as if the class could not be registered
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW | CS_OWNDC;
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&window_class) == 0) return;

    bool ending;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        // Asked to end before it has a window: it ends without one.
        if (run.end_requested) run.ending = true;
        ending = run.ending;
    }
    if (!ending) {
        HWND hwnd = CreateWindowExW(WS_EX_NOACTIVATE, class_name.c_str(), nullptr, WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, nullptr, nullptr);
        if (hwnd != nullptr) {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                run.hwnd = hwnd;
                // A stop that came while the window was being made found no window to close.
                if (run.end_requested) PostMessageW(hwnd, WM_CLOSE, 0, 0);
            }
            ShowWindow(hwnd, SW_HIDE);
            MSG msg;
            BOOL got;
            while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    UnregisterClassW(class_name.c_str(), window_class.hInstance);
}

LRESULT SystemEventWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Run* run = current_run_;
    if (run == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
        case WM_CREATE: {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof(filter);
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            run->notification = RegisterDeviceNotificationW(
                hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
            return 0;
        }
        case WM_DEVICECHANGE:
            run->owner->OnDeviceChange(wparam, lparam);
            return 0;
        case WM_CLOSE: {
            {
                std::lock_guard<std::mutex> lock(run->mutex);
                if (!run->end_requested) return 0;  // a start came since: the thread goes on
                run->ending = true;
            }
            if (run->notification != nullptr) {
                UnregisterDeviceNotification(run->notification);
                run->notification = nullptr;
            }
            DestroyWindow(hwnd);
            return 0;
        }
        case WM_DESTROY: {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->hwnd = nullptr;  // no later stop posts to a handle that may be reused
            PostQuitMessage(0);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

void SystemEventWindow::OnDeviceChange(WPARAM event, LPARAM data) {
    if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || data == 0) return;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        return;
    }
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    const std::string path = PathOf(*record);
    const GUID interface_class = record->dbcc_classguid;
    (event == DBT_DEVICEARRIVAL ? on_device_arrival_ : on_device_removal_).CallAll(path, interface_class);
}

}  // namespace orvane
