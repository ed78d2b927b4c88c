/*
 * Tests for VideoCaptureBase. DeliverSample must check a sample's length against its declared
 * format, turn every supported pixel format and MJPG into an upright I420 frame, and pass that
 * frame to the current sink. SetSink and ClearSink must behave when called from other threads or
 * from inside the sink. An object built by CreateShared must have its stream stopped and then be
 * destroyed on the lifecycle thread. MakeSample and MakeJpeg build samples in memory from known
 * colours, so each test knows which output pixels to expect. GateSink, ReentrantSink and
 * TeardownProbe record which thread did what and in which order, and the threading tests check
 * those records.
 */
#include "orvane/src/video_capture_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/sim/test_pattern.h"
#include "orvane/platform/win/clock.h"
#include "orvane/src/capture_lifecycle_thread.h"
#include "orvane/src/i420_frame_buffer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Minimal concrete capture object: it has no controller or processing interface and exposes
// protected members to the tests. When given a promise, it reports the id of the thread that
// destroys it.
class TestCapture : public VideoCaptureBase {
  public:
    TestCapture() = default;
    explicit TestCapture(std::promise<std::thread::id>* destroyed) : destroyed_(destroyed) {}
    ~TestCapture() override {
        // Calling set_value on a promise that already has a value throws, and a destructor cannot
        // let that escape, so a teardown that ran twice would terminate the process rather than go
        // unnoticed.
        if (destroyed_) destroyed_->set_value(std::this_thread::get_id());
    }
    CameraControllerInterface* camera_controller() override { return nullptr; }
    VideoProcessingInterface* video_processing() override { return nullptr; }

    using VideoCaptureBase::device_unique_id;
    using VideoCaptureBase::requested_capability_;
    using VideoCaptureBase::set_device_unique_id;
    using VideoCaptureBase::sink_;

  private:
    // Null when the default constructor is used, and then destruction reports nothing; otherwise
    // the promise must outlive the object.
    std::promise<std::thread::id>* destroyed_ = nullptr;
};

// Keeps a copy of every delivered frame, in order, so tests can count the frames and read their
// buffers afterward.
class RecordingSink : public VideoSinkInterface<VideoFrame> {
  public:
    void OnVideoFrame(const VideoFrame& frame) override { frames.push_back(frame); }
    std::vector<VideoFrame> frames;
};

// Wall-clock milliseconds since the epoch, used to bracket the timestamp that a delivered frame
// carries.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Yuv {
    int y, u, v;
};
struct Rgb {
    int r, g, b;
};

// BT.601 limited range, in floating point.
Yuv ToYuv(Rgb c) {
    // White (255,255,255) gives Y = 16 + 219 = 235 and U = V = 128, and black gives Y = 16, which
    // are the two luma levels the bottom-up RGB24 test expects.
    return {int(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)),
            int(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255)),
            int(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255))};
}

