/*
 * Exercises the I420 frame buffer, its aligned allocator with its failure plans, crop-and-scale
 * and the I420-to-ARGB converter through their public calls. MakeNumbered gives every sample a
 * distinct value so that scaled outputs can be checked against box averages worked by hand, and
 * Planes flattens the visible samples so that a source can be compared before and after an
 * operation. A plan set by FailAlignedAllocations stays in force across calls until
 * ClearAlignedAllocationFailures, so the tests that set one clear it themselves and in teardown.
 * Refusals are checked both for a null result and for what they print on stderr.
 */
#include "orvane/video_frame_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orvane/src/i420_frame_buffer.h"

namespace orvane {
namespace {

using base::scoped_refptr;

// Unchecked downcast used only to read the reference count; it is valid only while the buffer's
// dynamic type really is RefCountedI420FrameBuffer.
RefCountedI420FrameBuffer* Counted(const scoped_refptr<I420FrameBuffer>& buffer) {
    return static_cast<RefCountedI420FrameBuffer*>(buffer.get());
}

// Every sample of every plane gets its own value: plane base + 10 * row + column.
scoped_refptr<I420FrameBuffer> MakeNumbered(int width, int height) {
    // In an 8x4 buffer, luma (1,3) is 13, U (0,2) is 102 and V (1,3) is 213. Only the visible
    // width of each row is written, so stride padding keeps whatever it held, and values wrap
    // modulo 256 in larger buffers.
    scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(width, height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            buffer->mutable_data_y()[r * buffer->stride_y() + c] = uint8_t(10 * r + c);
    for (int r = 0; r < buffer->chroma_height(); ++r) {
        for (int c = 0; c < buffer->chroma_width(); ++c) {
            buffer->mutable_data_u()[r * buffer->stride_u() + c] = uint8_t(100 + 10 * r + c);
            buffer->mutable_data_v()[r * buffer->stride_v() + c] = uint8_t(200 + 10 * r + c);
        }
    }
    return buffer;
}

// All luma rows come first, then each chroma row as a U row followed by a V row; stride padding is
// skipped, so buffers compare by picture alone. An 8x4 buffer gives 32 + 2 * (4 + 4) = 48 bytes.
std::vector<uint8_t> Planes(const I420BufferInterface& b) {
    std::vector<uint8_t> out;
    for (int r = 0; r < b.height(); ++r)
        out.insert(out.end(), b.data_y() + r * b.stride_y(), b.data_y() + r * b.stride_y() + b.width());
    for (int r = 0; r < b.chroma_height(); ++r) {
        out.insert(out.end(), b.data_u() + r * b.stride_u(),
                   b.data_u() + r * b.stride_u() + b.chroma_width());
        out.insert(out.end(), b.data_v() + r * b.stride_v(),
                   b.data_v() + r * b.stride_v() + b.chroma_width());
    }
    return out;
}

// For 5x3 the chroma sides round up to 3x2, so U starts after 5 * 3 = 15 luma bytes, V after a
// further 3 * 2 = 6, and the block ends at 21 + 6 = 27.
TEST(I420FrameBufferTest, CreateLaysOutThreePlanesInOneAlignedBlock) {
    scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(5, 3);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 5);
    EXPECT_EQ(buffer->height(), 3);
    EXPECT_EQ(buffer->stride_y(), 5);
    EXPECT_EQ(buffer->stride_u(), 3);
    EXPECT_EQ(buffer->stride_v(), 3);
    EXPECT_EQ(buffer->chroma_width(), 3);
    EXPECT_EQ(buffer->chroma_height(), 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data_y()) % 64, 0u);
    EXPECT_EQ(buffer->data_u() - buffer->data_y(), 15);
    EXPECT_EQ(buffer->data_v() - buffer->data_y(), 21);
    EXPECT_EQ(buffer->mutable_data_v(), buffer->data_v());
    // The whole 27-byte block is ours to write (the sanitizer build checks the bounds).
    std::memset(buffer->mutable_data_y(), 0x5a, 27);

