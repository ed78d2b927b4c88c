// The library's own thread on which capture objects are built and torn down.
//
// A capture object initialises COM for the multithreaded apartment while it lives and ends
// that initialisation when it goes. Doing both on this one thread leaves every host thread's
// COM state as the host set it, whichever threads create and drop the object; and a capture
// object whose last handle goes inside its own sink call is torn down here, away from the
// streaming thread that its teardown has to wait for. The thread starts with the first task,
// and finishes every task handed to it before the library is unloaded or the process exits.
#pragma once

#include <functional>

namespace orvane {

class CaptureLifecycleThread {
  public:
    // Runs `task` on the thread and returns once it has run; on the thread itself it runs at once.
    static void Run(const std::function<void()>& task);
    // Queues `task` and returns at once.
    static void Post(std::function<void()> task);
    // True on the thread itself.
    static bool IsCurrent();

    CaptureLifecycleThread() = delete;
};

}  // namespace orvane