// A sample whose top half is one colour and bottom half another, in the given format's layout
// (rows in memory order: top first).
std::vector<uint8_t> MakeSample(int32_t format, int w, int h, Rgb top, Rgb bottom) {
    std::vector<uint8_t> s;
    // Rows below h / 2 take `top`; with an odd h the middle row belongs to `bottom`, so for h = 3
    // only row 0 is `top`.
    const auto color = [&](int row) { return row < h / 2 ? top : bottom; };
    const auto yuv = [&](int row) { return ToYuv(color(row)); };
    switch (format) {
        case kI420:
        case kIYUV:
        case kYV12: {
            // The full-resolution luma plane comes first, one byte per pixel and exactly w bytes
            // per row, with no padding.
            for (int r = 0; r < h; ++r) s.insert(s.end(), w, uint8_t(yuv(r).y));
            std::vector<uint8_t> u, v;
            // Chroma is halved in both directions with sizes rounded up, so 5x3 gives 3x2 per
            // plane and 15 + 6 + 6 = 27 bytes, the length the size test expects. Each chroma row
            // takes the colour of luma row 2r.
            for (int r = 0; r < (h + 1) / 2; ++r) {
                u.insert(u.end(), (w + 1) / 2, uint8_t(yuv(2 * r).u));
                v.insert(v.end(), (w + 1) / 2, uint8_t(yuv(2 * r).v));
            }
            // YV12 stores V before U; I420 and IYUV store U first.
            if (format == kYV12) std::swap(u, v);
            s.insert(s.end(), u.begin(), u.end());
            s.insert(s.end(), v.begin(), v.end());
            break;
        }
        case kYUY2:
        case kUYVY:
            for (int r = 0; r < h; ++r) {
                const Yuv c = yuv(r);
                // Each 4-byte group covers two pixels that share one U and one V. With an odd w
                // the last group still describes a full pair, so a 5-pixel row takes 12 bytes, not
                // 10.
                for (int x = 0; x < w; x += 2) {
                    if (format == kYUY2)
                        s.insert(s.end(), {uint8_t(c.y), uint8_t(c.u), uint8_t(c.y), uint8_t(c.v)});
                    else
                        s.insert(s.end(), {uint8_t(c.u), uint8_t(c.y), uint8_t(c.v), uint8_t(c.y)});
                }
            }
            break;
        default:
            // The converter is checked against these byte orders: RGB24 stores B, G, R; ARGB
            // stores B, G, R, then 255; BGRA stores 255 first, then R, G, B.
            for (int r = 0; r < h; ++r) {
                const Rgb c = color(r);
                for (int x = 0; x < w; ++x) {
                    if (format == kRGB24) s.insert(s.end(), {uint8_t(c.b), uint8_t(c.g), uint8_t(c.r)});
                    if (format == kARGB) s.insert(s.end(), {uint8_t(c.b), uint8_t(c.g), uint8_t(c.r), 255});
                    if (format == kBGRA) s.insert(s.end(), {255, uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
                    if (format == kRGB565) {
                        // The 5-6-5 packing keeps the top bits of each channel, so blue becomes
                        // 0x001F and white becomes 0xFFFF. The two bytes are stored low byte
                        // first.
                        const uint16_t p = uint16_t((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
                        s.insert(s.end(), {uint8_t(p & 0xff), uint8_t(p >> 8)});
                    }
                }
            }
    }
    return s;
}

// JPEG of w x h whose top half is one YCbCr colour and bottom half another, via libjpeg-turbo.
std::vector<uint8_t> MakeJpeg(int w, int h, Yuv top, Yuv bottom) {
    // Interleaved Y, Cb, Cr for each pixel, top row first. The bytes go to the encoder as YCbCr
    // input, so the expected values are the YCbCr values given, with no RGB conversion in between.
    std::vector<uint8_t> ycbcr;
    for (int r = 0; r < h; ++r) {
        const Yuv c = r < h / 2 ? top : bottom;
        for (int x = 0; x < w; ++x) ycbcr.insert(ycbcr.end(), {uint8_t(c.y), uint8_t(c.u), uint8_t(c.v)});
    }
    return platform::sim::EncodeJpeg(ycbcr.data(), w, h, platform::sim::JpegInput::kYCbCr, 95);
}

// Label for SCOPED_TRACE: values 0 to 10 index the table, and any other value prints as "other".
const char* FormatName(int32_t f) {
    static const char* names[] = {"0",    "I420", "IYUV", "RGB24", "ARGB", "RGB565",
                                  "YUY2", "YV12", "UYVY", "MJPG",  "BGRA"};
    return f >= 0 && f <= 10 ? names[f] : "other";
}

// In each case the declared length must equal ExpectedSampleLength. A sample one byte short or one
// byte long must be refused with nothing delivered, and the exact size must give one frame. RGB24
// 640x-480 comes to 640 * 480 * 3 = 921600 bytes whatever the sign of the height.
TEST(DeliverSampleTest, LengthMustMatchThePixelFormatExactly) {
    struct Case {
        int32_t format;
        int w, h;
        int64_t length;
    };
    const Case cases[] = {
        {kI420, 5, 3, 27},   {kIYUV, 5, 3, 27},           {kYV12, 5, 3, 27}, {kI420, 640, 480, 460800},
        {kRGB24, 5, 3, 45},  {kRGB24, 640, -480, 921600}, {kARGB, 5, 3, 60}, {kBGRA, 4, 2, 32},
        {kRGB565, 5, 3, 30}, {kYUY2, 640, 480, 614400},   {kYUY2, 6, 3, 36}, {kUYVY, 4, -2, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        const CaptureCapability format{c.w, c.h, 30, c.format, false};
        EXPECT_EQ(ExpectedSampleLength(format), c.length);
        TestCapture capture;
        RecordingSink sink;
        capture.SetSink(&sink);
        for (int64_t delta : {-1, 1}) {
            // Sized exactly, so that the sanitizer build sees any read past the sample.
            std::vector<uint8_t> wrong(c.length + delta, 0x80);
            // DeliverSample returns 0 for a dropped sample and 1 for a delivered one.
            EXPECT_EQ(capture.DeliverSample(wrong.data(), c.length + delta, format, 0), 0) << delta;
        }
        EXPECT_TRUE(sink.frames.empty());
        std::vector<uint8_t> sample(c.length, 0x80);
        ASSERT_EQ(capture.DeliverSample(sample.data(), c.length, format, 0), 1);
        ASSERT_EQ(sink.frames.size(), 1u);
        EXPECT_EQ(sink.frames[0].width(), c.w);
        // A negative height marks a bottom-up source, but the frame it yields reports the positive
        // height.
        EXPECT_EQ(sink.frames[0].height(), std::abs(c.h));
    }
}

TEST(DeliverSampleTest, OddWidthPackedSamplesAreDropped) {
    // Pixel pairs share their chroma: the converter would read a whole pair past the last row.
    for (int32_t pixel_format : {kYUY2, kUYVY}) {
        SCOPED_TRACE(FormatName(pixel_format));
        const CaptureCapability format{5, 3, 30, pixel_format, false};
        // ExpectedSampleLength accepts 5 * 3 * 2 = 30 bytes, so the drop comes from the odd width
        // alone.
        EXPECT_EQ(ExpectedSampleLength(format), 30);
        TestCapture capture;
        RecordingSink sink;
        capture.SetSink(&sink);
        std::vector<uint8_t> sample(30, 0x80);
        EXPECT_EQ(capture.DeliverSample(sample.data(), 30, format, 0), 0);
        EXPECT_TRUE(sink.frames.empty());
    }
}

// Formats outside the known set, and sizes that are zero, negative in width or overflowing, must
// all give 0 and leave the sink empty.
TEST(DeliverSampleTest, UnknownFormatsAreDropped) {
    struct Case {
        int32_t format;
        int w, h;
        int64_t length;
    };
    const Case cases[] = {
        // Format 0 expects 0 bytes: a non-empty sample fails the size test, an empty one
        // reaches the converter, which knows no such FourCC.
        {kUnspecified, 4, 2, 16},
        {kUnspecified, 4, 2, 0},
        {11, 4, 2, 0},
        {-1, 4, 2, 0},
        // Sizes that leave nothing to convert into.
        {kI420, 0, 0, 0},
        {kMJPG, -4, 2, 16},
        {kMJPG, 4, INT32_MIN, 16},
        {kI420, 4, 2, -1},
        {kRGB24, -4, -2, 24},
        {kYUY2, 65536, 32768, int64_t{65536} * 32768 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     " / " + std::to_string(c.length));
        TestCapture capture;
        RecordingSink sink;
        capture.SetSink(&sink);
        // The buffer always holds 16 bytes, while the declared length can be far larger: 2^32 in
        // the last case. Each rejection therefore has to come from the declared format and length,
        // without reading past the buffer.
        std::vector<uint8_t> sample(16, 0x10);
        EXPECT_EQ(capture.DeliverSample(sample.data(), c.length, {c.w, c.h, 30, c.format, false}, 0), 0);
        EXPECT_TRUE(sink.frames.empty());
    }
    // kUnspecified maps to all ones, and IYUV shares I420's code, which matches the identical
    // planar layout MakeSample writes for both.
    EXPECT_EQ(PixelFormatToFourCc(kUnspecified), 0xFFFFFFFFu);
    EXPECT_EQ(PixelFormatToFourCc(kIYUV), PixelFormatToFourCc(kI420));
    EXPECT_EQ(PixelFormatToFourCc(kRGB24), 0x47423432u);  // "24BG"
}

TEST(DeliverSampleTest, SizesPast64BitsMatchNoSample) {
    // Sides at the ends of their range: width times height fits, a few bytes per pixel on top
    // of it does not, and must not wrap into a length a real sample could have.
    struct Case {
        int32_t format;
        int32_t w, h;
    };
    const Case cases[] = {
        {kARGB, INT32_MAX, INT32_MAX},  {kBGRA, INT32_MIN, INT32_MAX}, {kRGB24, INT32_MIN, INT32_MAX},
        {kRGB24, INT32_MAX, INT32_MIN}, {kARGB, INT32_MIN, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        // An overflowing size comes back as INT64_MAX, a length that no real buffer can reach.
        EXPECT_EQ(ExpectedSampleLength({c.w, c.h, 30, c.format, false}), INT64_MAX);
    }
    // Wrapped, this one would come to 2^33 bytes.
    TestCapture capture;
    RecordingSink sink;
    capture.SetSink(&sink);
    std::vector<uint8_t> sample(16, 0);
    // (-2^31) * (2^31 - 1) * 4 is 2^33 - 2^64, which is 2^33 modulo 2^64, so this is the length
    // that a wrapped computation would wrongly accept.
    EXPECT_EQ(
        capture.DeliverSample(sample.data(), int64_t{1} << 33, {INT32_MIN, INT32_MAX, 30, kARGB, false}, 0),
        0);
    EXPECT_TRUE(sink.frames.empty());
}

// Each format gets a 4-wide, two-colour sample. The test reads the first and last luma pixels and
// chroma at (0,0) and (1,1). Chroma row 1 covers luma rows 2 and 3, the lower half of four rows,
// so it must hold the lower colour.
TEST(DeliverSampleTest, EveryFormatConvertsToTheRightPicture) {
    struct Case {
        int32_t format;
        int h;  // negative: bottom-up source
    };
    const Case cases[] = {{kI420, 4}, {kIYUV, 4}, {kYV12, 4},   {kYUY2, 4},   {kUYVY, 4},  {kRGB24, 4},
                          {kARGB, 4}, {kBGRA, 4}, {kRGB565, 4}, {kRGB24, -4}, {kYUY2, -4}, {kI420, -4}};
    const Rgb red{255, 0, 0}, teal{0, 128, 128};
    const Rgb blue{0, 0, 255}, white{255, 255, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " height " + std::to_string(c.h));
        // 565 holds only a few exact levels; 0 and 255 survive it.
        const Rgb top = c.format == kRGB565 ? blue : red;
        const Rgb bottom = c.format == kRGB565 ? white : teal;
        const int w = 4, rows = std::abs(c.h);
        std::vector<uint8_t> sample = MakeSample(c.format, w, rows, top, bottom);
        TestCapture capture;
        RecordingSink sink;
        capture.SetSink(&sink);
        ASSERT_EQ(
            capture.DeliverSample(sample.data(), int64_t(sample.size()), {w, c.h, 30, c.format, false}, 0),
            1);
        ASSERT_EQ(sink.frames.size(), 1u);
        const I420BufferInterface* out = sink.frames[0].video_frame_buffer()->GetI420();
        ASSERT_NE(out, nullptr);
        // In memory the sample's first rows hold `top`; a bottom-up source shows them at the bottom.
        const Yuv upper = ToYuv(c.h < 0 ? bottom : top);
        const Yuv lower = ToYuv(c.h < 0 ? top : bottom);
        EXPECT_NEAR(out->data_y()[0], upper.y, 2);
        // (rows - 1) * stride + w - 1 addresses the bottom-right luma pixel, so any row padding in
        // the output does not move the index.
        EXPECT_NEAR(out->data_y()[(rows - 1) * out->stride_y() + w - 1], lower.y, 2);
        EXPECT_NEAR(out->data_u()[0], upper.u, 2);
        EXPECT_NEAR(out->data_v()[0], upper.v, 2);
        EXPECT_NEAR(out->data_u()[out->stride_u() + 1], lower.u, 2);
        EXPECT_NEAR(out->data_v()[out->stride_v() + 1], lower.v, 2);
    }
}

TEST(DeliverSampleTest, BottomUpRgb24ComesOutUpright) {
    const int w = 640, h = 480;
    // The 640 * 480 * 3 bytes start as zeros, which is black and converts to Y = 16.
    std::vector<uint8_t> sample(size_t(w) * h * 3, 0);
    // The last row in memory is the top of a bottom-up picture: make it white.
    std::fill(sample.end() - w * 3, sample.end(), 255);
    TestCapture capture;
    RecordingSink sink;
    capture.SetSink(&sink);
    ASSERT_EQ(capture.DeliverSample(sample.data(), int64_t(sample.size()), {w, -h, 30, kRGB24, false}, 0), 1);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].width(), w);
    EXPECT_EQ(sink.frames[0].height(), h);
    const I420BufferInterface* out = sink.frames[0].video_frame_buffer()->GetI420();
    EXPECT_NEAR(out->data_y()[0], 235, 2);
    EXPECT_NEAR(out->data_y()[w - 1], 235, 2);
    // Output row 1 comes from the second-to-last row in memory, which is black, so only the first
    // output row is white.
    EXPECT_NEAR(out->data_y()[out->stride_y()], 16, 2);
    EXPECT_NEAR(out->data_y()[(h - 1) * out->stride_y()], 16, 2);
}

// A 64x48 JPEG must decode only when the declared width and absolute height equal its own; a
// damaged stream or a mismatched size delivers nothing.
TEST(DeliverSampleTest, MjpgIsDecodedAtItsOwnSizeOnly) {
    const Yuv top{200, 90, 160}, bottom{60, 170, 100};
    const std::vector<uint8_t> jpeg = MakeJpeg(64, 48, top, bottom);
    std::vector<uint8_t> garbage(jpeg.size());
    // Deterministic bytes of the same length as the JPEG, so only the content differs.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> broken_header = jpeg;
    // Keeps the first two bytes and overwrites the next 38 with 0xff.
    for (size_t i = 2; i < 40 && i < broken_header.size(); ++i) broken_header[i] = 0xff;
    std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    std::vector<uint8_t> header_only(jpeg.begin(), jpeg.begin() + 200);

    struct Case {
        const char* name;
        const std::vector<uint8_t>* data;
        int w, h;
        int expected;
    };
    const Case cases[] = {
        {"right size", &jpeg, 64, 48, 1},
        // A JPEG is top-down by its own definition: the sign of the height says nothing about it.
        {"negative height", &jpeg, 64, -48, 1},
        {"negative height, taller", &jpeg, 64, -64, 0},
        {"negative height, shorter", &jpeg, 64, -32, 0},
        {"narrower", &jpeg, 32, 48, 0},
        {"taller", &jpeg, 64, 64, 0},
        {"garbage", &garbage, 64, 48, 0},
        {"broken header", &broken_header, 64, 48, 0},
        {"truncated", &truncated, 64, 48, 0},
        {"header only", &header_only, 64, 48, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCapture capture;
        RecordingSink sink;
        capture.SetSink(&sink);
        EXPECT_EQ(
            capture.DeliverSample(c.data->data(), int64_t(c.data->size()), {c.w, c.h, 30, kMJPG, false}, 0),
            c.expected);
        ASSERT_EQ(sink.frames.size(), size_t(c.expected));
        if (!c.expected) continue;
        const I420BufferInterface* out = sink.frames[0].video_frame_buffer()->GetI420();
        EXPECT_EQ(out->width(), 64);
        EXPECT_EQ(out->height(), 48);
        // These points lie well inside each half. Luma (8,8) and chroma (4,4) fall in the top 24
        // rows, while luma (40,60) and chroma (20,30) fall in the bottom half; chroma (20,30) sits
        // over luma (40,60).
        EXPECT_NEAR(out->data_y()[8 * out->stride_y() + 8], top.y, 3);
        EXPECT_NEAR(out->data_u()[4 * out->stride_u() + 4], top.u, 3);
        EXPECT_NEAR(out->data_v()[4 * out->stride_v() + 4], top.v, 3);
        EXPECT_NEAR(out->data_y()[40 * out->stride_y() + 60], bottom.y, 3);
        EXPECT_NEAR(out->data_u()[20 * out->stride_u() + 30], bottom.u, 3);
        EXPECT_NEAR(out->data_v()[20 * out->stride_v() + 30], bottom.v, 3);
    }
}

// With FailAlignedAllocations armed, the expectations below are success, drop, success: a sample
// whose frame buffer cannot be allocated is dropped on its own, and later samples are delivered
// again.
TEST(DeliverSampleTest, NoMemoryForTheFrameDropsTheSample) {
    TestCapture capture;
    RecordingSink sink;
    capture.SetSink(&sink);
    std::vector<uint8_t> sample(16, 0x80);
    FailAlignedAllocations(2);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 0);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);
    // Cleared so that later tests allocate normally.
    ClearAlignedAllocationFailures();
    EXPECT_EQ(sink.frames.size(), 2u);
}

TEST(DeliverSampleTest, FrameFieldsAndBuffer) {
    TestCapture capture;
    RecordingSink sink;
    capture.SetSink(&sink);
    std::vector<uint8_t> sample(27, 0x80);
    const int64_t before = NowMs();
    ASSERT_EQ(capture.DeliverSample(sample.data(), 27, {5, 3, 30, kI420, false}, 0), 1);
    // The last argument becomes the frame's ntp_time_ms, as the second frame's 77 shows. id and
    // the RTP timestamp stay 0, and timestamp() falls between the wall-clock readings taken around
    // the deliveries.
    ASSERT_EQ(capture.DeliverSample(sample.data(), 27, {5, 3, 30, kI420, false}, 77), 1);
    const int64_t after = NowMs();
    ASSERT_EQ(sink.frames.size(), 2u);
    const VideoFrame& frame = sink.frames[0];
    EXPECT_EQ(frame.id(), 0);
    EXPECT_EQ(frame.timestamp_rtp(), 0u);
    EXPECT_EQ(frame.ntp_time_ms(), 0);
    EXPECT_EQ(sink.frames[1].ntp_time_ms(), 77);
    EXPECT_GE(frame.timestamp(), before);
    EXPECT_LE(frame.timestamp(), after);

    base::scoped_refptr<VideoFrameBuffer> buffer = frame.video_frame_buffer();
    const I420BufferInterface* i420 = buffer->GetI420();
    // The strides equal the widths with no padding: 5 for luma, (5 + 1) / 2 = 3 for chroma, and (3
    // + 1) / 2 = 2 chroma rows.
    EXPECT_EQ(i420->stride_y(), 5);
    EXPECT_EQ(i420->stride_u(), 3);
    EXPECT_EQ(i420->stride_v(), 3);
    EXPECT_EQ(i420->chroma_width(), 3);
    EXPECT_EQ(i420->chroma_height(), 2);
    // The luma plane starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(i420->data_y()) % 64, 0u);
    // Each sample gets a buffer of its own, held by the sink's copy and by us.
    EXPECT_NE(sink.frames[1].video_frame_buffer().get(), buffer.get());
    // Two references are expected: `buffer` here and the frame kept in the sink's vector.
    EXPECT_EQ(static_cast<const RefCountedI420FrameBuffer*>(i420)->ref_count(), 2);
}

// A fresh object requests 640x480 at 30 in I420 and has no sink and no device id. The base class's
// streaming calls all return false and leave their output arguments unchanged.
TEST(VideoCaptureBaseTest, DefaultsAndNoSink) {
    TestCapture capture;
    EXPECT_EQ(capture.requested_capability_, (CaptureCapability{640, 480, 30, kI420, false}));
    EXPECT_EQ(capture.sink_, nullptr);
    EXPECT_EQ(capture.device_unique_id(), nullptr);
    CaptureCapability cap{1, 2, 3, 4, true};
    std::vector<CaptureCapability> caps{cap};
    EXPECT_FALSE(capture.StartStreaming(cap));
    EXPECT_FALSE(capture.StopStreaming());
    EXPECT_FALSE(capture.IsStreaming());
    EXPECT_FALSE(capture.GetCurrentCapability(&cap));
    EXPECT_FALSE(capture.GetCapabilities(&caps));
    EXPECT_EQ(cap, (CaptureCapability{1, 2, 3, 4, true}));
    EXPECT_EQ(caps.size(), 1u);

    // Without a sink a good sample still makes a frame.
    std::vector<uint8_t> sample(16, 0);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);

    RecordingSink sink;
    capture.SetSink(&sink);
    // Setting a sink and then passing nullptr leaves no sink, so the next delivery still returns 1
    // but the recorder receives nothing.
    capture.SetSink(nullptr);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);
    EXPECT_TRUE(sink.frames.empty());
}

