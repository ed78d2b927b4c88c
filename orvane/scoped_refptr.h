// Intrusive reference counting for objects shared between the library and its host.
#pragma once

#include <cstddef>
#include <utility>

#include "orvane/export.h"

namespace base {

class ORVANE_EXPORT Referenceable {
  public:
    virtual void AddRef() = 0;
    // 0 when that was the last reference and the object is gone, 1 otherwise.
    virtual int Release() = 0;
    virtual ~Referenceable();
};

// Holds one reference to a T (anything with AddRef/Release), or nothing.
template <class T>
class scoped_refptr {
  public:
    using element_type = T;

    scoped_refptr() noexcept = default;
    scoped_refptr(std::nullptr_t) noexcept {}
    scoped_refptr(T* p) : ptr_(p) {
        if (ptr_) ptr_->AddRef();
    }
    scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.ptr_) {}
    template <class U>
    scoped_refptr(const scoped_refptr<U>& other) : scoped_refptr(other.get()) {}
    scoped_refptr(scoped_refptr&& other) noexcept : ptr_(other.release()) {}
    template <class U>
    scoped_refptr(scoped_refptr<U>&& other) noexcept : ptr_(other.release()) {}

    ~scoped_refptr() {
        if (ptr_) ptr_->Release();
    }

    scoped_refptr& operator=(T* p) {
        // Reference the new object first, so assigning the held object to itself is harmless.
        if (p) p->AddRef();
        T* old = ptr_;
        ptr_ = p;
        if (old) old->Release();
        return *this;
    }
    scoped_refptr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    scoped_refptr& operator=(const scoped_refptr& other) { return *this = other.ptr_; }
    template <class U>
    scoped_refptr& operator=(const scoped_refptr<U>& other) {
        return *this = other.get();
    }
    scoped_refptr& operator=(scoped_refptr&& other) noexcept {
        scoped_refptr(std::move(other)).swap(*this);
        return *this;
    }
    template <class U>
    scoped_refptr& operator=(scoped_refptr<U>&& other) noexcept {
        scoped_refptr(std::move(other)).swap(*this);
        return *this;
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives up the reference without releasing it; the caller now owns it.
    T* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() {
        if (T* old = release()) old->Release();
    }
    void swap(scoped_refptr& other) noexcept { std::swap(ptr_, other.ptr_); }

    template <class U>
    bool operator==(const scoped_refptr<U>& other) const noexcept {
        return ptr_ == other.get();
    }
    bool operator==(std::nullptr_t) const noexcept { return ptr_ == nullptr; }

  private:
    T* ptr_ = nullptr;
};

}  // namespace base
