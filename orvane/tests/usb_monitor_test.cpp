#include "orvane/usb_monitor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/device_classes.h"
#include "orvane/platform/win/device_notification.h"
#include "orvane/platform/win/window.h"
#include "orvane/src/windows/system_event_window.h"
#include "orvane/tests/host/process_threads.h"

namespace {

// The thread that a join now waits for (0 when none), so that a test can hold a thread's exit code
// until someone joins the thread.
std::atomic<pthread_t> g_joined{0};
// The thread that the last join to return waited for.
std::atomic<pthread_t> g_last_joined{0};

}  // namespace

// Stands in front of the thread library's join (std::thread::join calls it) to record the thread
// waited for; the one it stands in front of does the work.
extern "C" int pthread_join(pthread_t thread, void** result) {
    using Join = int (*)(pthread_t, void**);
    static const Join next = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    g_joined = thread;
    const int joined = next(thread, result);
    g_joined = 0;
    g_last_joined = thread;
    return joined;
}

namespace orvane {
namespace {

using platform::Clock;
using platform::ScopedTimeScale;
using platform::sim::DeviceInterfaces;
using platform::sim::DevNode;
using platform::sim::DevNodeWorld;
using platform::sim::UsbDevice;

// Long enough for any machine; no test expects to wait it out.
constexpr auto kPatience = std::chrono::seconds(60);

std::wstring W(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string UsbPath(const std::string& serial, const std::string& ids = "vid_046d&pid_085e") {
    return "\\\\?\\usb#" + ids + "#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

std::string CapturePath(const std::string& serial) {
    return "\\\\?\\usb#vid_046d&pid_085e&mi_00#" + serial + "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
}

// A USB device at port 3 of hub 2 with a camera function (and its capture interface).
UsbDevice CameraDevice(const std::string& serial, const std::string& ids = "vid_046d&pid_085e") {
    DevNode camera;
    camera.instance_id = W("USB\\VID_046D&PID_085E&MI_00\\" + serial);
    camera.setup_class = L"Camera";
    camera.friendly_name = L"Desk Camera";
    camera.interfaces = {DeviceInterfaces{KSCATEGORY_CAPTURE, {W(CapturePath(serial))}}};
    DevNode usb;
    usb.instance_id = W("USB\\VID_046D&PID_085E\\" + serial);
    usb.setup_class = L"USB";
    usb.location = L"Port_#0003.Hub_#0002";
    usb.children = {camera};
    return UsbDevice{W(UsbPath(serial, ids)), usb};
}

// A USB device whose only function is of a class the device tree does not list.
UsbDevice BareDevice(const std::string& serial) {
    DevNode printer;
    printer.instance_id = W("USB\\VID_04B8&PID_0005&MI_00\\" + serial);
    printer.setup_class = L"Printer";
    DevNode usb;
    usb.instance_id = W("USB\\VID_04B8&PID_0005\\" + serial);
    usb.setup_class = L"USB";
    usb.location = L"Port_#0001.Hub_#0001";
    usb.children = {printer};
    return UsbDevice{W(UsbPath(serial, "vid_04b8&pid_0005")), usb};
}

struct Event {
    bool added;
    UsbEndpoint endpoint;
    ULONGLONG tick;  // platform time when reported
};

// Records what it is told, and how: the threads the calls came on, the most calls under way at
// once, and the calls that ran after the host was told its monitor had stopped. An optional hook
// runs inside each callback, after recording.
class Recorder : public UsbMonitorInterface::Observer {
  public:
    void OnDeviceAdded(const UsbEndpoint& endpoint) override { Call(true, endpoint); }
    void OnDeviceRemoved(const UsbEndpoint& endpoint) override { Call(false, endpoint); }

    // Its monitor's Stop (or drop) has returned: no call may be under way now or start later.
    void Seal() {
        std::lock_guard<std::mutex> lock(mutex_);
        sealed_ = true;
        late_ += under_way_;
    }
    int Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(threads_.size());
    }
    int MostAtOnce() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_at_once_;
    }
    int Late() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }

    // Waits until an event with that unique id (compared without regard to case) has come.
    Event WaitFor(bool added, const std::string& unique_id) {
        std::unique_lock<std::mutex> lock(mutex_);
        Event found{};
        const bool came = changed_.wait_for(lock, kPatience, [&] {
            for (const auto& e : events_) {
                if (e.added == added && Fold(e.endpoint.unique_id()) == Fold(unique_id)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(came) << (added ? "no arrival of " : "no removal of ") << unique_id;
        return found;
    }

    int Count(bool added, const std::string& unique_id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
            return e.added == added && Fold(e.endpoint.unique_id()) == Fold(unique_id);
        }));
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    std::function<void(const Event&)> hook;

  private:
    static std::string Fold(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    void Call(bool added, const UsbEndpoint& endpoint) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
            most_at_once_ = std::max(most_at_once_, ++under_way_);
            if (sealed_) ++late_;
        }
        Record(added, endpoint);
        std::lock_guard<std::mutex> lock(mutex_);
        --under_way_;
    }

    void Record(bool added, const UsbEndpoint& endpoint) {
        Event event{added, endpoint, GetTickCount64()};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
        if (hook) hook(event);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::set<std::thread::id> threads_;
    int under_way_ = 0;
    int most_at_once_ = 0;
    int late_ = 0;
    bool sealed_ = false;
};

// Polls until `done` holds; false (and a failure) after kPatience.
bool Eventually(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "never came: " << what;
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Runs the host's call on a thread of its own. A call that never returns ends the test process
// with a failure: its threads cannot be got back.
void ReturnsOrEndTheTest(const char* what, const std::function<void()>& call) {
    std::atomic<bool> returned{false};
    std::thread host([&] {
        call();
        returned = true;
    });
    if (!Eventually([&] { return returned.load(); }, "the host's call returns")) {
        std::fprintf(stderr, "deadlocked: %s\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    host.join();
}

// Lets two threads go at the same instant: both spin, so neither waits to be woken.
class SpinStart {
  public:
    void ArriveAndWait() {
        ++arrived_;
        while (arrived_.load() < 2) {
        }
    }

  private:
    std::atomic<int> arrived_{0};
};

// Keeps a callback open (Enter, on the monitor thread) until the test lets it go. A callback
// held for kPatience gives up with a failure, so a test that goes wrong ends instead of hanging.
class Hold {
  public:
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kPatience, [&] { return released_; })) ADD_FAILURE() << "held for ever";
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool entered = changed_.wait_for(lock, kPatience, [&] { return entered_; });
        EXPECT_TRUE(entered) << "the callback was never entered";
        return entered;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// The threads that `start` made.
int ThreadsMadeBy(const std::function<void()>& start) {
    const int before = test::ProcessThreads();
    start();
    return test::ProcessThreads() - before;
}

bool CloseQueued(HWND window) {
    const std::vector<UINT> queued = platform::QueuedMessages(window);
    return std::find(queued.begin(), queued.end(), WM_CLOSE) != queued.end();
}

// One monitor thread with its window, registered and with nothing left to handle: a thread on its
// way out has ended and one on its way in is listening.
void WaitUntilSettled() {
    Eventually(
        [] {
            if (SystemEventWindow::LiveThreads() != 1 || platform::DeviceNotifications().size() != 1)
                return false;
            const std::vector<platform::WindowRecord> windows = platform::Windows();
            return windows.size() == 1 && platform::IsWaitingForMessages(windows[0].hwnd);
        },
        "one monitor thread, listening and idle");
}

// The last stop asks the monitor thread to end without waiting for it: once it has, no thread,
// window, class or registration of it is left.
bool WaitUntilEnded() {
    if (!Eventually([] { return SystemEventWindow::LiveThreads() == 0; }, "the monitor thread ends"))
        return false;
    EXPECT_TRUE(platform::Windows().empty());
    EXPECT_TRUE(platform::WindowClasses().empty());
    EXPECT_TRUE(platform::DeviceNotifications().empty());
    return true;
}

// On one thread, never two calls at once, and none after its monitor's Stop returned.
void ExpectCalledOneAtATimeOnOneThread(Recorder& recorder) {
    EXPECT_EQ(recorder.Threads(), 1);
    EXPECT_EQ(recorder.MostAtOnce(), 1);
    EXPECT_EQ(recorder.Late(), 0);
}

// Start returns before the monitor thread has its window; events before that are not seen.
void WaitForWindow() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        auto registered = platform::DeviceNotifications();
        if (registered.size() == 1) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window registered for notifications";
        std::this_thread::yield();
    }
}

// Waits until the monitor thread has handled everything posted to its window.
void WaitUntilIdle() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        auto windows = platform::Windows();
        ASSERT_EQ(windows.size(), 1u);
        if (platform::IsWaitingForMessages(windows[0].hwnd)) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the monitor thread is still busy";
        std::this_thread::yield();
    }
}

void Plug(const UsbDevice& device) { ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(device)); }
void Unplug(const std::string& path) { ASSERT_TRUE(DevNodeWorld::Get().RemoveUsbDevice(W(path))); }

class UsbMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override { DevNodeWorld::Get().Reset(); }
    void TearDown() override {
        DevNodeWorld::Get().Reset();
        // Every test stops what it starts: nothing of the monitor thread may be left.
        WaitUntilEnded();
    }

    // Plugs in a camera device, waits for its arrival, unplugs it and waits for its removal,
    // which comes after everything the monitor thread was told before.
    void Sync(Recorder& recorder, const std::string& serial) {
        Plug(CameraDevice(serial));
        recorder.WaitFor(true, UsbPath(serial));
        Unplug(UsbPath(serial));
        recorder.WaitFor(false, UsbPath(serial));
    }

    // Ends a round in which the last monitor A stopped while B started: B still hears a device,
    // then B stops; no thread is left and each observer was called as one monitor thread calls.
    void EndRound(UsbMonitorInterface& b, Recorder& first, Recorder& second, const std::string& probe) {
        WaitUntilSettled();
        Sync(second, probe);
        b.Stop();
        second.Seal();
        WaitUntilEnded();
        ExpectCalledOneAtATimeOnOneThread(first);
        ExpectCalledOneAtATimeOnOneThread(second);
        DevNodeWorld::Get().Reset();
    }

    ScopedTimeScale fast_{0.001};
};

TEST_F(UsbMonitorTest, CreateGivesAStoppedMonitorThatTouchesNoWindow) {
    auto monitor = UsbMonitorInterface::Create();
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(monitor->IsRunning());
    EXPECT_EQ(SystemEventWindow::LiveThreads(), 0);
    monitor->Stop();  // never started: changes nothing
    EXPECT_FALSE(monitor->IsRunning());
}

