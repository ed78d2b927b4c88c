/*
 * Keeps the handler list and, for each owner, a count of that owner's calls under way, so an owner
 * can take its handlers off and then wait until none is running. CallAll copies the list under the
 * list mutex. Under the owner's mutex it checks the entry's active flag, raises the count and
 * records the calling thread. It then runs the handler, lowers the count and wakes the waiters.
 * Remove and RemoveAll clear the active flag under that same owner mutex, and that is what keeps a
 * later call from starting.
 */
#include "orvane/src/windows/handler_list.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace orvane {
namespace {

// One counter is shared by every Calls object, so Waiting reports waiters across all owners
// together.
std::atomic<int> g_waiting{0};

// Counts a thread in WaitIdle for as long as it waits.
class WaitingThread {
  public:
    WaitingThread() { ++g_waiting; }
    ~WaitingThread() { --g_waiting; }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;
};

}  // namespace

void HandlerList::Calls::WaitIdle() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    // A call on the waiting thread itself counts as idle. That thread is inside the handler, and
    // the count drops only after the handler returns, so waiting on it would never end.
    const auto idle = [&] { return under_way_ == 0 || caller_ == self; };
    // Returning before WaitingThread is built keeps an immediate return out of the waiting count.
    if (idle()) return;
    const WaitingThread counted;
    idle_.wait(lock, idle);
}

int HandlerList::Calls::Waiting() { return g_waiting; }

void HandlerList::Deactivate(Entry& entry) {
    // Taking the owner's mutex makes this change exclusive with CallAll's check-and-increment.
    // Either the call has already counted itself, so WaitIdle sees it, or the call sees the entry
    // inactive and skips it.
    std::lock_guard<std::mutex> lock(entry.calls->mutex_);
    entry.active = false;
}

bool HandlerList::Add(uint64_t key, std::shared_ptr<Calls> calls, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->key == key) return false;
    }
    entries_.push_back(std::make_shared<Entry>(key, std::move(calls), std::move(handler)));
    return true;
}

bool HandlerList::Remove(uint64_t key) {
    std::shared_ptr<Entry> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const std::shared_ptr<Entry>& entry) { return entry->key == key; });
        if (it == entries_.end()) return false;
        removed = std::move(*it);
        entries_.erase(it);
    }
    // Deactivation happens after the list mutex is released, so the list mutex and an owner's
    // mutex are never held together here.
    Deactivate(*removed);
    return true;
}

void HandlerList::RemoveAll() {
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed.swap(entries_);
    }
    for (const auto& entry : removed) Deactivate(*entry);
}

bool HandlerList::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
}

void HandlerList::CallAll(const std::string& path, const GUID& interface_class) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The copy holds each Entry, and through it its Calls, alive even when the entry is
        // removed while the loop runs.
        snapshot = entries_;
    }
    for (const auto& entry : snapshot) {
        Calls& calls = *entry->calls;
        {
            std::lock_guard<std::mutex> lock(calls.mutex_);
            if (!entry->active) continue;
            ++calls.under_way_;
            calls.caller_ = std::this_thread::get_id();
        }
        // The handler runs with no lock held, so it may call Add, Remove or WaitIdle without
        // deadlocking on these mutexes.
        entry->handler(path, interface_class);
        {
            std::lock_guard<std::mutex> lock(calls.mutex_);
            --calls.under_way_;
        }
        // The owner may be gone by now; its Calls is kept alive by the snapshot.
        calls.idle_.notify_all();
    }
}

}  // namespace orvane