// A sink that holds the delivering thread inside OnVideoFrame until told to go on.
class GateSink : public VideoSinkInterface<VideoFrame> {
  public:
    // The first call blocks until Open; since `open` then stays true, later calls pass straight
    // through. `called_after_clear` records any call that began after the test marked ClearSink as
    // returned.
    void OnVideoFrame(const VideoFrame&) override {
        if (after_clear.load()) called_after_clear.store(true);
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        entered.notify_all();
        opened.wait(lock, [&] { return open; });
        leaving.store(true);
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        entered.wait(lock, [&] { return calls > 0; });
    }

    std::mutex mutex;
    std::condition_variable entered, opened;
    int calls = 0;
    bool open = false;
    // `leaving` is set just before a call returns; `after_clear` is set by the test once ClearSink
    // has returned.
    std::atomic<bool> leaving{false}, after_clear{false}, called_after_clear{false};
};

// A streaming thread delivers in a loop into a sink that holds the first call. ClearSink on
// another thread must block until that call leaves, and must then keep every later delivery away
// from the old sink.
TEST(VideoCaptureBaseTest, ClearSinkWaitsForTheDeliveryUnderWay) {
    TestCapture capture;
    GateSink sink;
    capture.SetSink(&sink);
    std::atomic<bool> stop{false};
    std::vector<uint8_t> sample(16, 0);
    std::thread streaming([&] {
        while (!stop.load()) capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0);
    });
    sink.WaitEntered();

    std::atomic<bool> cleared{false};
    std::thread host([&] {
        capture.ClearSink();
        // The delivery that held the sink must have finished before ClearSink returned.
        EXPECT_TRUE(sink.leaving.load());
        sink.after_clear.store(true);
        cleared.store(true);
    });
    // ClearSink cannot get past the delivery that is still inside the sink.
    std::this_thread::sleep_for(20ms);
    // Checked after a 20 ms pause, while the sink still holds the first call.
    EXPECT_FALSE(cleared.load());
    sink.Open();
    host.join();
    // Samples keep arriving; none reaches the old sink.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(capture.DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);
    stop.store(true);
    streaming.join();
    EXPECT_FALSE(sink.called_after_clear.load());
}