TEST_F(UsbMonitorTest, CameraDeviceArrivesWithItsEndpointAndLeavesWithOnlyItsId) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&recorder);
    ASSERT_TRUE(monitor->Start());
    WaitForWindow();
    EXPECT_TRUE(monitor->IsRunning());

    const ULONGLONG plugged = GetTickCount64();
    Plug(CameraDevice("5&1f&0&3"));
    Event added = recorder.WaitFor(true, UsbPath("5&1f&0&3"));
    EXPECT_EQ(added.endpoint.unique_id(), UsbPath("5&1f&0&3"));
    EXPECT_EQ(added.endpoint.vid(), 0x046d);
    EXPECT_EQ(added.endpoint.pid(), 0x085e);
    EXPECT_EQ(added.endpoint.port(), 3);
    EXPECT_EQ(added.endpoint.hub(), 2);
    ASSERT_EQ(added.endpoint.subdevices().size(), 1u);
    EXPECT_EQ(added.endpoint.subdevices()[0].type, static_cast<uint32_t>(kCamera));
    EXPECT_EQ(added.endpoint.subdevices()[0].instance_id, "USB\\VID_046D&PID_085E&MI_00\\5&1f&0&3");
    EXPECT_EQ(added.endpoint.subdevices()[0].name, "Desk Camera");
    // The first look-up comes half a second after the announcement.
    EXPECT_GE(added.tick - plugged, 500u);

    // The path as the notification spells it, which need not match the tree's letter case.
    Unplug(UsbPath("5&1F&0&3"));
    Event removed = recorder.WaitFor(false, UsbPath("5&1f&0&3"));
    EXPECT_EQ(removed.endpoint.unique_id(), UsbPath("5&1f&0&3"));
    EXPECT_EQ(removed.endpoint.vid(), 0);
    EXPECT_EQ(removed.endpoint.pid(), 0);
    EXPECT_EQ(removed.endpoint.port(), 0);
    EXPECT_EQ(removed.endpoint.hub(), 0);
    EXPECT_TRUE(removed.endpoint.name().empty());
    EXPECT_TRUE(removed.endpoint.subdevices().empty());

    // The capture interface of the same device came and went too, and told nothing.
    std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].added);
    EXPECT_FALSE(events[1].added);
    monitor->Stop();
    EXPECT_FALSE(monitor->IsRunning());
}

TEST_F(UsbMonitorTest, WithoutObserverNothingWaitsAndAnObserverSetLaterHearsLaterEvents) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    ASSERT_TRUE(monitor->Start());
    WaitForWindow();
    {
        // Any wait of the arrival handler would now last minutes.
        ScopedTimeScale slow(1000);
        Plug(CameraDevice("early"));
        WaitUntilIdle();
        monitor->SetObserver(&recorder);
        Unplug(UsbPath("early"));
        recorder.WaitFor(false, UsbPath("early"));
    }
    EXPECT_EQ(recorder.Count(true, UsbPath("early")), 0);

    Plug(CameraDevice("later"));
    recorder.WaitFor(true, UsbPath("later"));
    monitor->RemoveObserver();
    Unplug(UsbPath("later"));
    WaitUntilIdle();
    monitor->SetObserver(&recorder);
    Sync(recorder, "probe");
    EXPECT_EQ(recorder.Count(false, UsbPath("later")), 0);
    monitor->Stop();
}

TEST_F(UsbMonitorTest, DeviceTheTreeDoesNotListIsLookedUpForTwoSecondsThenDroppedButItsRemovalIsTold) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&recorder);
    monitor->Start();
    WaitForWindow();
    const ULONGLONG plugged = GetTickCount64();
    Plug(BareDevice("bare"));
    Unplug(UsbPath("bare", "vid_04b8&pid_0005"));
    Event removed = recorder.WaitFor(false, UsbPath("bare", "vid_04b8&pid_0005"));
    // 500 ms, then five look-ups with 300 ms after each, before the removal is handled.
    EXPECT_GE(removed.tick - plugged, 2000u);
    EXPECT_EQ(recorder.Count(true, UsbPath("bare", "vid_04b8&pid_0005")), 0);
    monitor->Stop();
}

TEST_F(UsbMonitorTest, LongDevicePathIsCutToItsFirst1023Bytes) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&recorder);
    monitor->Start();
    WaitForWindow();
    const std::string serial(1500, 'x');
    Plug(BareDevice(serial));
    Unplug(UsbPath(serial, "vid_04b8&pid_0005"));
    Sync(recorder, "probe");
    std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].endpoint.unique_id(), UsbPath(serial, "vid_04b8&pid_0005").substr(0, 1023));
    monitor->Stop();
}

TEST_F(UsbMonitorTest, TwoMonitorsBothHearEveryEventAndTheLastStopEndsTheThread) {
    Recorder first, second;
    auto a = UsbMonitorInterface::Create();
    auto b = UsbMonitorInterface::Create();
    a->SetObserver(&first);
    b->SetObserver(&second);
    a->Start();
    b->Start();
    WaitForWindow();
    Sync(second, "one");
    EXPECT_EQ(first.Count(true, UsbPath("one")), 1);
    EXPECT_EQ(first.Count(false, UsbPath("one")), 1);
    EXPECT_EQ(second.Count(true, UsbPath("one")), 1);

    a->Stop();
    EXPECT_EQ(SystemEventWindow::LiveThreads(), 1);
    Sync(second, "two");
    EXPECT_EQ(first.events().size(), 2u);

    b->Stop();
    WaitUntilEnded();
}

TEST_F(UsbMonitorTest, StartTwiceDeliversEachEventOnce) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&recorder);
    monitor->Start();
    monitor->Start();
    WaitForWindow();
    Sync(recorder, "once");
    EXPECT_EQ(recorder.Count(true, UsbPath("once")), 1);
    EXPECT_EQ(recorder.Count(false, UsbPath("once")), 1);
    monitor->Stop();  // one stop undoes both starts
    WaitUntilEnded();
}

TEST_F(UsbMonitorTest, StopRightAfterStartLeavesNoThread) {
    auto monitor = UsbMonitorInterface::Create();
    for (int i = 0; i < 200; ++i) {
        monitor->Start();
        monitor->Stop();
        SCOPED_TRACE("round " + std::to_string(i));
        if (!WaitUntilEnded()) return;
    }
}

