// The final form of the library's own COM classes: T with an atomic reference count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "orvane/platform/dshow/dshow.h"

namespace orvane {

// The count starts at 0; whoever creates the object takes the first reference. AddRef and
// Release answer 1 while references remain and Release 0 once the object is gone, never the
// count itself, so that no caller comes to rely on it.
//
// Objects are created with new (std::nothrow) and live in task memory, so a lack of memory
// reaches them as it reaches the rest of COM: creation then yields null.
template <class T>
class ComObject final : public T {
  public:
    template <class... Args>
    explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {}

    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
        return CoTaskMemAlloc(size);
    }
    static void operator delete(void* p) noexcept { CoTaskMemFree(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { CoTaskMemFree(p); }

    ULONG STDMETHODCALLTYPE AddRef() override {
        ref_count.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }

    ULONG STDMETHODCALLTYPE Release() override {
        // acq_rel: whatever other threads did with the object happens before its deletion.
        if (ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
            return 0;
        }
        return 1;
    }

  private:
    std::atomic<int32_t> ref_count{0};
};

}  // namespace orvane