// Does one thing to its capture object from inside OnVideoFrame.
class ReentrantSink : public VideoSinkInterface<VideoFrame> {
  public:
    std::function<void()> action;
    int calls = 0;
    // `action` runs inside the delivery, while the capture object is still delivering.
    void OnVideoFrame(const VideoFrame&) override {
        ++calls;
        if (action) action();
    }
};

// Three reentrant cases. SetSink from inside the sink takes effect for the next sample. ClearSink
// from inside leaves no sink. DeliverSample on the same object from inside is refused with 0,
// while the outer delivery still returns 1.
TEST(VideoCaptureBaseTest, SinkMayChangeTheSinkFromInsideItsCall) {
    std::vector<uint8_t> sample(16, 0);
    const CaptureCapability format{4, 2, 30, kYUY2, false};

    TestCapture capture;
    ReentrantSink first;
    RecordingSink second;
    first.action = [&] { capture.SetSink(&second); };
    capture.SetSink(&first);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.frames.size(), 1u);

    ReentrantSink clearing;
    clearing.action = [&] { capture.ClearSink(); };
    capture.SetSink(&clearing);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(clearing.calls, 1);
    EXPECT_EQ(capture.sink_, nullptr);

    // Feeding its own capture object from the sink would wait on itself: refused.
    ReentrantSink feeding;
    int inner = -1;
    feeding.action = [&] { inner = capture.DeliverSample(sample.data(), 16, format, 0); };
    capture.SetSink(&feeding);
    EXPECT_EQ(capture.DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(feeding.calls, 1);
}

