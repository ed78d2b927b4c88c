/*
 * Tests VideoFrame and its Builder: fields set on the builder reach the built frame, width, height
 * and size come from the buffer or are zero without one, and the buffer's reference count is
 * tracked through building, copying and moving. Count reads that reference count so each test can
 * check who still holds the buffer.
 */
#include "orvane/video_frame.h"

#include <gtest/gtest.h>

#include <utility>

#include "orvane/src/i420_frame_buffer.h"

namespace orvane {
namespace {

using base::scoped_refptr;

// The static_cast does no check, so this works only on a buffer whose object really is a
// RefCountedI420FrameBuffer.
int Count(const scoped_refptr<I420FrameBuffer>& buffer) {
    return static_cast<RefCountedI420FrameBuffer*>(buffer.get())->ref_count();
}

TEST(VideoFrameTest, BuilderFillsEveryField) {
    scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(6, 4);
    VideoFrame::Builder builder;
    builder.set_id(0xbeef)
        .set_video_frame_buffer(buffer)
        .set_timestamp_ms(-5)
        .set_timestamp_rtp(0xfffffff0u)
        .set_ntp_time_ms(1234567890123);
    VideoFrame frame = builder.build();
    EXPECT_EQ(frame.id(), 0xbeef);
    EXPECT_EQ(frame.timestamp(), -5);
    EXPECT_EQ(frame.timestamp_rtp(), 0xfffffff0u);
    EXPECT_EQ(frame.ntp_time_ms(), 1234567890123);
    EXPECT_EQ(frame.width(), 6);
    EXPECT_EQ(frame.height(), 4);
    // 24 is 6 × 4 here.
    EXPECT_EQ(frame.size(), 24u);
    EXPECT_EQ(frame.video_frame_buffer().get(), buffer.get());
    // Ours, the builder's and the frame's.
    EXPECT_EQ(Count(buffer), 3);

    // Microseconds are stored as given, exactly like milliseconds.
    EXPECT_EQ(builder.set_timestamp_us(1500).build().timestamp(), 1500);
    // Both setters write the same field, so the later call replaces the earlier value. The frames
    // built on these two lines are temporaries and are gone again, so the count is back to 3
    // before the next step.
    EXPECT_EQ(builder.set_timestamp_ms(1500).build().timestamp(), 1500);

    // Replacing the builder's buffer gives up its old reference.
    builder.set_video_frame_buffer(nullptr);
    // 3 becomes 2: only the test's handle and the frame's are left.
    EXPECT_EQ(Count(buffer), 2);
}

TEST(VideoFrameTest, FrameWithoutBuffer) {
    VideoFrame frame = VideoFrame::Builder().set_id(3).build();
    EXPECT_EQ(frame.width(), 0);
    EXPECT_EQ(frame.height(), 0);
    EXPECT_EQ(frame.size(), 0u);
    EXPECT_FALSE(frame.video_frame_buffer());
    EXPECT_EQ(frame.id(), 3);
    EXPECT_EQ(frame.timestamp(), 0);
}

TEST(VideoFrameTest, CopiesShareAndMovesTakeTheBuffer) {
    scoped_refptr<I420FrameBuffer> buffer = I420FrameBuffer::Create(2, 2);
    VideoFrame frame =
        VideoFrame::Builder().set_id(7).set_video_frame_buffer(buffer).set_timestamp_ms(42).build();
    // 2 is the test's handle plus the frame's; the temporary builder has already been destroyed at
    // the end of the full expression.
    EXPECT_EQ(Count(buffer), 2);

    VideoFrame copy = frame;
    EXPECT_EQ(Count(buffer), 3);
    // Assigning a frame that already shares the same buffer leaves the count unchanged.
    copy = frame;
    EXPECT_EQ(Count(buffer), 3);
    VideoFrame& same = copy;
    copy = same;  // self-assignment keeps the buffer
    EXPECT_EQ(copy.video_frame_buffer().get(), buffer.get());
    EXPECT_EQ(Count(buffer), 3);

    VideoFrame moved = std::move(copy);
    // A move hands over the reference instead of adding one, so the count stays 3.
    EXPECT_EQ(Count(buffer), 3);
    EXPECT_FALSE(copy.video_frame_buffer());
    EXPECT_EQ(copy.id(), 7);  // fields other than the buffer stay
    EXPECT_EQ(copy.timestamp(), 42);
    EXPECT_EQ(moved.id(), 7);

    scoped_refptr<I420FrameBuffer> other = I420FrameBuffer::Create(4, 2);
    VideoFrame target = VideoFrame::Builder().set_video_frame_buffer(other).build();
    target = std::move(moved);  // the target's old buffer goes
    EXPECT_EQ(Count(other), 1);
    EXPECT_EQ(target.width(), 2);
    EXPECT_EQ(Count(buffer), 3);
    target = frame;
    // target already holds this buffer, so copying frame into it adds no reference.
    EXPECT_EQ(Count(buffer), 3);
}

}  // namespace
}  // namespace orvane
