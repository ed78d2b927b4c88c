/*
 * Provides a wrapping millisecond clock, a stoppable worker thread, and a progress printer built
 * on that thread. BaseThread guards its stop and running flags with one mutex. Start creates the
 * thread, ThreadMain calls Run until a stop request or a false return, and Stop wakes any sleep
 * and waits for the end signal before joining. ProgressAutoUpdater's idle steps and Reports both
 * print under its own mutex, so its lines never interleave.
 */
#include "src/update/progress.h"

#include <chrono>
#include <system_error>

#include "platform/clock.h"

uint32_t GetLocalTimeMs() {
    const platform::SystemTime st = platform::GetLocalTime();
    const int64_t seconds = platform::MakeLocalTime(st);
    // Seconds times 1000 plus milliseconds, truncated to 32 bits. The value wraps about every 49.7
    // days, and an int32 difference stays right for spans under about 24.8 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1000ULL + st.wMilliseconds);
}

BaseThread::BaseThread() = default;

BaseThread::~BaseThread() {
    // The owner stops the thread first; joining here only reaps one that has ended.
    JoinFinished();
}

void BaseThread::JoinFinished() {
    // The join is skipped when called from the worker itself, since a thread cannot join itself.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

int BaseThread::Start() {
    {
        std::unique_lock lock(mMutex);
        if (mRunning) return -1;
        // A thread that ended by itself is still to be reaped; it no longer takes the lock.
        JoinFinished();
        mStopRequested = false;
        mStarted = false;
        try {
            mThread = std::thread(&BaseThread::ThreadMain, this);
        } catch (const std::system_error&) {
            return -2;
        }
        // Set under the lock that the worker needs to clear it, so a worker that ends at once
        // cannot clear the flag before it is set.
        mRunning = true;
        mName = "AutoProgress";
    }
    // Waits outside the lock for up to 100 × 10 ms = 1 s for the worker to begin, and returns 0
    // even if it has not.
    for (int i = 0; i < 100 && !mStarted; ++i) platform::Sleep(10);
    return 0;
}

void BaseThread::ThreadMain(BaseThread* self) {
    self->mStarted = true;
    for (;;) {
        {
            std::lock_guard lock(self->mMutex);
            if (self->mStopRequested) break;
        }
        // Run is called without the lock, so it can sleep in SleepUnlessStopped or take its own
        // locks.
        if (!self->Run()) break;
    }
    std::lock_guard lock(self->mMutex);
    self->mRunning = false;
    self->mEndEvent.notify_all();
}

void BaseThread::RequestStop() {
    std::lock_guard lock(mMutex);
    mStopRequested = true;
    mWakeEvent.notify_all();
}

void BaseThread::Stop() {
    {
        std::unique_lock lock(mMutex);
        mStopRequested = true;
        mWakeEvent.notify_all();
        mEndEvent.wait(lock, [this] { return !mRunning; });
    }
    JoinFinished();
}

bool BaseThread::IsRunning() {
    std::lock_guard lock(mMutex);
    return mRunning;
}

bool BaseThread::SleepUnlessStopped(int ms) {
    std::unique_lock lock(mMutex);
    // With ms at 0 or less there is no wait, only the stop check.
    if (ms > 0) mWakeEvent.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mStopRequested; });
    return !mStopRequested;
}

ProgressAutoUpdater::ProgressAutoUpdater(int intervalMs, int pollMs, Clock clock)
    : mIntervalMs(intervalMs), mPollMs(pollMs), mClock(std::move(clock)) {
    mLastChangeMs = mClock();
}

// Stops a thread still running, so that no step runs on a dying object.
ProgressAutoUpdater::~ProgressAutoUpdater() { Stop(); }

void ProgressAutoUpdater::SetOutput(FILE* out) {
    std::lock_guard lock(mMutex);
    mOut = out;
}

void ProgressAutoUpdater::PrintLocked(int percent) {
    FILE* out = mOut != nullptr ? mOut : stdout;
    std::fprintf(out, "Progress=%d%%\n", percent);
    std::fflush(out);
}

bool ProgressAutoUpdater::Run() {
    const uint32_t now = mClock();
    {
        std::lock_guard lock(mMutex);
        // The int32 cast keeps the test right across the clock's wrap. Since mPercent starts at
        // -1, the first idle step prints 0; with intervalMs 1000, a quiet 1.1 s moves 40 to 41.
        if (static_cast<int32_t>(now - mLastChangeMs) > mIntervalMs) {
            mLastChangeMs = mClock();
            if (mPercent < 99) {
                ++mPercent;
                PrintLocked(mPercent);
            }
        }
    }
    SleepUnlessStopped(mPollMs);
    // Always true, so only a stop request ends this thread.
    return true;
}

void ProgressAutoUpdater::Report(int p, int* lastPrinted) {
    std::lock_guard lock(mMutex);
    mLastChangeMs = mClock();
    // The percentage never goes down: a report of 30 after 35 leaves 35. Reports, unlike idle
    // steps, may go past 99.
    if (mPercent < p) mPercent = p;
    if (*lastPrinted != mPercent) {
        *lastPrinted = mPercent;
        PrintLocked(mPercent);
    }
}

int ProgressAutoUpdater::Percent() {
    std::lock_guard lock(mMutex);
    return mPercent;
}