    EXPECT_EQ(buffer->buffer_type(), VideoFrameBuffer::kTypeI420);
    EXPECT_EQ(buffer->GetI420(), buffer.get());
    EXPECT_EQ(buffer->AsI420().get(), buffer.get());
    EXPECT_EQ(buffer->GetNV12(), nullptr);
}

// The luma plane takes stride 8 times 3 rows = 24 bytes and U takes 4 * 2 = 8, so the block is 24
// + 8 + 6 * 2 = 44 bytes.
TEST(I420FrameBufferTest, ExplicitStridesSizeTheBlockFromThem) {
    scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(5, 3, 8, 4, 6);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->data_u() - buffer->data_y(), 24);
    EXPECT_EQ(buffer->data_v() - buffer->data_u(), 8);
    std::memset(buffer->mutable_data_y(), 0, 24 + 2 * (4 + 6));
}

TEST(I420FrameBufferTest, TallestBufferPlacesTheVPlane) {
    // A one-byte block whose chroma rows number (INT_MAX + 1) / 2: the + 1 does not fit in
    // 32 bits, so V must still land 2^30 rows of one byte after U.
    scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(0, INT_MAX, -1, 1, 1);
    // The plane sizes add up to -2147483647 + 1073741824 + 1073741824 = 1, which is why a block
    // exists at all.
    ASSERT_TRUE(buffer);
    ASSERT_NE(buffer->data_y(), nullptr);
    EXPECT_EQ(buffer->data_u() - buffer->data_y(), -ptrdiff_t{INT_MAX});
    EXPECT_EQ(buffer->data_v() - buffer->data_u(), ptrdiff_t{1} << 30);
}

TEST(I420FrameBufferTest, EmptyAndOversizedBlocks) {
    struct Case {
        int width, height;
    };
    for (const Case& c : {Case{0, 480}, Case{640, 0}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(c.width, c.height);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), c.width);
        EXPECT_EQ(buffer->height(), c.height);
        // A zero side means no block, yet the buffer object is still made and keeps the sizes it
        // was given.
        EXPECT_EQ(buffer->data_y(), nullptr);
        EXPECT_EQ(buffer->data_u(), nullptr);
        EXPECT_EQ(buffer->data_v(), nullptr);
    }
    // Sides at the top of their range still have their chroma halves.
    EXPECT_EQ(I420FrameBuffer::Create(INT_MAX, 0)->chroma_width(), 1 << 30);
    EXPECT_EQ(I420FrameBuffer::Create(0, INT_MAX)->chroma_height(), 1 << 30);
    // Rounding up halves a side of -3 as (-3 + 1) / 2 = -1.
    EXPECT_EQ(I420FrameBuffer::Create(-3, -3)->chroma_width(), -1);
    // Too big for a 32-bit size: refused instead of wrapping into a small block.
    EXPECT_FALSE(I420FrameBuffer::Create(65536, 65536));
    // INT_MAX x 2 needs 4294967294 luma bytes plus 2 * 2^30 chroma bytes, past the largest 32-bit
    // size.
    EXPECT_FALSE(I420FrameBuffer::Create(INT_MAX, 2));
}

// Each allocation stores its raw start in the 8 bytes just before the returned pointer, which is
// how FreeAligned finds it.
TEST(AllocateAlignedTest, AlignsAndKeepsTheStartInFront) {
    struct Case {
        size_t size, alignment;
        bool ok;
    };
    // Refused: a size of zero, an alignment that is zero or not a power of two, and a size that
    // overflows once the alignment and the 8-byte header are added. Alignments below 8 are
    // allowed.
    const Case cases[] = {
        {0, 64, false},  {100, 48, false},
        {100, 0, false}, {std::numeric_limits<size_t>::max() - 8, 64, false},
        {100, 64, true}, {1, 1, true},
        {3, 2, true},    {48, 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " @ " + std::to_string(c.alignment));
        void* p = AllocateAligned(c.size, c.alignment);
        if (!c.ok) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        EXPECT_EQ(at % c.alignment, 0u);
        uintptr_t start;
        std::memcpy(&start, static_cast<uint8_t*>(p) - 8, 8);
        // The first multiple of the alignment at or after start + 8.
        EXPECT_GE(at, start + 8);
        EXPECT_LT(at, start + 8 + c.alignment);
        std::memset(p, 0xab, c.size);
        FreeAligned(p);
    }
    // Freeing null must be a no-op.
    FreeAligned(nullptr);
}

