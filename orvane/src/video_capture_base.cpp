#include "orvane/src/video_capture_base.h"

#include <libyuv/convert.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "orvane/src/capture_lifecycle_thread.h"
#include "orvane/src/i420_frame_buffer.h"

namespace orvane {

namespace {

constexpr uint32_t FourCc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The object whose delivery runs on this thread (its capture mutex held), if any.
thread_local const VideoCaptureBase* t_delivering = nullptr;
// Set when that object is destroyed from inside its own sink call, so the delivery must not
// touch it afterwards.
thread_local bool t_destroyed_while_delivering = false;

// Capture objects whose teardown no library thread could take: they stay as they are until the
// process ends.
std::atomic<VideoCaptureBase*> g_left_to_process_end{nullptr};

int64_t WallClockMs() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // duration_cast truncates toward zero, as the 100 ns count divided by 10,000 does.
    return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

uint32_t PixelFormatToFourCc(int32_t pixel_format) {
    switch (pixel_format) {
        case kI420:
        case kIYUV:  // same plane order as I420
            return FourCc('I', '4', '2', '0');
        case kRGB24:
            return FourCc('2', '4', 'B', 'G');
        case kARGB:
            return FourCc('A', 'R', 'G', 'B');
        case kRGB565:
            return FourCc('R', 'G', 'B', 'P');
        case kYUY2:
            return FourCc('Y', 'U', 'Y', '2');
        case kYV12:
            return FourCc('Y', 'V', '1', '2');
        case kUYVY:
            return FourCc('U', 'Y', 'V', 'Y');
        case kMJPG:
            return FourCc('M', 'J', 'P', 'G');
        case kBGRA:
            return FourCc('B', 'G', 'R', 'A');
        default:
            return 0xFFFFFFFFu;
    }
}

int64_t ExpectedSampleLength(const CaptureCapability& format) {
    // 64-bit so that a huge size cannot wrap into one that a short sample matches. Two 32-bit
    // sides always fit; a few bytes per pixel on top of them may not, and a size past 64 bits
    // is more than any sample holds.
    const int64_t w = format.width;
    const int64_t h = format.height < 0 ? -int64_t{format.height} : int64_t{format.height};
    const auto pixels_times = [&](int64_t bytes) {
        int64_t length;
        return __builtin_mul_overflow(w * h, bytes, &length) ? std::numeric_limits<int64_t>::max() : length;
    };
    switch (format.pixel_format) {
        case kI420:
        case kIYUV:
        case kYV12:
            return w * h + (h + 1) / 2 * ((w + 1) / 2) * 2;
        case kRGB24:
            return pixels_times(3);
        case kARGB:
        case kBGRA:
            return pixels_times(4);
        case kRGB565:
        case kYUY2:
        case kUYVY:
            return pixels_times(2);
        case kMJPG:
            return -1;
        default:
            return 0;
    }
}

VideoCaptureBase::VideoCaptureBase() = default;

VideoCaptureBase::~VideoCaptureBase() {
    if (t_delivering == this) {
        // Destroyed from inside our own sink call: this thread already holds the mutex. Let
        // the delivery know, and leave the mutex unlocked so it can be destroyed.
        sink_ = nullptr;
        t_destroyed_while_delivering = true;
        t_delivering = nullptr;
        capture_mutex_.unlock();
    } else {
        std::lock_guard<std::mutex> lock(capture_mutex_);
        sink_ = nullptr;
    }
    std::free(device_unique_id_);
}

void VideoCaptureBase::set_device_unique_id(const char* id) {
    std::free(device_unique_id_);
    device_unique_id_ = nullptr;
    if (!id) return;
    const size_t size = std::strlen(id) + 1;
    device_unique_id_ = static_cast<char*>(std::malloc(size));
    if (device_unique_id_) std::memcpy(device_unique_id_, id, size);
}

bool VideoCaptureBase::IsDeliveringOnThisThread() const { return t_delivering == this; }

void VideoCaptureBase::SetSink(VideoSinkInterface<VideoFrame>* sink) {
    if (IsDeliveringOnThisThread()) {
        sink_ = sink;  // the delivery on this thread holds the mutex already
        return;
    }
    std::lock_guard<std::mutex> lock(capture_mutex_);
    sink_ = sink;
}

void VideoCaptureBase::ClearSink() { SetSink(nullptr); }

bool VideoCaptureBase::StartStreaming(const CaptureCapability&) { return false; }
bool VideoCaptureBase::StopStreaming() { return false; }
bool VideoCaptureBase::IsStreaming() { return false; }
bool VideoCaptureBase::GetCurrentCapability(CaptureCapability*) { return false; }
bool VideoCaptureBase::GetCapabilities(std::vector<CaptureCapability>*) { return false; }

// Holds the capture mutex for one delivery and marks this thread as delivering.
class VideoCaptureBase::DeliveryScope {
  public:
    explicit DeliveryScope(VideoCaptureBase* owner) : owner_(owner), outer_(t_delivering) {
        owner_->capture_mutex_.lock();
        t_delivering = owner_;
    }
    ~DeliveryScope() {
        t_delivering = outer_;
        if (t_destroyed_while_delivering) {
            // The sink dropped the last reference and the object is gone; its destructor
            // released the mutex.
            t_destroyed_while_delivering = false;
            return;
        }
        const uint64_t held_teardown = owner_->held_teardown_;
        owner_->capture_mutex_.unlock();
        // The sink dropped the last handle: the delivery is over, so its teardown may run and
        // the object may go from now on.
        if (held_teardown != 0) CaptureLifecycleThread::LetGo(held_teardown);
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

  private:
    VideoCaptureBase* owner_;
    const VideoCaptureBase* outer_;
};

int VideoCaptureBase::DeliverSample(const uint8_t* data, int64_t length, const CaptureCapability& format,
                                    int64_t capture_time_ms) {
    // A sink feeding its own capture object would wait on itself.
    if (IsDeliveringOnThisThread()) return 0;
    // A height of INT_MIN has no absolute value in 32 bits.
    if (length < 0 || format.height == std::numeric_limits<int32_t>::min()) return 0;

    DeliveryScope scope(this);

    const int w = format.width;
    const int h = format.height < 0 ? -format.height : format.height;
    if (format.pixel_format != kMJPG && ExpectedSampleLength(format) != length) return 0;
    // The converter reads packed 4:2:2 rows in whole pixel pairs, past the end of a sample of
    // odd width that has the length above.
    if ((format.pixel_format == kYUY2 || format.pixel_format == kUYVY) && (w & 1)) return 0;

    const int chroma_stride = static_cast<int>((int64_t{w} + 1) / 2);
    base::scoped_refptr<I420FrameBuffer> buffer =
        I420FrameBuffer::Create(w, h, w, chroma_stride, chroma_stride);
    if (!buffer) return 0;

    // A negative source height makes the converter flip, so bottom-up samples come out upright.
    // A JPEG is top-down by its own definition, and the JPEG path cannot flip: it would write
    // past the frame or leave it unwritten. So an MJPG sample converts at the height's size.
    const int source_height = format.pixel_format == kMJPG ? h : format.height;
    const int converted = libyuv::ConvertToI420(
        data, static_cast<size_t>(length), buffer->mutable_data_y(), buffer->stride_y(),
        buffer->mutable_data_u(), buffer->stride_u(), buffer->mutable_data_v(), buffer->stride_v(), 0, 0, w,
        source_height, w, h, libyuv::kRotate0, PixelFormatToFourCc(format.pixel_format));
    if (converted != 0) return 0;

    const VideoFrame frame = VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(0)
                                 .set_timestamp_ms(WallClockMs())
                                 .set_ntp_time_ms(capture_time_ms)
                                 .build();
    if (sink_) sink_->OnVideoFrame(frame);
    return 1;
}

void VideoCaptureBase::HandOver(VideoCaptureBase* object, bool inside_own_delivery) {
    // The delivery whose sink dropped the object ends before its teardown starts, so that the
    // object is not pulled from under it. Held, not waited for on the stop thread: a process that
    // exits inside that delivery ends the library's threads on this very thread.
    const bool queued = CaptureLifecycleThread::PostTeardown(
        [object] { object->StopForTeardown(); }, [object] { delete object; },
        inside_own_delivery ? &object->held_teardown_ : nullptr);
    if (!queued) LeaveToProcessEnd(object);
}

void VideoCaptureBase::LeaveToProcessEnd(VideoCaptureBase* object) {
    // Listed, not freed: the object stays reachable, as it is meant to stay.
    object->next_left_ = g_left_to_process_end.load();
    while (!g_left_to_process_end.compare_exchange_weak(object->next_left_, object)) {
    }
}

void VideoCaptureBase::Deleter::operator()(VideoCaptureBase* object) const {
    if (!object) return;
    if (object->IsDeliveringOnThisThread()) {
        // The delivery on this thread holds the mutex: no frame reaches the sink from now on.
        // The teardown is held until this delivery has ended.
        object->sink_ = nullptr;
        HandOver(object, true);
        return;
    }
    if (t_delivering != nullptr || CaptureLifecycleThread::IsCurrent()) {
        HandOver(object, false);
        return;
    }
    // The stop waits for the streaming thread here, not on the lifecycle thread, where a sink
    // that opens a camera meanwhile has its camera built.
    object->StopForTeardown();
    CaptureLifecycleThread::Run([object] { delete object; });
}

}  // namespace orvane