TEST(VideoCaptureBaseTest, DroppingTheLastHandleInsideTheSinkDefersTheTeardown) {
    std::promise<std::thread::id> destroyed;
    std::future<std::thread::id> destroyed_on = destroyed.get_future();
    // The test keeps a plain pointer so it can keep delivering after the shared handle has been
    // dropped.
    std::shared_ptr<VideoCaptureInterface> handle = VideoCaptureBase::CreateShared<TestCapture>(&destroyed);
    TestCapture* capture = static_cast<TestCapture*>(handle.get());
    // The id is stored and read back unchanged.
    capture->set_device_unique_id("\\\\?\\usb#vid_046d&pid_0825");
    EXPECT_STREQ(capture->device_unique_id(), "\\\\?\\usb#vid_046d&pid_0825");

    ReentrantSink sink;
    sink.action = [&] { handle.reset(); };
    capture->SetSink(&sink);
    std::vector<uint8_t> sample(16, 0);
    // Like the capture graph's pin, the delivering thread holds the object by a plain pointer.
    EXPECT_EQ(capture->DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);
    EXPECT_EQ(sink.calls, 1);
    // The object is destroyed within 10 s, on a thread other than this one, which dropped the last
    // handle inside the sink.
    ASSERT_EQ(destroyed_on.wait_for(10s), std::future_status::ready);
    EXPECT_NE(destroyed_on.get(), std::this_thread::get_id());
}