class FailingAllocationTest : public ::testing::Test {
  protected:
    // Clearing here as well keeps a plan left behind by a failed assertion from failing
    // allocations in later tests.
    void TearDown() override { ClearAlignedAllocationFailures(); }
};

TEST_F(FailingAllocationTest, FailsTheAllocationsAskedFor) {
    struct Case {
        int nth, count;
        const char* outcomes;  // of the next allocations: + succeeds, - fails
    };
    // In {2, 2} the first allocation succeeds, the second and third fail and the fourth succeeds;
    // a count of -1 fails every allocation from the nth on, and a count of 0 fails none.
    const Case cases[] = {
        {1, 1, "-+++"}, {2, 2, "+--+"}, {3, -1, "++------"},  // until cleared
        {0, 1, "-+"},                                         // from now means the next one
        {1, 0, "++"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nth) + " / " + std::to_string(c.count));
        FailAlignedAllocations(c.nth, c.count);
        std::string seen;
        for (size_t i = 0; c.outcomes[i] != '\0'; ++i) {
            // Refused for its arguments: not an allocation, so it does not use up the plan.
            EXPECT_EQ(AllocateAligned(0, 64), nullptr);
            void* p = AllocateAligned(32, 64);
            seen += p ? '+' : '-';
            FreeAligned(p);
        }
        EXPECT_EQ(seen, c.outcomes);
        // Clearing between cases shows that a plan does not outlive the clear.
        ClearAlignedAllocationFailures();
        void* p = AllocateAligned(32, 64);
        EXPECT_NE(p, nullptr);
        FreeAligned(p);
    }
}

TEST_F(FailingAllocationTest, NoMemoryGivesNoBufferAndNoScaledCopy) {
    scoped_refptr<I420FrameBuffer> src = MakeNumbered(8, 4);
    const std::vector<uint8_t> before = Planes(*src);
    // A plan is in force before the first Create, so it fails there.
    FailAlignedAllocations();
    EXPECT_FALSE(I420FrameBuffer::Create(4, 4));
    // Empty sizes need no block and still make a buffer.
    EXPECT_TRUE(I420FrameBuffer::Create(0, 4));
    // The Scale call uses up the first failure and CropAndScale the second, so each made exactly
    // one allocation before giving up, and the second Scale succeeds.
    FailAlignedAllocations(1, 2);
    EXPECT_FALSE(src->Scale(4, 2));
    EXPECT_FALSE(src->CropAndScale(2, 0, 4, 4, 2, 2));
    EXPECT_TRUE(src->Scale(4, 2));
    // Failed calls leave the source's samples unchanged and hold no extra reference to it.
    EXPECT_EQ(Planes(*src), before);
    EXPECT_EQ(Counted(src)->ref_count(), 1);
}

TEST(RefCountTest, CopiesMovesAndTheLastRelease) {
    scoped_refptr<I420FrameBuffer> a = I420FrameBuffer::Create(4, 4);
    RefCountedI420FrameBuffer* raw = Counted(a);
    EXPECT_EQ(raw->ref_count(), 1);
    EXPECT_TRUE(raw->HasSingleReference());
    {
        scoped_refptr<I420FrameBuffer> b = a;
        EXPECT_EQ(raw->ref_count(), 2);
        EXPECT_FALSE(raw->HasSingleReference());
        // Moving hands over the reference without a new count and leaves the source pointer null.
        scoped_refptr<VideoFrameBuffer> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(raw->ref_count(), 2);
        c = c;  // self-assignment keeps the reference
        EXPECT_EQ(raw->ref_count(), 2);
        // AsI420 hands back a new reference to the same object rather than a copy.
        scoped_refptr<I420BufferInterface> d = c->AsI420();
        EXPECT_EQ(raw->ref_count(), 3);
        d = nullptr;
        EXPECT_EQ(raw->ref_count(), 2);
    }
    EXPECT_EQ(raw->ref_count(), 1);

    raw->AddRef();
    // release gives up the pointer without dropping the count, so the count stays 2 until the
    // manual Release calls.
    I420FrameBuffer* taken = a.release();
    // Release returns the count that remains after it.
    EXPECT_EQ(taken->Release(), 1);
    EXPECT_EQ(taken->Release(), 0);  // destroyed; the sanitizer build catches a leak or double free
}