TEST_F(UsbMonitorTest, TheHiddenWindowAndItsRegistration) {
    auto monitor = UsbMonitorInterface::Create();
    Recorder recorder;
    monitor->SetObserver(&recorder);
    monitor->Start();
    WaitForWindow();
    Sync(recorder, "ready");  // the window exists once an event came through

    std::vector<platform::WindowClassRecord> classes = platform::WindowClasses();
    ASSERT_EQ(classes.size(), 1u);
    const platform::WindowClassRecord& cls = classes[0];
    EXPECT_FALSE(cls.name.empty());
    EXPECT_TRUE(
        std::all_of(cls.name.begin(), cls.name.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }));
    EXPECT_LE(std::stoull(cls.name), 0xFFFFFFFFull);
    EXPECT_EQ(cls.style, 0x23u);
    EXPECT_EQ(cls.class_extra, 0);
    EXPECT_EQ(cls.window_extra, 0);
    EXPECT_EQ(cls.instance, GetModuleHandleW(nullptr));
    EXPECT_EQ(cls.cursor, LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(cls.icon, nullptr);
    EXPECT_EQ(cls.small_icon, nullptr);
    EXPECT_EQ(cls.background, nullptr);
    EXPECT_FALSE(cls.has_menu_name);

    std::vector<platform::WindowRecord> windows = platform::Windows();
    ASSERT_EQ(windows.size(), 1u);
    const platform::WindowRecord& window = windows[0];
    EXPECT_EQ(window.class_name, cls.name);
    EXPECT_EQ(window.style, WS_POPUP);
    EXPECT_EQ(window.ex_style, WS_EX_NOACTIVATE);
    EXPECT_EQ(window.parent, nullptr);
    EXPECT_EQ(window.width, 0);
    EXPECT_EQ(window.height, 0);
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(window.title.empty());

    std::vector<platform::DeviceNotificationRecord> notifications = platform::DeviceNotifications();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].window, window.hwnd);
    EXPECT_EQ(notifications[0].flags, 4u);
    EXPECT_EQ(notifications[0].filter_size, 32u);
    EXPECT_EQ(notifications[0].filter_device_type, 5u);
    const GUID zero{};
    EXPECT_TRUE(IsEqualGUID(notifications[0].filter_class, zero));
    monitor->Stop();
}

TEST_F(UsbMonitorTest, StartStopStartUsesANewWindowAndClass) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&recorder);
    monitor->Start();
    WaitForWindow();
    Sync(recorder, "first");
    const platform::WindowRecord before = platform::Windows().at(0);
    monitor->Stop();
    EXPECT_FALSE(monitor->IsRunning());
    WaitUntilEnded();  // a start before then keeps the thread and its window

    monitor->Start();
    WaitForWindow();
    Sync(recorder, "second");
    const platform::WindowRecord after = platform::Windows().at(0);
    EXPECT_NE(after.hwnd, before.hwnd);
    EXPECT_NE(after.class_name, before.class_name);  // one chance in 2^32 of a repeat draw
    EXPECT_EQ(recorder.Count(true, UsbPath("second")), 1);
    monitor->Stop();
}

TEST_F(UsbMonitorTest, StopFromInsideACallbackReturnsAndNothingMoreComes) {
    Recorder stopper, probe;
    auto stopped = UsbMonitorInterface::Create();
    auto witness = UsbMonitorInterface::Create();
    stopped->SetObserver(&stopper);
    witness->SetObserver(&probe);
    std::atomic<bool> returned{false};
    stopper.hook = [&](const Event& e) {
        if (!e.added) return;
        stopped->Stop();
        returned = true;
    };
    stopped->Start();
    witness->Start();
    WaitForWindow();
    Plug(CameraDevice("trigger"));
    stopper.WaitFor(true, UsbPath("trigger"));
    Unplug(UsbPath("trigger"));
    probe.WaitFor(false, UsbPath("trigger"));
    EXPECT_TRUE(returned);
    EXPECT_FALSE(stopped->IsRunning());
    ASSERT_EQ(stopper.events().size(), 1u);  // not the removal queued behind the arrival
    witness->Stop();
}

TEST_F(UsbMonitorTest, LastMonitorStoppedOrDroppedInsideItsCallbackEndsTheThreadAfterwards) {
    struct Case {
        const char* name;
        bool drop;  // drop the last handle instead of calling Stop
    };
    for (const Case& c : {Case{"stop", false}, Case{"drop", true}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        std::shared_ptr<UsbMonitorInterface> monitor = UsbMonitorInterface::Create();
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        recorder.hook = [&](const Event&) {
            std::lock_guard<std::mutex> lock(mutex);
            if (c.drop) {
                monitor.reset();
            } else {
                monitor->Stop();
            }
            done = true;
            done_signal.notify_all();
        };
        monitor->SetObserver(&recorder);
        monitor->Start();
        WaitForWindow();
        Plug(CameraDevice("last"));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(done_signal.wait_for(lock, kPatience, [&] { return done; }));
        }
        // The thread ends on its own once the callback is over; a new start may come meanwhile
        // (and keep it, when it comes before the thread has taken its close request).
        auto next = UsbMonitorInterface::Create();
        Recorder next_recorder;
        next->SetObserver(&next_recorder);
        next->Start();
        WaitUntilSettled();
        Unplug(UsbPath("last"));
        next_recorder.WaitFor(false, UsbPath("last"));
        EXPECT_LE(SystemEventWindow::LiveThreads(), 1);
        next->Stop();
        WaitUntilEnded();
        EXPECT_EQ(recorder.events().size(), 1u);
    }
}

TEST_F(UsbMonitorTest, RemoveObserverInsideACallbackReturnsAndLaterEventsAreDropped) {
    Recorder recorder, probe;
    auto monitor = UsbMonitorInterface::Create();
    auto witness = UsbMonitorInterface::Create();
    recorder.hook = [&](const Event&) { monitor->RemoveObserver(); };
    monitor->SetObserver(&recorder);
    witness->SetObserver(&probe);
    monitor->Start();
    witness->Start();
    WaitForWindow();
    Plug(CameraDevice("one"));
    recorder.WaitFor(true, UsbPath("one"));
    Unplug(UsbPath("one"));
    Sync(probe, "after");
    EXPECT_EQ(recorder.events().size(), 1u);  // the removal was dropped
    EXPECT_TRUE(monitor->IsRunning());
    monitor->Stop();
    witness->Stop();
}

