// The process's one hidden window for device broadcasts, and the monitor thread that owns it.
//
// Started monitors list an arrival and a removal handler here. While any are listed, one monitor
// thread runs a hidden top-level window registered for the device interfaces of every class and
// calls the handlers for each arrival and removal, one at a time, in the order the handlers were
// added. When the last handlers go, the window is closed and the thread ends once it has returned
// from the callback it may be in, of any monitor; a later start makes a new thread with a new
// window class and window. No stop waits for that end, so the ended thread is joined by the next
// start or by the destructor.
//
// One monitor thread at a time: the thread asked to end goes on until it handles its WM_CLOSE.
// A start that comes before then, from any thread (also from inside a callback of that thread),
// cancels the request and keeps the thread and its window. Once the thread has taken the request
// it calls no handler, and its body takes none of our locks, so a start after that waits (briefly,
// under the start/stop lock) for the body to return before it makes the next thread. The thread
// is joined only outside that lock: its exit code (the destructor of a host's thread_local made in
// a callback) may start or stop monitors itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/win/device_notification.h"
#include "orvane/platform/win/window.h"
#include "orvane/src/windows/handler_list.h"

namespace orvane {

class SystemEventWindow {
  public:
    using Handler = HandlerList::Handler;

    // Made on first use; null once destroyed (the library is being unloaded or the process exits).
    static SystemEventWindow* Get();

    // Sets the monitor's `running` flag, lists its handlers (unless they are listed) and starts
    // the monitor thread unless it runs. The flag and the lists change under one lock, so starts
    // and stops of a monitor from several threads leave the flag saying whether it is listed. A
    // thread that cannot be created throws std::system_error; the handlers stay listed and the
    // next start tries again.
    void AddHandlers(uint64_t key, std::atomic<bool>& running,
                     const std::shared_ptr<HandlerList::Calls>& calls, Handler arrival, Handler removal);
    // Clears the flag, takes the handlers off, and asks the monitor thread to end when no handlers
    // remain. Returns once no call of this monitor is under way (also one that began before an
    // earlier stop), except a call on the calling thread: inside a callback it does not wait. It
    // waits for nothing else, neither another monitor's call nor the thread's end (which comes
    // after the callback it runs, unless a start keeps the thread).
    void RemoveHandlers(uint64_t key, std::atomic<bool>& running, HandlerList::Calls& calls);

    // Waits that long in platform time. False when the window is torn down meanwhile (unload,
    // exit): the caller then gives up at once instead of holding up the teardown.
    static bool Pause(std::chrono::milliseconds time);

    // Monitor threads that have started and not yet finished.
    static int LiveThreads();

    SystemEventWindow(const SystemEventWindow&) = delete;
    SystemEventWindow& operator=(const SystemEventWindow&) = delete;
    ~SystemEventWindow();

  private:
    // One life of the monitor thread.
    struct Run {
        explicit Run(SystemEventWindow* owner) : owner(owner) {}
        SystemEventWindow* const owner;
        std::mutex mutex;
        std::condition_variable changed;  // ended set
        // The rest guarded by mutex, but for notification (the thread's own).
        bool end_requested = false;
        bool ending = false;  // the thread has taken the request: no handler runs on it any more
        bool ended = false;   // its body has returned
        HWND hwnd = nullptr;
        HDEVNOTIFY notification = nullptr;
    };

    SystemEventWindow() = default;

    // Threads whose body has returned, joined once the start/stop lock is let go.
    class Joiner {
      public:
        Joiner() = default;
        ~Joiner();
        Joiner(const Joiner&) = delete;
        Joiner& operator=(const Joiner&) = delete;
        void Add(std::thread thread) { threads_.push_back(std::move(thread)); }

      private:
        std::vector<std::thread> threads_;
    };

    // Hands an ended thread that it replaces to `ended`.
    void StartLocked(Joiner& ended);
    // Asks the thread to end.
    void StopLocked();
    static void ThreadBody(const std::shared_ptr<Run>& run);
    static void RunWindow(Run& run);
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void OnDeviceChange(WPARAM event, LPARAM data);

    static thread_local Run* current_run_;

    HandlerList on_device_arrival_;
    HandlerList on_device_removal_;

    std::mutex lifecycle_mutex_;  // around starting and stopping the thread
    std::atomic<bool> started_{false};
    // The monitor thread, running or ending, until it is joined; both guarded by lifecycle_mutex_.
    std::thread thread_;
    std::shared_ptr<Run> run_;
    bool closed_ = false;  // guarded by lifecycle_mutex_: torn down, nothing starts any more

    std::mutex pause_mutex_;
    std::condition_variable closing_signal_;
    bool closing_ = false;  // guarded by pause_mutex_
};

}  // namespace orvane