// The last handle is dropped inside the first sink call while the lifecycle thread is blocked.
// Later samples must still be delivered without reaching the sink, and the object must be
// destroyed exactly once after the thread is released.
TEST(VideoCaptureBaseTest, SamplesAfterTheDropHandTheObjectOverOnce) {
    std::promise<std::thread::id> destroyed;
    std::future<std::thread::id> destroyed_on = destroyed.get_future();
    std::shared_ptr<VideoCaptureInterface> handle = VideoCaptureBase::CreateShared<TestCapture>(&destroyed);
    TestCapture* capture = static_cast<TestCapture*>(handle.get());
    // The teardown waits behind this task, so the stream goes on after the drop as it does
    // until the teardown has stopped the graph.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Blocks the lifecycle thread until `release` is given a value.
    CaptureLifecycleThread::Post([gate] { gate.wait(); });

    ReentrantSink sink;
    sink.action = [&] { handle.reset(); };
    capture->SetSink(&sink);
    std::vector<uint8_t> sample(16, 0);
    const CaptureCapability format{4, 2, 30, kYUY2, false};
    EXPECT_EQ(capture->DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(capture->DeliverSample(sample.data(), 16, format, 0), 1);
    EXPECT_EQ(capture->DeliverSample(sample.data(), 16, format, 0), 1);
    // The two later deliveries still return 1 but do not call the sink again.
    EXPECT_EQ(sink.calls, 1);

    release.set_value();
    CaptureLifecycleThread::Drain();  // whatever was handed over has run: one destruction
    // The future is ready as soon as Drain returns; a second destruction would have made the same
    // promise throw.
    ASSERT_EQ(destroyed_on.wait_for(0s), std::future_status::ready);
}

TEST(VideoCaptureBaseTest, HandleWithoutTheDeleterDropsSafelyInsideTheSink) {
    std::promise<std::thread::id> destroyed;
    std::future<std::thread::id> destroyed_on = destroyed.get_future();
    // std::make_shared gives the object no deleter from the base class, so dropping the last
    // handle inside the sink destroys it at once, on the delivering thread.
    std::shared_ptr<TestCapture> handle = std::make_shared<TestCapture>(&destroyed);
    TestCapture* capture = handle.get();
    ReentrantSink sink;
    sink.action = [&] { handle.reset(); };
    capture->SetSink(&sink);
    std::vector<uint8_t> sample(16, 0);
    // The object is gone when the sink returns; the delivery must not touch it again.
    EXPECT_EQ(capture->DeliverSample(sample.data(), 16, {4, 2, 30, kYUY2, false}, 0), 1);
    ASSERT_EQ(destroyed_on.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(destroyed_on.get(), std::this_thread::get_id());
}

TEST(VideoCaptureBaseTest, DeleterOutsideADeliveryDestroysBeforeItReturns) {
    std::thread::id lifecycle_thread;
    // The lambda has finished by the time Run returns, since its id is read right afterward.
    CaptureLifecycleThread::Run([&] { lifecycle_thread = std::this_thread::get_id(); });
    for (int i = 0; i < 2; ++i) {
        std::promise<std::thread::id> destroyed;
        std::future<std::thread::id> destroyed_on = destroyed.get_future();
        std::shared_ptr<TestCapture> handle = VideoCaptureBase::CreateShared<TestCapture>(&destroyed);
        // From any host thread: the object is gone when the last handle has been dropped, torn
        // down on the one lifecycle thread.
        std::thread([&] { handle.reset(); }).join();
        ASSERT_EQ(destroyed_on.wait_for(0s), std::future_status::ready);
        // The loop runs twice to check that a second object is torn down the same way.
        EXPECT_EQ(destroyed_on.get(), lifecycle_thread);
    }
}

// Records where and in which order its teardown runs; the stop can be held until released.
class TeardownProbe : public VideoCaptureBase {
  public:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        bool stop_entered = false, release_stop = false, stopped = false;
        bool destroyed = false, destroyed_after_stop = false;
        std::thread::id stop_thread, destroy_thread;

        // False when `what` did not come about in time.
        bool WaitFor(const std::function<bool()>& what) {
            std::unique_lock<std::mutex> lock(mutex);
            // The wait is limited to 10 s with `what` as its predicate, and its result is returned
            // unchanged.
            return platform::Clock::WaitFor(changed, lock, 10s, what);
        }
        void ReleaseStop() {
            std::lock_guard<std::mutex> lock(mutex);
            release_stop = true;
            changed.notify_all();
        }
    };

    explicit TeardownProbe(Record* record) : record_(record) {}
    // Writes under the record's mutex, so the test reads all fields consistently.
    ~TeardownProbe() override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->destroyed = true;
        record_->destroyed_after_stop = record_->stopped;
        record_->destroy_thread = std::this_thread::get_id();
        record_->changed.notify_all();
    }
    CameraControllerInterface* camera_controller() override { return nullptr; }
    VideoProcessingInterface* video_processing() override { return nullptr; }

  protected:
    void StopForTeardown() override {
        std::unique_lock<std::mutex> lock(record_->mutex);
        record_->stop_entered = true;
        record_->stop_thread = std::this_thread::get_id();
        record_->changed.notify_all();
        // Waits with the mutex released, so ReleaseStop and the test's reads can go ahead
        // meanwhile.
        record_->changed.wait(lock, [&] { return record_->release_stop; });
        record_->stopped = true;
    }

  private:
    Record* record_;
};

