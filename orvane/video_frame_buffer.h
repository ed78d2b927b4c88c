// Reference-counted pixel buffers of captured frames.
#pragma once

#include <cstdint>

#include "orvane/export.h"
#include "orvane/scoped_refptr.h"

namespace orvane {

class I420BufferInterface;
class I420ABufferInterface;
class I444BufferInterface;
class I010BufferInterface;
class NV12BufferInterface;

class ORVANE_EXPORT VideoFrameBuffer : public base::Referenceable {
  public:
    // buffer_type() of an I420 buffer; the library makes no other kind.
    static constexpr int kTypeI420 = 1;

    VideoFrameBuffer();
    VideoFrameBuffer(const VideoFrameBuffer&);
    VideoFrameBuffer& operator=(const VideoFrameBuffer&);
    ~VideoFrameBuffer() override;

    virtual int buffer_type() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // A new reference to this buffer as I420.
    virtual base::scoped_refptr<I420BufferInterface> AsI420() = 0;
    // This buffer when it is I420 (no reference added), else null.
    virtual const I420BufferInterface* GetI420() const;
    // A new buffer of scaled_width x scaled_height made from the crop window; empty when the
    // window does not lie inside this buffer (the failed check goes to stderr).
    virtual base::scoped_refptr<VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width,
                                                               int crop_height, int scaled_width,
                                                               int scaled_height);

    base::scoped_refptr<VideoFrameBuffer> Scale(int scaled_width, int scaled_height);

    // Views for buffer kinds the library never makes: call them only on a buffer of that kind.
    const I420ABufferInterface* GetI420A() const;
    const I444BufferInterface* GetI444() const;
    const I010BufferInterface* GetI010() const;
    const NV12BufferInterface* GetNV12() const;  // always null
};

// Planar YUV 4:2:0: Y, then U and V at half resolution (rounded up).
class I420BufferInterface : public VideoFrameBuffer {
  public:
    int buffer_type() const override { return kTypeI420; }
    base::scoped_refptr<I420BufferInterface> AsI420() override { return this; }
    const I420BufferInterface* GetI420() const override { return this; }

    // Widened before the + 1, which a side of INT_MAX has no room for.
    virtual int chroma_width() const { return static_cast<int>((int64_t{width()} + 1) / 2); }
    virtual int chroma_height() const { return static_cast<int>((int64_t{height()} + 1) / 2); }
    virtual int stride_y() const = 0;
    virtual int stride_u() const = 0;
    virtual int stride_v() const = 0;
    virtual const uint8_t* data_y() const = 0;
    virtual const uint8_t* data_u() const = 0;
    virtual const uint8_t* data_v() const = 0;
};

// Kinds named only as the result types of the views above; nothing implements them.
class I420ABufferInterface : public I420BufferInterface {};
class I444BufferInterface : public VideoFrameBuffer {};
class I010BufferInterface : public VideoFrameBuffer {};
class NV12BufferInterface : public VideoFrameBuffer {};

// I420 to 32-bit ARGB (bytes B, G, R, A in memory), BT.601 limited range. A negative
// height writes the picture bottom-up. 0 on success, -1 for a null pointer or an empty size.
ORVANE_EXPORT int I420ToARGB(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                             const uint8_t* src_v, int src_stride_v, uint8_t* dst_argb, int dst_stride_argb,
                             int width, int height);

}  // namespace orvane
