// Crop, scale and conversion of frame buffers: a buffer of any size with any pixels, then a
// chain of crops and scales with any arguments and conversions to ARGB. A buffer that comes
// out has the size asked for and every plane readable.
//
// Input: width and height (16-bit), up to eight operations (a byte: 0 crop and scale with six
// 16-bit arguments, 1 scale with two, 2 ARGB with a flip byte and a 16-bit stride padding; the
// result of 0 and 1 replaces the buffer when there is one), then the pixels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "orvane/fuzz/fuzz_input.h"
#include "orvane/src/i420_frame_buffer.h"

namespace {

using orvane::fuzzing::FuzzInput;
using orvane::fuzzing::TouchPlane;

// Sizes past this many pixels are not tried, for the fuzzer's speed and memory, not the library's
// sake; 31x32768 still fits.
constexpr int64_t kMaxPixels = int64_t{1} << 20;

bool Affordable(int64_t width, int64_t height) {
    return (width < 0 ? -width : width) * (height < 0 ? -height : height) <= kMaxPixels;
}

void CheckWhole(const base::scoped_refptr<orvane::VideoFrameBuffer>& buffer, int width, int height) {
    FUZZ_CHECK(buffer->width() == width && buffer->height() == height);
    const orvane::I420BufferInterface* i420 = buffer->GetI420();
    FUZZ_CHECK(i420 != nullptr);
    if (width <= 0 || height <= 0) return;
    FUZZ_CHECK(i420->data_y() != nullptr && i420->data_u() != nullptr && i420->data_v() != nullptr);
    TouchPlane(i420->data_y(), i420->stride_y(), width, height);
    TouchPlane(i420->data_u(), i420->stride_u(), i420->chroma_width(), i420->chroma_height());
    TouchPlane(i420->data_v(), i420->stride_v(), i420->chroma_width(), i420->chroma_height());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int width = in.I16();
    const int height = in.I16();
    struct Op {
        uint8_t kind;
        int16_t args[6];
    };
    std::vector<Op> ops;
    for (int i = 0; i < 8; ++i) {
        Op op{};
        op.kind = in.U8();
        if (op.kind % 4 == 3) break;
        for (int16_t& a : op.args) a = in.I16();
        ops.push_back(op);
    }
    if (width <= 0 || height <= 0 || !Affordable(width, height)) return 0;

    base::scoped_refptr<orvane::VideoFrameBuffer> buffer = orvane::I420FrameBuffer::Create(width, height);
    if (!buffer) return 0;
    {
        auto* i420 = static_cast<orvane::I420FrameBuffer*>(buffer.get());
        const size_t total = static_cast<size_t>(i420->stride_y()) * height +
                             static_cast<size_t>(i420->stride_u() + i420->stride_v()) * i420->chroma_height();
        uint8_t* planes = i420->mutable_data_y();
        for (size_t i = 0; i < total && in.rest_size() > 0; ++i) planes[i] = in.rest()[i % in.rest_size()];
    }
    CheckWhole(buffer, width, height);

    for (const Op& op : ops) {
        switch (op.kind % 4) {
            case 0: {
                const int sw = op.args[4], sh = op.args[5];
                if (!Affordable(sw, sh)) break;
                auto out = buffer->CropAndScale(op.args[0], op.args[1], op.args[2], op.args[3], sw, sh);
                if (out) {
                    CheckWhole(out, sw, sh);
                    if (sw > 0 && sh > 0) buffer = out;
                }
                break;
            }
            case 1: {
                const int sw = op.args[0], sh = op.args[1];
                if (!Affordable(sw, sh)) break;
                auto out = buffer->Scale(sw, sh);
                if (out) {
                    CheckWhole(out, sw, sh);
                    if (sw > 0 && sh > 0) buffer = out;
                }
                break;
            }
            case 2: {
                const orvane::I420BufferInterface* src = buffer->GetI420();
                const int w = src->width(), h = src->height();
                const int stride = w * 4 + (static_cast<uint16_t>(op.args[1]) % 64);
                std::vector<uint8_t> argb(static_cast<size_t>(stride) * h);
                const int flip = (op.args[0] & 1) ? -1 : 1;
                FUZZ_CHECK(orvane::I420ToARGB(src->data_y(), src->stride_y(), src->data_u(), src->stride_u(),
                                              src->data_v(), src->stride_v(), argb.data(), stride, w,
                                              h * flip) == 0);
                break;
            }
        }
    }
    return 0;
}