// For each place the last handle can be dropped, the stop must run off the lifecycle thread while
// that thread stays free for other work. Destruction must then follow the stop on the lifecycle
// thread.
TEST(VideoCaptureBaseTest, ATeardownStopsTheStreamOffTheLifecycleThreadAndBuildsGoOnMeanwhile) {
    std::thread::id lifecycle_thread;
    CaptureLifecycleThread::Run([&] { lifecycle_thread = std::this_thread::get_id(); });
    enum class Where { kHostThread, kOwnSink, kAnotherObjectsSink };
    struct Case {
        const char* name;
        Where where;
    };
    const Case cases[] = {
        {"last handle dropped on a host thread", Where::kHostThread},
        {"inside its own sink call", Where::kOwnSink},
        {"inside another capture object's sink call", Where::kAnotherObjectsSink},
    };
    std::vector<uint8_t> sample(16, 0);
    const CaptureCapability format{4, 2, 30, kYUY2, false};
    for (const Case& c : cases) {
        TeardownProbe::Record record;
        std::shared_ptr<VideoCaptureInterface> handle =
            VideoCaptureBase::CreateShared<TeardownProbe>(&record);
        auto* probe = static_cast<TeardownProbe*>(handle.get());
        TestCapture other;
        ReentrantSink dropping;
        dropping.action = [&] { handle.reset(); };
        // The thread that drops the last handle; the stop must not wait on it when it delivers.
        std::thread dropper([&] {
            switch (c.where) {
                case Where::kHostThread:
                    handle.reset();
                    break;
                case Where::kOwnSink:
                    probe->SetSink(&dropping);
                    probe->DeliverSample(sample.data(), 16, format, 0);
                    break;
                case Where::kAnotherObjectsSink:
                    other.SetSink(&dropping);
                    other.DeliverSample(sample.data(), 16, format, 0);
                    break;
            }
        });
        const std::thread::id dropping_thread = dropper.get_id();
        // Waits up to 10 s for StopForTeardown to start; a timeout is reported but the case goes
        // on.
        const bool stop_entered = record.WaitFor([&] { return record.stop_entered; });
        EXPECT_TRUE(stop_entered) << c.name;

        // While the stop waits (for the streaming thread, in a real capture object), the lifecycle
        // thread is free: a build does not queue behind it.
        std::mutex build_mutex;
        std::condition_variable build_done;
        bool built = false;
        std::thread builder([&] {
            // An empty task on the lifecycle thread; it must complete while the stop is still
            // held.
            CaptureLifecycleThread::Run([] {});
            std::lock_guard<std::mutex> lock(build_mutex);
            built = true;
            build_done.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(build_mutex);
            EXPECT_TRUE(platform::Clock::WaitFor(build_done, lock, 10s, [&] { return built; })) << c.name;
        }
        {
            std::lock_guard<std::mutex> lock(record.mutex);
            // Destruction has not happened yet because the stop is still held.
            EXPECT_FALSE(record.destroyed) << c.name;
            EXPECT_NE(record.stop_thread, lifecycle_thread) << c.name;
            // A host thread stops the stream itself; a delivering thread cannot wait for itself.
            if (c.where == Where::kHostThread) {
                EXPECT_EQ(record.stop_thread, dropping_thread) << c.name;
            } else {
                EXPECT_NE(record.stop_thread, dropping_thread) << c.name;
            }
        }
        // Releasing the stop lets the teardown finish. Drain then waits for work on the lifecycle
        // thread, after which the object must be gone.
        record.ReleaseStop();
        builder.join();
        dropper.join();
        CaptureLifecycleThread::Drain();
        std::lock_guard<std::mutex> lock(record.mutex);
        EXPECT_TRUE(record.destroyed) << c.name;
        // destroyed_after_stop copies `stopped` inside the destructor, so it proves the stop
        // finished before destruction began.
        EXPECT_TRUE(record.destroyed_after_stop) << c.name;
        EXPECT_EQ(record.destroy_thread, lifecycle_thread) << c.name;
    }
}

}  // namespace
}  // namespace orvane
