// A list of device-event handlers that the monitor thread calls in the order they were added.
//
// The thread calls from a copy of the list taken under the mutex, so a handler may add or remove
// handlers (its own included) without blocking itself. A removed handler is not called again.
// Each handler belongs to an owner's Calls, which counts the owner's calls under way whether or not
// its handlers are listed at that moment: an owner that took its handlers off from inside one of
// their calls, and perhaps listed them again, still has that call under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/win/win_types.h"

namespace orvane {

class HandlerList {
  public:
    using Handler = std::function<void(const std::string& path, const GUID& interface_class)>;

    // The calls under way of one owner's handlers, in any list.
    class Calls {
      public:
        // Returns once no call is under way, except a call on this very thread (a handler that
        // removes itself, or is removed from inside its own call): it cannot wait for itself, and
        // nothing of the owner runs after that call returns. Pair it with taking the handlers off
        // first, or a later call may start.
        void WaitIdle();

        // For tests: the threads now waiting in WaitIdle for a call to end.
        static int Waiting();

      private:
        friend class HandlerList;
        std::mutex mutex_;
        std::condition_variable idle_;
        int under_way_ = 0;
        std::thread::id caller_;  // of the call under way (one thread calls, one call at a time)
    };

    // Appends the handler unless one with this key is listed; true when it was added.
    bool Add(uint64_t key, std::shared_ptr<Calls> calls, Handler handler);
    // Takes the handler off the list; no call of it starts afterwards. False when none was listed.
    // Does not wait: its owner's Calls does.
    bool Remove(uint64_t key);
    // Takes every handler off the list, as Remove does.
    void RemoveAll();
    bool empty() const;

    // Calls each listed handler that is still listed when its turn comes.
    void CallAll(const std::string& path, const GUID& interface_class);

  private:
    struct Entry {
        Entry(uint64_t key, std::shared_ptr<Calls> calls, Handler handler)
            : key(key), calls(std::move(calls)), handler(std::move(handler)) {}
        const uint64_t key;
        const std::shared_ptr<Calls> calls;
        const Handler handler;
        bool active = true;  // guarded by calls->mutex_
    };

    static void Deactivate(Entry& entry);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace orvane