TEST(RefCountTest, ReassigningReleasesTheOldBuffer) {
    scoped_refptr<I420FrameBuffer> a = I420FrameBuffer::Create(2, 2);
    scoped_refptr<I420FrameBuffer> b = I420FrameBuffer::Create(2, 2);
    scoped_refptr<I420FrameBuffer> keep_b = b;
    // The buffer a held first loses its only reference here, and b is now held by b, keep_b and a.
    a = b;
    EXPECT_EQ(Counted(b)->ref_count(), 3);
    // Move-assigning drops a's own reference to b and takes over keep_b's, leaving 3 - 1 = 2.
    a = std::move(keep_b);
    EXPECT_EQ(Counted(b)->ref_count(), 2);
}

TEST(CropAndScaleTest, WindowStartsOnEvenLumaAndHalvedChroma) {
    scoped_refptr<I420FrameBuffer> src = MakeNumbered(8, 4);
    const std::vector<uint8_t> before = Planes(*src);
    // Offsets are rounded down to even luma positions, so (3, 1) starts the window at (2, 0); the
    // chroma window starts at half of that, column 1, row 0, and is 4 / 2 by 2 / 2 samples.
    scoped_refptr<VideoFrameBuffer> out = src->CropAndScale(3, 1, 4, 2, 2, 1);
    ASSERT_TRUE(out);
    // The result is always a new buffer, never the source.
    EXPECT_NE(out.get(), src.get());
    ASSERT_EQ(out->width(), 2);
    ASSERT_EQ(out->height(), 1);
    const I420BufferInterface* dst = out->GetI420();
    ASSERT_NE(dst, nullptr);
    // Luma window: columns 2-5, rows 0-1; each output averages one 2x2 block.
    EXPECT_NEAR(dst->data_y()[0], (2 + 3 + 12 + 13) / 4.0, 1);
    EXPECT_NEAR(dst->data_y()[1], (4 + 5 + 14 + 15) / 4.0, 1);
    // Chroma window: columns 1-2 of row 0 squeezed into one sample.
    EXPECT_NEAR(dst->data_u()[0], (101 + 102) / 2.0, 1);
    EXPECT_NEAR(dst->data_v()[0], (201 + 202) / 2.0, 1);
    EXPECT_EQ(Planes(*src), before);
}

TEST(CropAndScaleTest, ScaleAveragesBoxes) {
    scoped_refptr<I420FrameBuffer> src = MakeNumbered(8, 4);
    // Halving each side turns every 2x2 luma block into one sample; output (1,2) starts at y0 = 24
    // and expects (24 + 25 + 34 + 35) / 4 = 29.5.
    scoped_refptr<VideoFrameBuffer> out = src->Scale(4, 2);
    ASSERT_TRUE(out);
    const I420BufferInterface* dst = out->GetI420();
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) {
            const int y0 = 10 * (2 * r) + 2 * c;
            const double box = (y0 + (y0 + 1) + (y0 + 10) + (y0 + 11)) / 4.0;
            EXPECT_NEAR(dst->data_y()[r * dst->stride_y() + c], box, 1) << r << "," << c;
        }
    }
    // The 4x2 U plane becomes 2x1, so output U sample 1 averages 102, 103, 112 and 113 into 107.5.
    for (int c = 0; c < 2; ++c) {
        const int u0 = 100 + 2 * c;
        EXPECT_NEAR(dst->data_u()[c], (u0 + u0 + 1 + u0 + 10 + u0 + 11) / 4.0, 1);
    }
}

