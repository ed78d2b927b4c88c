#include "orvane/src/capture_lifecycle_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane {
namespace {

thread_local bool t_on_lifecycle_thread = false;

// Set once the worker below has been destroyed (library unload, process exit); constant
// initialised, so it can be read after that.
std::atomic<bool> g_worker_gone{false};

class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Drains the queue and joins: nothing handed over is left undone.
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        g_worker_gone = true;
    }

    // False when no thread can be started; the caller then runs the task itself.
    bool Enqueue(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&Worker::Loop, this);
            } catch (const std::system_error&) {
                return false;
            }
        }
        queue_.push_back(std::move(task));
        wake_.notify_all();
        return true;
    }

  private:
    void Loop() {
        t_on_lifecycle_thread = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything has run
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Built when the library loads, so that it is destroyed after the host's own static objects:
// a capture handle that a host keeps in one still finds the thread when it goes.
Worker g_worker;

}  // namespace

bool CaptureLifecycleThread::IsCurrent() { return t_on_lifecycle_thread; }

void CaptureLifecycleThread::Post(std::function<void()> task) {
    if (g_worker_gone || !g_worker.Enqueue(task)) task();
}

void CaptureLifecycleThread::Run(const std::function<void()>& task) {
    if (IsCurrent() || g_worker_gone) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    const bool queued = g_worker.Enqueue([&] {
        task();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        done_signal.notify_all();
    });
    if (!queued) {
        task();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    done_signal.wait(lock, [&] { return done; });
}

}  // namespace orvane