TEST_F(UsbMonitorTest, ObserverRemovedWhileTheArrivalIsLookedUpDropsIt) {
    Recorder recorder;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&recorder);
    monitor->Start();
    WaitForWindow();
    {
        ScopedTimeScale slow(1000);  // the wait before the first look-up: minutes
        Plug(CameraDevice("gone"));
        Eventually([] { return Clock::TimedWaits() > 0; }, "the arrival waits before its look-up");
        monitor->RemoveObserver();
    }  // time runs fast again: the look-up goes on and finds the device
    WaitUntilIdle();
    monitor->SetObserver(&recorder);
    Sync(recorder, "after");
    EXPECT_EQ(recorder.Count(true, UsbPath("gone")), 0);
    monitor->Stop();
}

// A host thread stops or drops a monitor while a callback of it is held open on the monitor
// thread; the callback may have stopped its own monitor first (a host that wants one device), and
// started it again. The host's call must not return before the callback has, so that the host may
// then delete the observer.
TEST_F(UsbMonitorTest, HostStopOrDropWaitsForACallbackUnderWay) {
    enum Inside { kNothing, kStop, kStopThenStart };
    struct Case {
        const char* name;
        Inside inside;
        bool drop;     // the host drops its last handle instead of calling Stop
        bool witness;  // another monitor runs meanwhile
    };
    const Case cases[] = {
        {"host stop", kNothing, false, false},
        {"host drop", kNothing, true, false},
        {"callback stops, host stop", kStop, false, false},
        {"callback stops, host drop", kStop, true, false},
        {"callback stops, host stop, another runs", kStop, false, true},
        {"callback stops and starts, host drop, another runs", kStopThenStart, true, true},
        {"callback stops and starts, host stop, another runs", kStopThenStart, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder, probe;
        std::shared_ptr<UsbMonitorInterface> monitor = UsbMonitorInterface::Create();
        UsbMonitorInterface* const self = monitor.get();  // what the callback uses; alive while held
        auto witness = UsbMonitorInterface::Create();
        witness->SetObserver(&probe);
        Hold hold;
        recorder.hook = [&](const Event& e) {
            if (!e.added) return;
            if (c.inside != kNothing) self->Stop();
            if (c.inside == kStopThenStart) self->Start();
            hold.Enter();
        };
        monitor->SetObserver(&recorder);
        monitor->Start();
        if (c.witness) witness->Start();
        WaitForWindow();
        Plug(CameraDevice("held"));
        if (!hold.WaitEntered()) return;

        std::atomic<bool> returned{false};
        std::thread host([&] {
            if (c.drop) {
                monitor.reset();
            } else {
                monitor->Stop();
            }
            recorder.Seal();
            returned = true;
        });
        Eventually([&] { return returned || HandlerList::Calls::Waiting() > 0; }, "the host's call");
        EXPECT_FALSE(returned) << "the host's call returned while the callback ran";
        hold.Release();
        host.join();
        EXPECT_EQ(recorder.Late(), 0);
        if (!c.drop) {
            EXPECT_FALSE(monitor->IsRunning());
        }

        witness->Stop();
        WaitUntilEnded();
        DevNodeWorld::Get().Reset();
    }
}

// Monitors A and B run, and in some cases a third, C. B is stopped or dropped while its callback
// is held: by the callback itself (a watcher for one device) or by a second host thread. Let go,
// the callback takes a lock of the host's, which the host holds while it stops or drops A (then
// C). Those calls wait for nothing of B: not for its callback, nor for the end of the monitor
// thread, which cannot end while that callback runs.
enum class BEnds { kCallbackStops, kCallbackDrops, kHostThreadStops, kHostThreadDrops };

struct OtherCallbackCase {
    const char* name;
    BEnds b_ends;
    bool drop;   // the host drops A (and C) instead of stopping them
    bool third;  // C runs too; the host stops or drops it after A
};

const OtherCallbackCase kOtherCallbackCases[] = {
    {"CallbackStopsB_HostStopsA", BEnds::kCallbackStops, false, false},
    {"CallbackDropsB_HostDropsA", BEnds::kCallbackDrops, true, false},
    {"HostThreadStopsB_HostStopsA", BEnds::kHostThreadStops, false, false},
    {"HostThreadDropsB_HostDropsA", BEnds::kHostThreadDrops, true, false},
    {"CallbackStopsB_HostDropsAThenC", BEnds::kCallbackStops, true, true},
    {"CallbackDropsB_HostStopsAThenC", BEnds::kCallbackDrops, false, true},
    {"HostThreadStopsB_HostDropsAThenC", BEnds::kHostThreadStops, true, true},
    {"HostThreadDropsB_HostStopsAThenC", BEnds::kHostThreadDrops, false, true},
};

void PrintTo(const OtherCallbackCase& c, std::ostream* out) { *out << c.name; }

class HostStopBesideAnotherMonitorsCallback : public UsbMonitorTest,
                                              public ::testing::WithParamInterface<OtherCallbackCase> {};

// Whether the system still lists the thread among the process's threads.
bool ThreadListed(pid_t thread) {
    return access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0;
}

TEST_P(HostStopBesideAnotherMonitorsCallback, WaitsForNothingOfTheOtherMonitor) {
    const OtherCallbackCase& c = GetParam();
    const bool inside = c.b_ends == BEnds::kCallbackStops || c.b_ends == BEnds::kCallbackDrops;
    const bool drop_b = c.b_ends == BEnds::kCallbackDrops || c.b_ends == BEnds::kHostThreadDrops;
    Recorder first, second, third;
    std::shared_ptr<UsbMonitorInterface> a = UsbMonitorInterface::Create();
    std::shared_ptr<UsbMonitorInterface> b = UsbMonitorInterface::Create();
    std::shared_ptr<UsbMonitorInterface> other = UsbMonitorInterface::Create();  // C
    a->SetObserver(&first);
    b->SetObserver(&second);
    other->SetObserver(&third);
    const auto end = [](std::shared_ptr<UsbMonitorInterface>& monitor, bool drop) {
        if (drop) {
            monitor.reset();
        } else {
            monitor->Stop();
        }
    };

    std::mutex host_lock;
    Hold hold;
    std::atomic<pthread_t> monitor_thread{0};
    std::atomic<pid_t> monitor_tid{0};
    second.hook = [&](const Event& e) {
        if (!e.added || e.endpoint.unique_id() != UsbPath("held")) return;
        monitor_thread = pthread_self();
        monitor_tid = gettid();
        if (inside) end(b, drop_b);
        hold.Enter();
        std::lock_guard<std::mutex> lock(host_lock);
    };
    a->Start();
    b->Start();
    if (c.third) other->Start();
    WaitForWindow();
    Plug(CameraDevice("held"));
    if (!hold.WaitEntered()) return;

    std::atomic<bool> b_returned{false};
    std::thread b_ender;
    if (!inside) {
        b_ender = std::thread([&] {
            end(b, drop_b);
            second.Seal();
            b_returned = true;
        });
        Eventually([] { return HandlerList::Calls::Waiting() > 0; }, "B's stop waits for B's callback");
    }
    bool b_returned_meanwhile = false;
    ReturnsOrEndTheTest(c.name, [&] {
        std::lock_guard<std::mutex> lock(host_lock);
        hold.Release();  // B's callback goes on to the lock held here
        end(a, c.drop);
        first.Seal();
        if (c.third) {
            end(other, c.drop);
            third.Seal();
        }
        b_returned_meanwhile = b_returned;
    });
    if (b_ender.joinable()) b_ender.join();
    EXPECT_FALSE(b_returned_meanwhile) << "B's stop returned while B's callback ran";

    // Nothing is started: the thread ends once B's callback has returned, and leaves the process.
    WaitUntilEnded();
    Eventually([&] { return !ThreadListed(monitor_tid); }, "the monitor thread leaves the process");

    // A later start joins the ended thread before it makes the next one.
    Recorder fourth;
    auto d = UsbMonitorInterface::Create();
    d->SetObserver(&fourth);
    g_last_joined = 0;
    d->Start();
    EXPECT_TRUE(pthread_equal(g_last_joined.load(), monitor_thread.load()))
        << "the start did not join the ended thread";
    WaitForWindow();
    EXPECT_EQ(SystemEventWindow::LiveThreads(), 1);
    Sync(fourth, "probe");
    for (Recorder* recorder : {&first, &second, &third}) {
        EXPECT_EQ(recorder->Late(), 0);
        EXPECT_EQ(recorder->Count(true, UsbPath("probe")), 0);
        EXPECT_EQ(recorder->Count(false, UsbPath("probe")), 0);
    }
    EXPECT_EQ(first.Count(true, UsbPath("held")), 1);
    EXPECT_EQ(second.events().size(), 1u);  // the held arrival only
    EXPECT_TRUE(third.events().empty());    // stopped before its turn came
    d->Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostStopBesideAnotherMonitorsCallback,
                         ::testing::ValuesIn(kOtherCallbackCases),
                         [](const ::testing::TestParamInfo<OtherCallbackCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UsbMonitorTest, FailingWindowClassOrWindowLeavesMonitorsStartedAndSilent) {
    for (platform::WindowOp op : {platform::WindowOp::kRegisterClass, platform::WindowOp::kCreateWindow}) {
        platform::SetWindowFault(op, true);
        auto monitor = UsbMonitorInterface::Create();
        Recorder recorder;
        monitor->SetObserver(&recorder);
        EXPECT_TRUE(monitor->Start());
        while (SystemEventWindow::LiveThreads() != 0) std::this_thread::yield();  // it ended at once
        EXPECT_TRUE(monitor->IsRunning());
        EXPECT_TRUE(platform::Windows().empty());
        EXPECT_TRUE(platform::DeviceNotifications().empty());
        monitor->Stop();
        platform::SetWindowFault(op, false);

        // Nothing is left behind: a new start works.
        monitor->Start();
        WaitForWindow();
        Sync(recorder, "works");
        EXPECT_EQ(recorder.Count(true, UsbPath("works")), 1);
        monitor->Stop();
        WaitUntilEnded();  // the next faulty start makes a thread of its own
    }
}

// The windows below open only while a callback is held: the monitor thread is inside A's
// OnDeviceAdded with a second arrival queued behind it when the last monitor A stops and B
// starts. Whoever stops A and whoever starts B, the one monitor thread goes on (no thread is
// made while it runs), every observer is called on one thread, one call at a time, and none
// after its Stop returned.
TEST_F(UsbMonitorTest, LastMonitorStoppingWhileAnotherStartsKeepsOneThreadAndOneCallAtATime) {
    enum Side { kHost, kHeldCallback };
    struct Case {
        const char* name;
        Side stopper;
        Side starter;
    };
    const Case cases[] = {
        {"a host thread stops A, another starts B", kHost, kHost},
        {"a host thread stops A, the held callback starts B", kHost, kHeldCallback},
        {"the held callback stops A, a host thread starts B", kHeldCallback, kHost},
        {"the held callback stops A and starts B", kHeldCallback, kHeldCallback},
    };
    constexpr int kRounds = 10;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string held = "held" + std::to_string(round);
            const std::string queued = "queued" + std::to_string(round);
            Recorder first, second;
            auto a = UsbMonitorInterface::Create();
            auto b = UsbMonitorInterface::Create();
            a->SetObserver(&first);
            b->SetObserver(&second);
            Hold hold;
            std::atomic<int> made{-1};  // threads made by B's Start
            first.hook = [&](const Event& e) {
                if (!e.added || e.endpoint.unique_id() != UsbPath(held)) return;
                if (c.stopper == kHeldCallback) a->Stop();
                hold.Enter();
                if (c.starter == kHeldCallback) made = ThreadsMadeBy([&] { b->Start(); });
            };
            a->Start();
            WaitForWindow();
            const HWND window = platform::DeviceNotifications().at(0).window;
            Plug(CameraDevice(held));
            if (!hold.WaitEntered()) return;
            Plug(CameraDevice(queued));

            std::thread stopper;
            if (c.stopper == kHost) {
                stopper = std::thread([&] {
                    a->Stop();
                    first.Seal();
                });
            }
            Eventually([&] { return CloseQueued(window); }, "A's stop asks the thread to end");
            if (c.starter == kHost) made = ThreadsMadeBy([&] { b->Start(); });
            hold.Release();
            if (stopper.joinable()) stopper.join();
            Eventually([&] { return made != -1; }, "B's start");
            EXPECT_EQ(made, 0) << "a thread was made while the monitor thread still ran";

            EXPECT_EQ(first.Count(true, UsbPath(queued)), 0) << "A stopped before its turn came";
            EndRound(*b, first, second, "probe" + std::to_string(round));
        }
    }
}

