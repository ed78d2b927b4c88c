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

class Worker;

// The worker whose thread this is, if any.
thread_local const Worker* t_current_worker = nullptr;

class Worker {
  public:
    // `gone` is set once the worker has been destroyed; it must be constant initialised, so that
    // it can still be read after that.
    explicit Worker(std::atomic<bool>& gone) : gone_(gone) {}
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
        gone_ = true;
    }

    bool IsCurrent() const { return t_current_worker == this; }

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
        t_current_worker = this;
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

    std::atomic<bool>& gone_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

std::atomic<bool> g_lifecycle_gone{false};
std::atomic<bool> g_stop_gone{false};

// Built when the library loads, so that they are destroyed after the host's own static objects:
// a capture handle that a host keeps in one still finds the threads when it goes. The stop
// thread is declared last so that it goes first: its tasks hand their objects on to the
// lifecycle thread.
Worker g_lifecycle(g_lifecycle_gone);
Worker g_stop(g_stop_gone);

void PostTo(Worker& worker, const std::atomic<bool>& gone, std::function<void()> task) {
    if (gone || !worker.Enqueue(task)) task();
}

void RunOn(Worker& worker, const std::atomic<bool>& gone, const std::function<void()>& task) {
    if (gone || worker.IsCurrent()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    const bool queued = worker.Enqueue([&] {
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

}  // namespace

bool CaptureLifecycleThread::IsCurrent() { return g_lifecycle.IsCurrent(); }

void CaptureLifecycleThread::Post(std::function<void()> task) {
    PostTo(g_lifecycle, g_lifecycle_gone, std::move(task));
}

void CaptureLifecycleThread::Run(const std::function<void()>& task) {
    RunOn(g_lifecycle, g_lifecycle_gone, task);
}

void CaptureLifecycleThread::PostTeardown(std::function<void()> stop, std::function<void()> destroy) {
    PostTo(g_stop, g_stop_gone, [stop = std::move(stop), destroy = std::move(destroy)] {
        stop();
        Post(destroy);
    });
}

void CaptureLifecycleThread::Drain() {
    // The stop thread's tasks hand on to the lifecycle thread, so it goes first.
    RunOn(g_stop, g_stop_gone, [] {});
    Run([] {});
}

}  // namespace orvane
