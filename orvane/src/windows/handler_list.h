// A list of device-event handlers that the monitor thread calls in the order they were added.
//
// The thread calls from a copy of the list taken under the mutex, so a handler may add or remove
// handlers (its own included) without blocking itself. A removed handler is not called again;
// removal can wait until a call of it that is under way on another thread has returned.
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

    // One listed handler with its call state.
    class Entry {
      public:
        Entry(uint64_t key, Handler handler) : key_(key), handler_(std::move(handler)) {}
        uint64_t key() const { return key_; }

      private:
        friend class HandlerList;
        const uint64_t key_;
        const Handler handler_;
        std::mutex mutex_;
        std::condition_variable idle_;
        bool active_ = true;
        int calls_ = 0;
        std::thread::id caller_;  // of the call under way (one thread calls, one call at a time)
    };

    // Appends the handler unless one with this key is listed; true when it was added.
    bool Add(uint64_t key, Handler handler);
    // Takes the handler off the list; no call of it starts afterwards. Null when none was listed.
    // Does not wait: pass the result to WaitIdle for that.
    std::shared_ptr<Entry> Remove(uint64_t key);
    // Takes every handler off the list, as Remove does.
    std::vector<std::shared_ptr<Entry>> RemoveAll();
    bool empty() const;

    // Calls each listed handler that is still listed when its turn comes.
    void CallAll(const std::string& path, const GUID& interface_class);

    // Returns once no call of the removed entry is under way, except a call on this very thread
    // (a handler that removes itself, or is removed from inside its own call): it cannot wait for
    // itself, and nothing of the entry runs after that call returns.
    static void WaitIdle(const std::shared_ptr<Entry>& entry);

  private:
    static void Deactivate(Entry& entry);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace orvane