TEST(CropAndScaleTest, LargeScaleKeepsTheSizeAndAUniformPicture) {
    scoped_refptr<I420FrameBuffer> src = I420FrameBuffer::Create(640, 480);
    // The memset sizes rely on the strides equalling the widths, as they do when Create is given
    // only the sides.
    std::memset(src->mutable_data_y(), 77, 640 * 480);
    std::memset(src->mutable_data_u(), 88, 320 * 240);
    std::memset(src->mutable_data_v(), 99, 320 * 240);
    scoped_refptr<VideoFrameBuffer> out = src->Scale(320, 240);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 320);
    EXPECT_EQ(out->height(), 240);
    const I420BufferInterface* dst = out->GetI420();
    // The last luma sample and the last U sample of the 160x120 chroma plane show that the whole
    // picture was written.
    EXPECT_EQ(dst->data_y()[239 * dst->stride_y() + 319], 77);
    EXPECT_EQ(dst->data_u()[119 * dst->stride_u() + 159], 88);
    EXPECT_EQ(dst->data_v()[0], 99);
}

TEST(CropAndScaleTest, SidesTheScalerCannotTakeGiveNothing) {
    // A source side of 32768 passes libyuv's own checks but overflows its fixed-point positions:
    // the box scaler would read before the source. One less is fine.
    struct Case {
        int width, height;                                // of the source buffer
        int offset_x, offset_y, crop_width, crop_height;  // 0 crop: the whole buffer (Scale)
        int scaled_width, scaled_height;
        bool ok;
    };
    const Case cases[] = {
        {31, 32768, 0, 0, 0, 0, 1, 31, false},   {31, 32767, 0, 0, 0, 0, 1, 31, true},
        {4, 32770, 1, 2, 3, 32768, 1, 2, false}, {4, 32770, 1, 2, 3, 32767, 1, 2, true},
        {32768, 2, 0, 0, 0, 0, 1, 1, false},     {32770, 2, 2, 0, 32768, 2, 3, 1, false},
        {32767, 2, 0, 0, 0, 0, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " crop " +
                     std::to_string(c.crop_width) + "x" + std::to_string(c.crop_height));
        scoped_refptr<I420FrameBuffer> src = I420FrameBuffer::Create(c.width, c.height);
        ASSERT_TRUE(src);
        std::memset(src->mutable_data_y(), 40, size_t(c.width) * c.height);
        // Twice the U plane's size also covers V, because V follows U directly in the block.
        std::memset(src->mutable_data_u(), 50, size_t(src->chroma_width()) * src->chroma_height() * 2);
        testing::internal::CaptureStderr();
        scoped_refptr<VideoFrameBuffer> out =
            c.crop_width == 0 ? src->Scale(c.scaled_width, c.scaled_height)
                              : src->CropAndScale(c.offset_x, c.offset_y, c.crop_width, c.crop_height,
                                                  c.scaled_width, c.scaled_height);
        // A refused size prints nothing, unlike a failed CHECK.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (!c.ok) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), c.scaled_width);
        EXPECT_EQ(out->height(), c.scaled_height);
    }
}