// As above, but the host threads that stop A and start B are let go together, so that the start
// also comes before, and while, the stop asks the thread to end.
TEST_F(UsbMonitorTest, LastMonitorStopRacingAStartKeepsOneThreadAndOneCallAtATime) {
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string held = "held" + std::to_string(round);
        Recorder first, second;
        auto a = UsbMonitorInterface::Create();
        auto b = UsbMonitorInterface::Create();
        a->SetObserver(&first);
        b->SetObserver(&second);
        Hold hold;
        first.hook = [&](const Event& e) {
            if (e.added && e.endpoint.unique_id() == UsbPath(held)) hold.Enter();
        };
        a->Start();
        WaitForWindow();
        Plug(CameraDevice(held));
        if (!hold.WaitEntered()) return;
        Plug(CameraDevice("queued" + std::to_string(round)));

        std::latch go(2);
        std::atomic<int> made{-1};
        std::thread stopper([&] {
            go.arrive_and_wait();
            a->Stop();
            first.Seal();
        });
        std::thread starter([&] {
            go.arrive_and_wait();
            made = ThreadsMadeBy([&] { b->Start(); });
        });
        starter.join();  // a start does not wait for a callback
        hold.Release();
        stopper.join();
        EXPECT_EQ(made, 0) << "a thread was made while the monitor thread still ran";

        EndRound(*b, first, second, "probe" + std::to_string(round));
    }
}

