#include "orvane/video_frame_buffer.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cinttypes>
#include <cstdio>

#include "orvane/src/i420_frame_buffer.h"

namespace base {

Referenceable::~Referenceable() = default;

}  // namespace base

namespace orvane {

namespace {

// Upper-bound check of a crop; both lines go out in one write so concurrent reports stay whole.
bool CheckLe(const char* left_name, int64_t left, const char* right_name, int64_t right) {
    if (left <= right) return true;
    std::fprintf(stderr, "CHECK_LE failed %s = %" PRId64 "\n%s = %" PRId64 "\n", left_name, left, right_name,
                 right);
    return false;
}

constexpr int kUnscalableSide = 32768;

bool CheckGe0(const char* name, int64_t value) {
    if (value >= 0) return true;
    std::fprintf(stderr, "CHECK_GE failed %s = %" PRId64 "\n0 = 0\n", name, value);
    return false;
}

}  // namespace

VideoFrameBuffer::VideoFrameBuffer() = default;
VideoFrameBuffer::VideoFrameBuffer(const VideoFrameBuffer&) : base::Referenceable() {}
VideoFrameBuffer& VideoFrameBuffer::operator=(const VideoFrameBuffer&) { return *this; }
VideoFrameBuffer::~VideoFrameBuffer() = default;

const I420BufferInterface* VideoFrameBuffer::GetI420() const { return nullptr; }

base::scoped_refptr<VideoFrameBuffer> VideoFrameBuffer::CropAndScale(int offset_x, int offset_y,
                                                                     int crop_width, int crop_height,
                                                                     int scaled_width, int scaled_height) {
    base::scoped_refptr<I420BufferInterface> src = AsI420();
    if (!src) return nullptr;
    const int64_t src_width = src->width();
    const int64_t src_height = src->height();
    if (!CheckLe("crop_width", crop_width, "src.width()", src_width) ||
        !CheckLe("crop_height", crop_height, "src.height()", src_height) ||
        !CheckLe("crop_width + offset_x", int64_t{crop_width} + offset_x, "src.width()", src_width) ||
        !CheckLe("crop_height + offset_y", int64_t{crop_height} + offset_y, "src.height()", src_height) ||
        !CheckGe0("offset_x", offset_x) || !CheckGe0("offset_y", offset_y)) {
        return nullptr;
    }
    if (crop_width <= 0 || crop_height <= 0) return nullptr;
    // libyuv holds source positions in 16.16 fixed point, which a side of 32768 overflows: it
    // accepts that size, but its box scaler then reads before the source (or divides by zero).
    // Larger sides it refuses by itself.
    if (crop_width == kUnscalableSide || crop_height == kUnscalableSide) return nullptr;

    base::scoped_refptr<I420FrameBuffer> dst = I420FrameBuffer::Create(scaled_width, scaled_height);
    if (!dst) return nullptr;

    // Luma starts on an even column and row so that it stays aligned with the halved chroma origin.
    const uint8_t* y = src->data_y() + (offset_x & ~1) + src->stride_y() * (offset_y & ~1);
    const uint8_t* u = src->data_u() + offset_x / 2 + src->stride_u() * (offset_y / 2);
    const uint8_t* v = src->data_v() + offset_x / 2 + src->stride_v() * (offset_y / 2);
    // A refused size leaves the destination unwritten; callers get it as it is.
    libyuv::I420Scale(y, src->stride_y(), u, src->stride_u(), v, src->stride_v(), crop_width, crop_height,
                      dst->mutable_data_y(), dst->stride_y(), dst->mutable_data_u(), dst->stride_u(),
                      dst->mutable_data_v(), dst->stride_v(), scaled_width, scaled_height,
                      libyuv::kFilterBox);
    return dst;
}

base::scoped_refptr<VideoFrameBuffer> VideoFrameBuffer::Scale(int scaled_width, int scaled_height) {
    return CropAndScale(0, 0, width(), height(), scaled_width, scaled_height);
}

const I420ABufferInterface* VideoFrameBuffer::GetI420A() const {
    return static_cast<const I420ABufferInterface*>(this);
}
const I444BufferInterface* VideoFrameBuffer::GetI444() const {
    return static_cast<const I444BufferInterface*>(this);
}
const I010BufferInterface* VideoFrameBuffer::GetI010() const {
    return static_cast<const I010BufferInterface*>(this);
}
const NV12BufferInterface* VideoFrameBuffer::GetNV12() const { return nullptr; }

int I420ToARGB(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_argb, int dst_stride_argb, int width,
               int height) {
    return libyuv::I420ToARGB(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_argb,
                              dst_stride_argb, width, height);
}

}  // namespace orvane
