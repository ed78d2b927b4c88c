/*
 * Defines a video frame that pairs a shared pixel buffer with an id, a timestamp, an RTP timestamp
 * and an NTP time in milliseconds. A Builder gathers those fields through chainable setters and
 * makes the frame in build(). Copying a frame shares the buffer reference instead of duplicating
 * pixels, and moving hands the reference over. Width, height and size are asked of the buffer and
 * are 0 without one. The file also gives out-of-line defaults for the sink interface of this frame
 * type.
 */
#include "orvane/video_frame.h"

#include <utility>

namespace orvane {

VideoFrame::VideoFrame(uint16_t id, const base::scoped_refptr<VideoFrameBuffer>& buffer, int64_t timestamp,
                       uint32_t timestamp_rtp, int64_t ntp_time_ms)
    : id_(id),
      buffer_(buffer),
      timestamp_(timestamp),
      timestamp_rtp_(timestamp_rtp),
      ntp_time_ms_(ntp_time_ms) {}

VideoFrame::VideoFrame(const VideoFrame& other) = default;

// Scalars are copied; only the buffer reference is moved out of other.
VideoFrame::VideoFrame(VideoFrame&& other) noexcept
    : id_(other.id_),
      buffer_(std::move(other.buffer_)),
      timestamp_(other.timestamp_),
      timestamp_rtp_(other.timestamp_rtp_),
      ntp_time_ms_(other.ntp_time_ms_) {}

VideoFrame& VideoFrame::operator=(const VideoFrame& other) {
    id_ = other.id_;
    buffer_ = other.buffer_;  // referenced before the old one goes, so self-assignment is safe
    timestamp_ = other.timestamp_;
    timestamp_rtp_ = other.timestamp_rtp_;
    ntp_time_ms_ = other.ntp_time_ms_;
    return *this;
}

VideoFrame& VideoFrame::operator=(VideoFrame&& other) noexcept {
    // A self-move returns at once, leaving every field untouched.
    if (this == &other) return *this;
    id_ = other.id_;
    buffer_ = std::move(other.buffer_);
    timestamp_ = other.timestamp_;
    timestamp_rtp_ = other.timestamp_rtp_;
    ntp_time_ms_ = other.ntp_time_ms_;
    return *this;
}

VideoFrame::~VideoFrame() = default;

// A frame built without a buffer reports 0 for width and height, and so 0 for size().
int VideoFrame::width() const { return buffer_ ? buffer_->width() : 0; }
int VideoFrame::height() const { return buffer_ ? buffer_->height() : 0; }

// Multiplied as unsigned 32-bit values, so 640 by 480 gives 307200.
uint32_t VideoFrame::size() const { return static_cast<uint32_t>(width()) * static_cast<uint32_t>(height()); }

base::scoped_refptr<VideoFrameBuffer> VideoFrame::video_frame_buffer() const { return buffer_; }

VideoFrame::Builder::Builder() = default;
VideoFrame::Builder::Builder(const Builder& other) = default;
VideoFrame::Builder& VideoFrame::Builder::operator=(const Builder& other) = default;
VideoFrame::Builder::~Builder() = default;

// Each call makes a new frame from the fields set so far; the builder is left as it was and can
// build again.
VideoFrame VideoFrame::Builder::build() const {
    return VideoFrame(id_, buffer_, timestamp_, timestamp_rtp_, ntp_time_ms_);
}

VideoFrame::Builder& VideoFrame::Builder::set_id(uint16_t id) {
    id_ = id;
    return *this;
}

VideoFrame::Builder& VideoFrame::Builder::set_video_frame_buffer(
    const base::scoped_refptr<VideoFrameBuffer>& buffer) {
    buffer_ = buffer;
    return *this;
}

VideoFrame::Builder& VideoFrame::Builder::set_timestamp_ms(int64_t timestamp_ms) {
    timestamp_ = timestamp_ms;
    return *this;
}

VideoFrame::Builder& VideoFrame::Builder::set_timestamp_us(int64_t timestamp_us) {
    timestamp_ = timestamp_us;
    return *this;
}

VideoFrame::Builder& VideoFrame::Builder::set_timestamp_rtp(uint32_t timestamp_rtp) {
    timestamp_rtp_ = timestamp_rtp;
    return *this;
}

VideoFrame::Builder& VideoFrame::Builder::set_ntp_time_ms(int64_t ntp_time_ms) {
    ntp_time_ms_ = ntp_time_ms;
    return *this;
}

VideoSinkInterface<VideoFrame>::VideoSinkInterface() = default;
// Copying a sink copies no state.
VideoSinkInterface<VideoFrame>::VideoSinkInterface(const VideoSinkInterface&) {}
VideoSinkInterface<VideoFrame>& VideoSinkInterface<VideoFrame>::operator=(const VideoSinkInterface&) {
    return *this;
}
VideoSinkInterface<VideoFrame>::~VideoSinkInterface() = default;
void VideoSinkInterface<VideoFrame>::OnDiscardedFrame() {}

}  // namespace orvane