// Monitors C and D start while the last monitor A stops with an arrival queued; D's observer
// drops C when a removal comes. The removal is told while C's handler waits in its look-up of
// that arrival (were a second thread handing it over): C must not be read once the drop has
// returned, nor its observer called.
TEST_F(UsbMonitorTest, MonitorDroppedWhileItsArrivalIsLookedUpIsNotReadOrCalledAfterwards) {
    Recorder first, watcher, dropper;
    auto a = UsbMonitorInterface::Create();
    a->SetObserver(&first);
    Hold hold;
    first.hook = [&](const Event& e) {
        if (e.added && e.endpoint.unique_id() == UsbPath("held")) hold.Enter();
    };
    a->Start();
    WaitForWindow();
    const HWND window = platform::DeviceNotifications().at(0).window;
    Plug(CameraDevice("held"));
    ASSERT_TRUE(hold.WaitEntered());
    Plug(CameraDevice("queued"));
    std::thread stopper([&] {
        a->Stop();
        first.Seal();
    });
    Eventually([&] { return CloseQueued(window); }, "A's stop asks the thread to end");

    std::shared_ptr<UsbMonitorInterface> c = UsbMonitorInterface::Create();
    auto d = UsbMonitorInterface::Create();
    c->SetObserver(&watcher);
    d->SetObserver(&dropper);
    std::atomic<bool> dropped{false};
    dropper.hook = [&](const Event& e) {
        if (e.added || e.endpoint.unique_id() != UsbPath("held")) return;
        c.reset();
        watcher.Seal();
        dropped = true;
    };
    const int made = ThreadsMadeBy([&] {
        c->Start();
        d->Start();
    });
    EXPECT_EQ(made, 0) << "a thread was made while the monitor thread still ran";
    // Only a second thread could hand the removal over while the first waits: let it listen.
    if (made > 0) Eventually([] { return platform::DeviceNotifications().size() == 2; }, "a second window");
    {
        ScopedTimeScale slow(1000);  // C's wait before its look-up of the queued arrival: minutes
        hold.Release();
        Eventually([] { return Clock::TimedWaits() > 0; }, "C's handler waits");
        Unplug(UsbPath("held"));
        if (made > 0) Eventually([&] { return dropped.load(); }, "the drop on the second thread");
    }  // time runs fast again: C's look-up goes on
    stopper.join();
    Eventually([&] { return dropped.load(); }, "D's observer drops C");
    d->Stop();
    WaitUntilEnded();
    EXPECT_EQ(watcher.Late(), 0) << "C's observer was called after C was dropped";
    for (Recorder* recorder : {&first, &watcher, &dropper}) ExpectCalledOneAtATimeOnOneThread(*recorder);
}

