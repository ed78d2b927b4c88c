/*
 * Allocates aligned blocks over malloc, with a failure plan that tests can arm, and builds
 * reference-counted I420 frame buffers over them. Create works out the block size in 64 bits,
 * allocates it at kBufferAlignment and passes the pointer to a RefCountedI420FrameBuffer, whose
 * destructor frees it through FreeAligned. The U and V planes are found as offsets from the Y
 * plane, so one pointer describes all three. Release deletes the object when the count falls from
 * 1.
 */
#include "orvane/src/i420_frame_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "orvane/platform/win/failure_schedule.h"

namespace orvane {

namespace {

platform::FailureSchedule& Failures() {
    static platform::FailureSchedule failures;
    return failures;
}

}  // namespace

void FailAlignedAllocations(int nth, int count) { Failures().Arm(nth, count); }

void ClearAlignedAllocationFailures() { Failures().Clear(); }

void* AllocateAligned(size_t size, size_t alignment) {
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    // Keeps size + alignment + 7 from wrapping around to a small malloc request.
    if (size > std::numeric_limits<size_t>::max() - alignment - 7) return nullptr;
    // Checked after the argument checks, so that a refused call does not use up a planned failure.
    if (Failures().Fail()) return nullptr;
    void* start = std::malloc(size + alignment + 7);
    if (!start) return nullptr;
    // Leave at least 8 bytes in front for the start.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(start) + alignment + 7) & ~(uintptr_t{alignment} - 1);
    void* result = reinterpret_cast<void*>(aligned);
    std::memcpy(static_cast<uint8_t*>(result) - sizeof(void*), &start, sizeof(void*));
    return result;
}

void FreeAligned(void* p) {
    if (!p) return;
    void* start;
    // p must come from AllocateAligned: the original malloc pointer is read back from just below
    // it.
    std::memcpy(&start, static_cast<uint8_t*>(p) - sizeof(void*), sizeof(void*));
    std::free(start);
}

base::scoped_refptr<I420FrameBuffer> I420FrameBuffer::Create(int width, int height) {
    // Rounds up for odd widths (5 gives 3), widened so a width of INT_MAX does not overflow.
    const int chroma_stride = static_cast<int>((int64_t{width} + 1) / 2);
    return Create(width, height, width, chroma_stride, chroma_stride);
}

base::scoped_refptr<I420FrameBuffer> I420FrameBuffer::Create(int width, int height, int stride_y,
                                                             int stride_u, int stride_v) {
    // Wider than 32 bits: a size that does not fit is refused rather than wrapped into a small block.
    const int64_t size =
        int64_t{stride_y} * height + (int64_t{height} + 1) / 2 * (int64_t{stride_u} + int64_t{stride_v});
    if (size > std::numeric_limits<int32_t>::max()) return nullptr;
    uint8_t* data = nullptr;
    // A size of 0 or less allocates nothing; the buffer is still made, with null planes.
    if (size > 0) {
        data = static_cast<uint8_t*>(AllocateAligned(static_cast<size_t>(size), kBufferAlignment));
        if (!data) return nullptr;
    }
    return base::scoped_refptr<I420FrameBuffer>(
        new RefCountedI420FrameBuffer(width, height, stride_y, stride_u, stride_v, data));
}

I420FrameBuffer::I420FrameBuffer(int width, int height, int stride_y, int stride_u, int stride_v,
                                 uint8_t* data)
    : width_(width),
      height_(height),
      stride_y_(stride_y),
      stride_u_(stride_u),
      stride_v_(stride_v),
      data_(data) {}

I420FrameBuffer::~I420FrameBuffer() { FreeAligned(data_); }

const uint8_t* I420FrameBuffer::data_y() const { return data_; }

const uint8_t* I420FrameBuffer::data_u() const {
    // U starts right after the stride_y * height bytes of Y. For 640x480 packed, U starts at
    // 307200 and V at 307200 + 320 * 240 = 384000.
    return data_ ? data_ + static_cast<ptrdiff_t>(stride_y_) * height_ : nullptr;
}

const uint8_t* I420FrameBuffer::data_v() const {
    // Widened first: a height of INT_MAX has no room for the + 1 in 32 bits.
    return data_ ? data_u() + static_cast<ptrdiff_t>(stride_u_) * ((ptrdiff_t{height_} + 1) / 2) : nullptr;
}

RefCountedI420FrameBuffer::RefCountedI420FrameBuffer(int width, int height, int stride_y, int stride_u,
                                                     int stride_v, uint8_t* data)
    : I420FrameBuffer(width, height, stride_y, stride_u, stride_v, data) {}

RefCountedI420FrameBuffer::~RefCountedI420FrameBuffer() = default;

void RefCountedI420FrameBuffer::AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

int RefCountedI420FrameBuffer::Release() {
    // acq_rel: the deleting thread must see every other holder's last use of the pixels.
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
        // Answers 0 once deleted and 1 otherwise, not the count left.
        return 0;
    }
    return 1;
}

bool RefCountedI420FrameBuffer::HasSingleReference() const {
    // Acquire pairs with Release's acq_rel, so a sole holder sees the other holders' writes.
    return ref_count_.load(std::memory_order_acquire) == 1;
}

}  // namespace orvane
