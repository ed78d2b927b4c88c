// The library's one concrete frame buffer: three I420 planes in one 64-byte-aligned block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orvane/video_frame_buffer.h"

namespace orvane {

// size bytes at a multiple of alignment (a power of two); the start of the memory obtained
// is kept in the 8 bytes before the result. Null for size 0, a bad alignment or no memory.
void* AllocateAligned(size_t size, size_t alignment);
void FreeAligned(void* p);

// For tests, so that the library's answers to a lack of memory can be reached: AllocateAligned
// answers null for `count` allocations, starting with the `nth` one from now (1: the next); a
// negative count fails every one from the nth on until cleared. Calls refused for their
// arguments do not count. A later call replaces the plan. Not exported: tests reach it through
// the static library.
void FailAlignedAllocations(int nth = 1, int count = 1);
void ClearAlignedAllocationFailures();

class I420FrameBuffer : public I420BufferInterface {
  public:
    static constexpr size_t kBufferAlignment = 64;

    // Packed strides: width, (width + 1) / 2, (width + 1) / 2.
    static base::scoped_refptr<I420FrameBuffer> Create(int width, int height);
    // Empty when a non-empty block cannot be allocated; a block of size 0 or less is not
    // allocated at all and the planes are null.
    static base::scoped_refptr<I420FrameBuffer> Create(int width, int height, int stride_y, int stride_u,
                                                       int stride_v);

    int width() const override { return width_; }
    int height() const override { return height_; }
    int stride_y() const override { return stride_y_; }
    int stride_u() const override { return stride_u_; }
    int stride_v() const override { return stride_v_; }
    const uint8_t* data_y() const override;
    const uint8_t* data_u() const override;
    const uint8_t* data_v() const override;

    uint8_t* mutable_data_y() { return const_cast<uint8_t*>(data_y()); }
    uint8_t* mutable_data_u() { return const_cast<uint8_t*>(data_u()); }
    uint8_t* mutable_data_v() { return const_cast<uint8_t*>(data_v()); }

  protected:
    I420FrameBuffer(int width, int height, int stride_y, int stride_u, int stride_v, uint8_t* data);
    ~I420FrameBuffer() override;

  private:
    int32_t width_;
    int32_t height_;
    int32_t stride_y_;
    int32_t stride_u_;
    int32_t stride_v_;
    uint8_t* data_;
};

class RefCountedI420FrameBuffer final : public I420FrameBuffer {
  public:
    RefCountedI420FrameBuffer(int width, int height, int stride_y, int stride_u, int stride_v, uint8_t* data);

    void AddRef() override;
    int Release() override;
    virtual bool HasSingleReference() const;

    int ref_count() const { return ref_count_.load(std::memory_order_acquire); }

  private:
    ~RefCountedI420FrameBuffer() override;

    std::atomic<int32_t> ref_count_{0};
};

}  // namespace orvane