// One monitor started and stopped from two threads let go together (the start also from inside a
// callback of another monitor): once both calls have returned, IsRunning() says whether the
// observer hears the next device. Half the rounds begin with the monitor running.
TEST_F(UsbMonitorTest, StartAndStopOfOneMonitorAtOnceLeaveIsRunningSayingWhetherItHears) {
    struct Case {
        const char* name;
        bool start_in_callback;  // the start comes from a callback of the witness
    };
    constexpr int kRounds = 300;
    for (const Case& c : {Case{"two host threads", false}, Case{"a callback starts, a host stops", true}}) {
        Recorder recorder, probe;
        auto monitor = UsbMonitorInterface::Create();
        auto witness = UsbMonitorInterface::Create();  // keeps the thread running and tells when
        monitor->SetObserver(&recorder);
        witness->SetObserver(&probe);
        witness->Start();
        WaitForWindow();
        int deaf = 0, told = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            if (round % 2 == 0) {
                monitor->Stop();
            } else {
                monitor->Start();
            }
            SpinStart go;
            std::thread stopper([&] {
                go.ArriveAndWait();
                monitor->Stop();
            });
            const std::string trigger = "trigger" + std::to_string(round);
            if (c.start_in_callback) {
                std::atomic<bool> started{false};
                probe.hook = [&](const Event& e) {
                    if (!e.added || e.endpoint.unique_id() != UsbPath(trigger)) return;
                    go.ArriveAndWait();
                    monitor->Start();
                    started = true;
                };
                Plug(CameraDevice(trigger));
                Eventually([&] { return started.load(); }, "the start inside the callback");
            } else {
                go.ArriveAndWait();
                monitor->Start();
            }
            stopper.join();
            WaitUntilIdle();
            probe.hook = nullptr;
            if (c.start_in_callback) Unplug(UsbPath(trigger));

            const bool running = monitor->IsRunning();
            const std::string serial = "probe" + std::to_string(round);
            Sync(probe, serial);
            WaitUntilIdle();  // the monitor's handlers come after the witness's
            if (recorder.Count(false, UsbPath(serial)) != (running ? 1 : 0)) {
                ++(running ? deaf : told);
            }
        }
        EXPECT_EQ(deaf, 0) << c.name << ": rounds running but deaf";
        EXPECT_EQ(told, 0) << c.name << ": rounds stopped but still told";
        monitor->Stop();
        witness->Stop();
        DevNodeWorld::Get().Reset();
    }
}

// Runs its task when the thread that holds it ends, after the thread's body has returned.
struct AtThreadExit {
    std::function<void()> task;
    ~AtThreadExit() {
        if (task) task();
    }
};
thread_local AtThreadExit t_at_exit;

// A callback leaves a thread_local behind whose destructor, as the monitor thread exits, stops an
// idle monitor once someone joins the thread: the join must not hold the lock that a stop takes.
// The last monitor is stopped by the host, whose stop does not wait for that exit code, or by the
// callback; the thread is then joined by a start that comes after it has taken its close request.
TEST_F(UsbMonitorTest, ThreadExitCodeThatStopsAMonitorDoesNotDeadlockTheJoin) {
    struct Case {
        const char* name;
        bool stopped_by_host;  // else the callback stops the last monitor
    };
    for (const Case& c : {Case{"the host stops the last monitor", true},
                          Case{"the callback stops the last monitor", false}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto monitor = UsbMonitorInterface::Create();
        auto idle = UsbMonitorInterface::Create();
        auto next = UsbMonitorInterface::Create();
        std::latch exiting(1);
        std::atomic<bool> exit_code_done{false};
        recorder.hook = [&](const Event& e) {
            if (!e.added) return;
            t_at_exit.task = [&] {
                exiting.count_down();
                const pthread_t self = pthread_self();
                if (!Eventually([&] { return g_joined.load() == self; }, "a join of the ending thread"))
                    return;
                idle->Stop();
                exit_code_done = true;
            };
            if (!c.stopped_by_host) monitor->Stop();  // the thread ends once this returns
        };
        monitor->SetObserver(&recorder);
        monitor->Start();
        WaitForWindow();
        Plug(CameraDevice("exit"));
        recorder.WaitFor(true, UsbPath("exit"));

        if (c.stopped_by_host) {
            ReturnsOrEndTheTest(c.name, [&] { monitor->Stop(); });
            EXPECT_FALSE(exit_code_done) << "the host's stop waited for the thread's exit code";
        }
        exiting.wait();  // past its close request: a start now replaces the thread
        ReturnsOrEndTheTest(c.name, [&] { next->Start(); });
        EXPECT_TRUE(exit_code_done);
        next->Stop();
        WaitUntilEnded();
        DevNodeWorld::Get().Reset();
    }
}

// Host threads start, stop and drop monitors while devices come and go, and callbacks start and
// stop monitors of their own; the thread sanitizer watches, and at no point do two monitor threads
// run.
TEST_F(UsbMonitorTest, ConcurrentStartsStopsAndCallbacksKeepOneThread) {
    std::atomic<bool> running{true};
    std::atomic<int> most_threads{0};
    std::thread watcher([&] {
        while (running) {
            int live = SystemEventWindow::LiveThreads();
            int seen = most_threads.load();
            while (live > seen && !most_threads.compare_exchange_weak(seen, live)) {
            }
            std::this_thread::yield();
        }
    });

    auto inner = UsbMonitorInterface::Create();
    Recorder restarting;
    restarting.hook = [&](const Event& e) {
        if (e.added) {
            inner->Stop();
        } else {
            inner->Start();
        }
    };
    auto outer = UsbMonitorInterface::Create();
    outer->SetObserver(&restarting);
    outer->Start();
    WaitForWindow();

    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([t] {
            Recorder recorder;
            for (int i = 0; i < 40; ++i) {
                auto monitor = UsbMonitorInterface::Create();
                monitor->SetObserver(&recorder);
                monitor->Start();
                if (i % 3 == t % 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (i % 2 == 0) monitor->Stop();
            }  // the odd ones are dropped running
        });
    }
    for (int i = 0; i < 20; ++i) {
        const std::string serial = "churn" + std::to_string(i);
        Plug(CameraDevice(serial));
        Unplug(UsbPath(serial));
    }
    for (auto& host : hosts) host.join();
    restarting.WaitFor(false, UsbPath("churn19"));
    outer->Stop();
    inner->Stop();
    running = false;
    watcher.join();
    EXPECT_LE(most_threads.load(), 1);
}

}  // namespace
}  // namespace orvane
