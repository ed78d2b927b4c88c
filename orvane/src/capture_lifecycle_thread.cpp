#include "orvane/src/capture_lifecycle_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    // before it goes. With `hold`, the task waits at its place in the queue, and those behind it
    // with it, until the calling thread lets it go with LetGo(*hold).
    bool Enqueue(std::function<void()>& task, uint64_t* hold = nullptr) {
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
        Entry entry{std::move(task), 0, {}};
        if (hold != nullptr) {
            entry.hold = *hold = ++last_hold_;
            entry.holder = std::this_thread::get_id();
        }
        queue_.push_back(std::move(entry));
        wake_.notify_all();
        return true;
    }

    void LetGo(uint64_t hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& entry : queue_) {
            if (entry.hold == hold) entry.hold = 0;
        }
        wake_.notify_all();
    }

    // Returns once every task handed over, also while it ends, has run and the thread is gone. A
    // task held by the calling thread cannot be let go meanwhile: it is passed over and never runs.
    void End() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
            ender_ = std::this_thread::get_id();
            if (!started_) ended_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }

    std::atomic<bool> start_fails{false};

  private:
    struct Entry {
        std::function<void()> task;
        uint64_t hold;  // 0 once let go
        std::thread::id holder;
    };

    void Loop() {
        t_current_worker = this;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (ending_) {
                    ended_ = true;  // ending, and everything has run
                    return;
                }
                wake_.wait(lock);
                continue;
            }
            Entry& next = queue_.front();
            if (next.hold != 0) {
                if (ending_ && next.holder == ender_) {
                    // Held by the sink call of the thread that ends us, which cannot return while
                    // that thread waits here (the process exits inside it): kept, never run.
                    passed_over_.splice(passed_over_.end(), queue_, queue_.begin());
                } else {
                    wake_.wait(lock);
                }
                continue;
            }
            std::function<void()> task = std::move(next.task);
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // A list holds no memory while empty: none is left behind when the library is unloaded.
    std::list<Entry> queue_;
    // Held tasks passed over at the end: what they tear down stays reachable, left on purpose.
    std::list<Entry> passed_over_;
    uint64_t last_hold_ = 0;
    bool started_ = false;
    bool ending_ = false;
    bool ended_ = false;
    std::thread::id ender_;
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

bool CaptureLifecycleThread::PostTeardown(std::function<void()> stop, std::function<void()> destroy,
                                          uint64_t* hold) {
    std::function<void()> teardown = [stop = std::move(stop), destroy = std::move(destroy)] {
        stop();
        Post(destroy);
    };
    return g_stop.Enqueue(teardown, hold);
}

void CaptureLifecycleThread::LetGo(uint64_t hold) { g_stop.LetGo(hold); }

void CaptureLifecycleThread::SetStopThreadStartFailsForTesting(bool fails) { g_stop.start_fails = fails; }

void CaptureLifecycleThread::Drain() {
    // The stop thread's tasks hand on to the lifecycle thread, so it goes first.
    RunOn(g_stop, [] {});
    Run([] {});
}

}  // namespace orvane
