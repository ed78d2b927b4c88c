// Progress lines and the worker thread that keeps them moving while the device is busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Local wall-clock time in milliseconds, 32 bits (wrapping); only differences are meaningful.
uint32_t GetLocalTimeMs();

// A worker thread that calls Run over and over until asked to stop or Run returns false.
class BaseThread {
  public:
    BaseThread();
    virtual ~BaseThread();
    BaseThread(const BaseThread&) = delete;
    BaseThread& operator=(const BaseThread&) = delete;

    // 0 started; -1 a thread is already running; -2 no thread could be created.
    int Start();
    // Asks the thread to end after its current step; does not wait.
    virtual void RequestStop();
    // Asks the thread to end and waits until it has. Returns at once when none runs.
    virtual void Stop();
    // One step of work; false ends the thread.
    virtual bool Run() = 0;

    bool IsRunning();
    const std::string& Name() const { return mName; }

  protected:
    // Sleeps up to ms, waking early when a stop is requested; false when one was.
    bool SleepUnlessStopped(int ms);

  private:
    static void ThreadMain(BaseThread* self);
    void JoinFinished();

    std::atomic<bool> mStarted{false};
    std::string mName;
    std::thread mThread;
    bool mStopRequested = false;
    bool mRunning = false;
    std::mutex mMutex;
    std::condition_variable mEndEvent;   // signalled when the thread finishes
    std::condition_variable mWakeEvent;  // wakes a sleeping step on a stop request
};

// Advances the shown percentage by one whenever nothing changed it for intervalMs,
// never past 99. Reports (ReportProgress of the update API) go through Lock/Report.
class ProgressAutoUpdater : public BaseThread {
  public:
    using Clock = std::function<uint32_t()>;

    // intervalMs: idle step. pollMs: how often a step is tested. clock: the millisecond clock.
    explicit ProgressAutoUpdater(int intervalMs, int pollMs = 100, Clock clock = GetLocalTimeMs);
    ~ProgressAutoUpdater() override;

    bool Run() override;

    // Where progress lines go; stdout unless set. Lines are flushed at once.
    void SetOutput(FILE* out);

    // Shows at least p: restarts the idle step, raises the percentage, and prints it when
    // it differs from *lastPrinted (which it then updates). All under the progress mutex.
    void Report(int p, int* lastPrinted);

    int Percent();
    int IntervalMs() const { return mIntervalMs; }

  private:
    void PrintLocked(int percent);

    int mPercent = -1;
    int mIntervalMs;
    int mPollMs;
    uint32_t mLastChangeMs;
    Clock mClock;
    FILE* mOut = nullptr;
    std::mutex mMutex;
};
