// The library's own threads on which capture objects are built and torn down.
//
// A capture object initialises COM for the multithreaded apartment while it lives and ends
// that initialisation when it goes. Building it and taking it apart on the one lifecycle thread
// leaves every host thread's COM state as the host set it, whichever threads create and drop
// the object.
//
// A teardown first stops the object's stream, which waits for its streaming thread to leave;
// that thread may be inside the host's sink, opening another camera. So no task on the
// lifecycle thread waits for a streaming thread: a stream is stopped before its object is
// handed to the lifecycle thread, on the dropping host thread or, when the drop must not wait
// (inside a sink call), on the library's stop thread, which no build and no sink call waits
// for.
//
// Both threads start with their first task and finish every task handed to them, also one handed
// over while they end, before the library is unloaded or the process exits. A teardown that no
// thread can take (the process exits and they have ended, or the stop thread cannot be started)
// is not run at all: its object is left to the end of the process. So is one handed over from
// inside a sink call on the very thread that ends them (the process exits inside that call): it
// waits for that call to return, which never happens.
#pragma once

#include <cstdint>
#include <functional>

namespace orvane {

class CaptureLifecycleThread {
  public:
    // Runs `task` on the lifecycle thread and returns once it has run; on the thread itself, or
    // when the thread cannot take it, it runs at once on the calling thread. The task must not
    // wait for a streaming thread.
    static void Run(const std::function<void()>& task);
    // Queues `task` on the lifecycle thread and returns at once; when the thread cannot take it,
    // it runs at once on the calling thread.
    static void Post(std::function<void()> task);
    // True on the lifecycle thread.
    static bool IsCurrent();

    // Queues a teardown and returns at once: `stop` runs on the stop thread (it may wait for a
    // streaming thread), then `destroy` on the lifecycle thread. False when the stop thread cannot
    // take it; then nothing runs.
    // With `hold`, the teardown waits at its place in the queue, and the teardowns behind it with
    // it, until the calling thread lets it go (LetGo with the value written to *hold), once its
    // sink call has returned. When the library's threads end on that thread first (the process
    // exits inside the call), it never runs: its object is left to the end of the process.
    static bool PostTeardown(std::function<void()> stop, std::function<void()> destroy,
                             uint64_t* hold = nullptr);
    static void LetGo(uint64_t hold);

    // Returns once every task handed to either thread before the call has run. Not from inside a
    // sink call: the stop thread may be waiting for that thread.
    static void Drain();

    // For tests: while set, the stop thread cannot be started, as when the system has no thread
    // to give.
    static void SetStopThreadStartFailsForTesting(bool fails);

    CaptureLifecycleThread() = delete;
};

}  // namespace orvane
