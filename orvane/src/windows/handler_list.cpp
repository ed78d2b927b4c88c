#include "orvane/src/windows/handler_list.h"

#include <algorithm>
#include <utility>

namespace orvane {

void HandlerList::Deactivate(Entry& entry) {
    std::lock_guard<std::mutex> lock(entry.mutex_);
    entry.active_ = false;
}

bool HandlerList::Add(uint64_t key, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->key() == key) return false;
    }
    entries_.push_back(std::make_shared<Entry>(key, std::move(handler)));
    return true;
}

std::shared_ptr<HandlerList::Entry> HandlerList::Remove(uint64_t key) {
    std::shared_ptr<Entry> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const std::shared_ptr<Entry>& entry) { return entry->key() == key; });
        if (it == entries_.end()) return nullptr;
        removed = std::move(*it);
        entries_.erase(it);
    }
    Deactivate(*removed);
    return removed;
}

std::vector<std::shared_ptr<HandlerList::Entry>> HandlerList::RemoveAll() {
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed.swap(entries_);
    }
    for (const auto& entry : removed) Deactivate(*entry);
    return removed;
}

bool HandlerList::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
}

void HandlerList::CallAll(const std::string& path, const GUID& interface_class) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot = entries_;
    }
    for (const auto& entry : snapshot) {
        {
            std::lock_guard<std::mutex> lock(entry->mutex_);
            if (!entry->active_) continue;
            ++entry->calls_;
            entry->caller_ = std::this_thread::get_id();
        }
        entry->handler_(path, interface_class);
        {
            std::lock_guard<std::mutex> lock(entry->mutex_);
            --entry->calls_;
        }
        entry->idle_.notify_all();
    }
}

void HandlerList::WaitIdle(const std::shared_ptr<Entry>& entry) {
    if (entry == nullptr) return;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(entry->mutex_);
    entry->idle_.wait(lock, [&] { return entry->calls_ == 0 || entry->caller_ == self; });
}

}  // namespace orvane
