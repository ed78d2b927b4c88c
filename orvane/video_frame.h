// Captured frames and the host's frame receiver.
#pragma once

#include <cstdint>

#include "orvane/export.h"
#include "orvane/scoped_refptr.h"
#include "orvane/video_frame_buffer.h"

namespace orvane {

class ORVANE_EXPORT VideoFrame {
  public:
    class Builder;

    VideoFrame(const VideoFrame& other);
    VideoFrame(VideoFrame&& other) noexcept;
    VideoFrame& operator=(const VideoFrame& other);
    VideoFrame& operator=(VideoFrame&& other) noexcept;
    ~VideoFrame();

    // 0 without a buffer.
    int width() const;
    int height() const;
    uint32_t size() const;
    base::scoped_refptr<VideoFrameBuffer> video_frame_buffer() const;

    uint16_t id() const { return id_; }
    // In the unit the builder was given; frames from capture carry wall-clock milliseconds.
    int64_t timestamp() const { return timestamp_; }
    uint32_t timestamp_rtp() const { return timestamp_rtp_; }
    int64_t ntp_time_ms() const { return ntp_time_ms_; }

  private:
    VideoFrame(uint16_t id, const base::scoped_refptr<VideoFrameBuffer>& buffer, int64_t timestamp,
               uint32_t timestamp_rtp, int64_t ntp_time_ms);

    uint16_t id_;
    base::scoped_refptr<VideoFrameBuffer> buffer_;
    int64_t timestamp_;
    uint32_t timestamp_rtp_;
    int64_t ntp_time_ms_;
};

class ORVANE_EXPORT VideoFrame::Builder {
  public:
    Builder();
    Builder(const Builder& other);
    Builder& operator=(const Builder& other);
    ~Builder();

    VideoFrame build() const;

    Builder& set_id(uint16_t id);
    Builder& set_video_frame_buffer(const base::scoped_refptr<VideoFrameBuffer>& buffer);
    // Both store the value unchanged; the frame does not record which one was used.
    Builder& set_timestamp_ms(int64_t timestamp_ms);
    Builder& set_timestamp_us(int64_t timestamp_us);
    Builder& set_timestamp_rtp(uint32_t timestamp_rtp);
    Builder& set_ntp_time_ms(int64_t ntp_time_ms);

  private:
    uint16_t id_ = 0;
    base::scoped_refptr<VideoFrameBuffer> buffer_;
    int64_t timestamp_ = 0;
    uint32_t timestamp_rtp_ = 0;
    int64_t ntp_time_ms_ = 0;
};

template <typename FrameT>
class VideoSinkInterface;

// Receives captured frames on the capture thread. The frame is passed by reference; keep a
// copy (or its buffer) to hold on to the pixels after the call.
template <>
class ORVANE_EXPORT VideoSinkInterface<VideoFrame> {
  public:
    VideoSinkInterface();
    VideoSinkInterface(const VideoSinkInterface&);
    VideoSinkInterface& operator=(const VideoSinkInterface&);
    virtual ~VideoSinkInterface();

    virtual void OnVideoFrame(const VideoFrame& frame) = 0;
    virtual void OnDiscardedFrame();
};

}  // namespace orvane