TEST(CropAndScaleTest, FailedChecksPrintTwoLinesAndGiveNothing) {
    struct Case {
        int offset_x, offset_y, crop_width, crop_height;
        const char* message;
    };
    // Each message has two lines, the left side with its value and then the right side with its
    // value. INT_MAX + 8 prints as 2147483655, so the sum is formed without wrapping at 32 bits.
    const Case cases[] = {
        {0, 0, 9, 4, "CHECK_LE failed crop_width = 9\nsrc.width() = 8\n"},
        {0, 0, 8, 5, "CHECK_LE failed crop_height = 5\nsrc.height() = 4\n"},
        {5, 0, 4, 4, "CHECK_LE failed crop_width + offset_x = 9\nsrc.width() = 8\n"},
        {0, 1, 8, 4, "CHECK_LE failed crop_height + offset_y = 5\nsrc.height() = 4\n"},
        {INT_MAX, 0, 8, 4, "CHECK_LE failed crop_width + offset_x = 2147483655\nsrc.width() = 8\n"},
        {-1, 0, 4, 4, "CHECK_GE failed offset_x = -1\n0 = 0\n"},
        {0, -1, 4, 4, "CHECK_GE failed offset_y = -1\n0 = 0\n"},
        // The first failing check is the one reported.
        {-1, -1, 9, 4, "CHECK_LE failed crop_width = 9\nsrc.width() = 8\n"},
        {0, 0, 0, 4, ""},
        {0, 0, 4, -2, ""},
    };
    scoped_refptr<I420FrameBuffer> src = MakeNumbered(8, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        scoped_refptr<VideoFrameBuffer> out =
            src->CropAndScale(c.offset_x, c.offset_y, c.crop_width, c.crop_height, 2, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(out);
    }
    // No refused call keeps a reference to the source.
    EXPECT_EQ(Counted(src)->ref_count(), 1);
}

// BT.601 limited range, computed here in floating point.
void ExpectedBgr(int y, int u, int v, double out[3]) {
    // out holds blue, green and red in that order; {235, 128, 128} gives 1.164 * 219, about 254.9,
    // in all three channels, and {16, 128, 128} gives 0.
    const double c = 1.164 * (y - 16);
    out[0] = c + 2.018 * (u - 128);
    out[1] = c - 0.813 * (v - 128) - 0.391 * (u - 128);
    out[2] = c + 1.596 * (v - 128);
    for (int i = 0; i < 3; ++i) out[i] = std::fmin(255, std::fmax(0, out[i]));
}

TEST(I420ToARGBTest, ConvertsWithBt601AndCanFlip) {
    struct Yuv {
        uint8_t y, u, v;
    };
    const Yuv colors[] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240},
                          {145, 54, 34},  {41, 240, 110},  {128, 128, 128}};
    for (bool flip : {false, true}) {
        // One color per row, 2 pixels wide, so that each row has its own chroma pair below.
        const int width = 2, height = 2 * int(std::size(colors));
        std::vector<uint8_t> y(width * height), u(height / 2), v(height / 2);
        for (int r = 0; r < height; ++r) y[r * 2] = y[r * 2 + 1] = colors[r / 2].y;
        for (int r = 0; r < height / 2; ++r) {
            u[r] = colors[r].u;
            v[r] = colors[r].v;
        }
        std::vector<uint8_t> argb(width * height * 4);
        // A negative height flips the output, so output row r comes from source row height - 1 -
        // r.
        ASSERT_EQ(I420ToARGB(y.data(), 2, u.data(), 1, v.data(), 1, argb.data(), width * 4, width,
                             flip ? -height : height),
                  0);
        for (int r = 0; r < height; ++r) {
            const Yuv& color = colors[(flip ? height - 1 - r : r) / 2];
            double bgr[3];
            ExpectedBgr(color.y, color.u, color.v, bgr);
            for (int px = 0; px < width; ++px) {
                // Each pixel is stored as B, G, R, A in memory, and alpha is always 255.
                const uint8_t* p = &argb[(r * width + px) * 4];
                SCOPED_TRACE("flip " + std::to_string(flip) + " row " + std::to_string(r));
                EXPECT_NEAR(p[0], bgr[0], 3);
                EXPECT_NEAR(p[1], bgr[1], 3);
                EXPECT_NEAR(p[2], bgr[2], 3);
                EXPECT_EQ(p[3], 255);
            }
        }
    }
}

TEST(I420ToARGBTest, RefusesBadArguments) {
    uint8_t plane[16] = {};
    uint8_t argb[64];
    // The 0xee fill shows that a refused call writes nothing to the destination.
    std::memset(argb, 0xee, sizeof argb);
    // Null destination, null source, zero width and zero height each return -1.
    EXPECT_EQ(I420ToARGB(plane, 2, plane, 1, plane, 1, nullptr, 8, 2, 2), -1);
    EXPECT_EQ(I420ToARGB(nullptr, 2, plane, 1, plane, 1, argb, 8, 2, 2), -1);
    EXPECT_EQ(I420ToARGB(plane, 2, plane, 1, plane, 1, argb, 8, 0, 2), -1);
    EXPECT_EQ(I420ToARGB(plane, 2, plane, 1, plane, 1, argb, 8, 2, 0), -1);
    for (uint8_t b : argb) ASSERT_EQ(b, 0xee);
}

}  // namespace
}  // namespace orvane
