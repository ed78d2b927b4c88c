#include "orvane/src/capture_lifecycle_thread.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane {
namespace {

class Worker;

// The worker whose thread this is, if any.
thread_local const Worker* t_current_worker = nullptr;

// One library thread with its queue. Once it has ended it takes nothing more. It is never
// destroyed, so that a thread that hands it a task during process exit, after the library's
// teardown, still finds it and is refused.
class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool IsCurrent() const { return t_current_worker == this; }

    // Takes `task` (moved from) and returns true, or leaves it and returns false when the thread
    // has ended or cannot be started. While the thread ends it still takes tasks: it runs them
    // before it goes.
    bool Enqueue(std::function<void()>& task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        if (!started_) {
            // An end that found no thread joins none that starts afterwards.
            if (ending_ || start_fails) return false;
            try {
                thread_ = std::thread(&Worker::Loop, this);
            } catch (const std::system_error&) {
                return false;
            }
            started_ = true;
        }
        queue_.push_back(std::move(task));
        wake_.notify_all();
        return true;
    }

    // Returns once every task handed over, also while it ends, has run and the thread is gone.
    void End() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
            if (!started_) ended_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }

    std::atomic<bool> start_fails{false};

  private:
    void Loop() {
        t_current_worker = this;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) {
                ended_ = true;  // ending, and everything has run
                return;
            }
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // A list holds no memory while empty: none is left behind when the library is unloaded.
    std::list<std::function<void()>> queue_;
    bool started_ = false;
    bool ending_ = false;
    bool ended_ = false;
    std::thread thread_;
};

alignas(Worker) unsigned char g_lifecycle_storage[sizeof(Worker)];
alignas(Worker) unsigned char g_stop_storage[sizeof(Worker)];
Worker& g_lifecycle = *new (g_lifecycle_storage) Worker();
Worker& g_stop = *new (g_stop_storage) Worker();

// Made when the library loads, so that it goes after the host's own static objects: a capture
// handle that a host keeps in one still finds the threads when it goes. The stop thread ends
// first: its tasks hand their objects on to the lifecycle thread.
struct ThreadsEnd {
    ~ThreadsEnd() {
        g_stop.End();
        g_lifecycle.End();
    }
} g_threads_end;

void RunOn(Worker& worker, const std::function<void()>& task) {
    if (worker.IsCurrent()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::function<void()> queued = [&] {
        task();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        done_signal.notify_all();
    };
    if (!worker.Enqueue(queued)) {
        task();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    done_signal.wait(lock, [&] { return done; });
}

}  // namespace

bool CaptureLifecycleThread::IsCurrent() { return g_lifecycle.IsCurrent(); }

void CaptureLifecycleThread::Post(std::function<void()> task) {
    if (!g_lifecycle.Enqueue(task)) task();
}

void CaptureLifecycleThread::Run(const std::function<void()>& task) { RunOn(g_lifecycle, task); }

bool CaptureLifecycleThread::PostTeardown(std::function<void()> stop, std::function<void()> destroy) {
    std::function<void()> teardown = [stop = std::move(stop), destroy = std::move(destroy)] {
        stop();
        Post(destroy);
    };
    return g_stop.Enqueue(teardown);
}

void CaptureLifecycleThread::SetStopThreadStartFailsForTesting(bool fails) { g_stop.start_fails = fails; }

void CaptureLifecycleThread::Drain() {
    // The stop thread's tasks hand on to the lifecycle thread, so it goes first.
    RunOn(g_stop, [] {});
    Run([] {});
}

}  // namespace orvane
