/*
 * Implements the capture pin's stream configuration and its streaming loop on top of the camera's
 * configuration and shared internal records. SetFormat, GetFormat and the capability queries read
 * a fresh copy of the camera config on each call, so config changes show at the next call.
 * SetFormat keeps the accepted type in format_ and appends a record of it to the camera's internal
 * formats list. Stream runs on the streaming thread: it takes buffers from the pin's allocator,
 * fills them with rendered test frames, stamps times and delivers them. While it runs it is
 * counted in the camera's sending counter, bumps samples per frame and notifies `delivered` each
 * time.
 */
#include "orvane/platform/sim/capture_pin.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "orvane/platform/sim/test_pattern.h"
#include "orvane/platform/win/clock.h"

namespace orvane::platform::sim {

using dshow::AllocMediaType;
using dshow::DeleteMediaType;
using dshow::VideoBitmapHeader;
using dshow::VideoFrameTime;

// The category and whether IKsPropertySet is offered are read from the config once, here, so later
// config changes do not alter them; 16 is what CategoryPin::Get reports through `returned`.
CapturePin::CapturePin(dshow::FilterBase* filter, std::shared_ptr<Camera> camera)
    : CategoryPin(filter, L"Capture", PINDIR_OUTPUT, camera->config().capture_category,
                  camera->config().capture_has_property_set, 16),
      camera_(std::move(camera)) {}

// The filter lock keeps the state check and the format swap from interleaving with a state change
// or connection. A running filter answers VFW_E_NOT_STOPPED even when the camera is absent, since
// that check comes first.
HRESULT CapturePin::SetFormat(AM_MEDIA_TYPE* pmt) {
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!camera_->present()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    // A null type clears the chosen format, so GetFormat and OwnTypes fall back to the camera's
    // caps and TryPeerTypesFirst is true again.
    if (pmt == nullptr) {
        DeleteMediaType(format_);
        format_ = nullptr;
        return S_OK;
    }
    if (!Acceptable(*pmt)) return VFW_E_INVALIDMEDIATYPE;
    // The copy is made before any peer negotiation, so a failed allocation leaves both the pin and
    // the connection unchanged.
    AM_MEDIA_TYPE* copy = AllocMediaType(*pmt);
    if (copy == nullptr) return E_OUTOFMEMORY;
    if (connected_ != nullptr) {
        // A connected pin changes format only when its peer takes the new type.
        HRESULT hr = connected_->QueryAccept(pmt) == S_OK ? ChangeMediaType(*pmt) : VFW_E_INVALIDMEDIATYPE;
        // On refusal the copy is dropped and the old format_ stays in place.
        if (FAILED(hr)) {
            DeleteMediaType(copy);
            return hr;
        }
    }
    DeleteMediaType(format_);
    format_ = copy;
    const BITMAPINFOHEADER* bmi = VideoBitmapHeader(*pmt);
    // Each successful non-null set appends one record under the camera's internal mutex, so
    // setting the same type twice leaves two records.
    auto& in = camera_->internal();
    std::lock_guard<std::mutex> records(in.mutex);
    in.formats.push_back({pmt->subtype, pmt->formattype, bmi->biWidth, bmi->biHeight, VideoFrameTime(*pmt)});
    return S_OK;
}

// Precedence: the connected type, then the format chosen by SetFormat, then the camera's first
// cap; with none of these it returns VFW_E_NO_TYPES.
HRESULT CapturePin::GetFormat(AM_MEDIA_TYPE** ppmt) {
    if (ppmt == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    if (connected_)
        *ppmt = AllocMediaType(mt_);
    else if (format_)
        *ppmt = AllocMediaType(*format_);
    else {
        CameraConfig config = camera_->config();
        if (config.caps.empty()) return VFW_E_NO_TYPES;
        *ppmt = MakeMediaType(config.caps[0]);
    }
    return *ppmt ? S_OK : E_OUTOFMEMORY;
}

// piSize is whatever the config says, not the struct's size; GetStreamCaps writes exactly that
// many bytes.
HRESULT CapturePin::GetNumberOfCapabilities(int* piCount, int* piSize) {
    if (piCount == nullptr || piSize == nullptr) return E_POINTER;
    *piCount = static_cast<int>(camera_->config().caps.size());
    *piSize = camera_->config().stream_caps_size;
    return S_OK;
}

HRESULT CapturePin::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) {
    if (ppmt == nullptr || pSCC == nullptr) return E_POINTER;
    *ppmt = nullptr;
    CameraConfig config = camera_->config();
    // The injected fault is checked before the range checks, so it can target any index, negative
    // or past the end.
    if (iIndex == config.fail_stream_caps_index) return config.fail_stream_caps_result;
    if (iIndex < 0) return E_INVALIDARG;
    // Past the end is S_FALSE with *ppmt left null, which ends an enumeration.
    if (iIndex >= static_cast<int>(config.caps.size())) return S_FALSE;
    const StreamCap& cap = config.caps[static_cast<std::size_t>(iIndex)];
    *ppmt = MakeMediaType(cap);
    if (*ppmt == nullptr) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS scc{};
    scc.guid = cap.format_type;
    // Each cap is one fixed size: input, cropping and output sizes are all the cap's width and
    // height.
    scc.InputSize = scc.MinCroppingSize = scc.MaxCroppingSize = {cap.width, cap.height};
    scc.MinOutputSize = scc.MaxOutputSize = {cap.width, cap.height};
    // Example: intervals {500, 200, 1000} give min 200 and max 1000; with no list both are the
    // cap's frame_time.
    LONGLONG min = cap.frame_time, max = cap.frame_time;
    if (!cap.frame_intervals.empty()) {
        min = *std::min_element(cap.frame_intervals.begin(), cap.frame_intervals.end());
        max = *std::max_element(cap.frame_intervals.begin(), cap.frame_intervals.end());
    }
    scc.MinFrameInterval = min;
    scc.MaxFrameInterval = max;
    // The caller's buffer holds the size GetNumberOfCapabilities reported, no more.
    std::size_t size = config.stream_caps_size > 0 ? static_cast<std::size_t>(config.stream_caps_size) : 0;
    std::memcpy(pSCC, &scc, std::min(size, sizeof(scc)));
    if (size > sizeof(scc)) std::memset(pSCC + sizeof(scc), 0, size - sizeof(scc));
    return S_OK;
}

// Ends when stop is set, the camera goes absent, the pin has no allocator or GetBuffer fails.
// `wake` cuts short the wait between frames, and `wait_mutex` guards only that wait.
void CapturePin::Stream(const std::atomic<bool>& stop, std::mutex& wait_mutex,
                        std::condition_variable& wake) {
    auto& in = camera_->internal();
    ++in.sending;
    int frame = 0;
    // Free running: the buffers that hold the picture already, with its length.
    std::map<BYTE*, LONG> painted;
    // The picture changes every eighth frame: one rendering serves until then (a JPEG costs more
    // than a frame's time at full HD). DV payloads carry their frame number and are made afresh.
    std::vector<BYTE> rendered;
    // -1 matches no frame / 8 value, so the first frame is rendered.
    int rendered_key = -1;
    // Frames keep to their times: the wait after a frame is what is left of its interval once the
    // frame has been made and taken, and a camera that fell behind starts afresh, not in a burst.
    Clock::time_point due = Clock::now();
    // An unplugged camera sends nothing more.
    while (!stop && camera_->present()) {
        IMediaSample* sample = nullptr;
        IMemAllocator* allocator = this->allocator();
        if (allocator == nullptr || FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0))) break;
        CameraConfig config = camera_->config();
        // Fires at most once, on the frame whose index equals switch_after_samples. The caches are
        // cleared whether or not the peer accepted, so the next frame is rendered afresh in
        // whatever type is then current.
        if (frame == config.switch_after_samples && config.switch_to) {
            if (AM_MEDIA_TYPE* next = MakeMediaType(*config.switch_to)) {
                // A format change mid-stream goes out only once the downstream pin accepts it.
                if (config.switch_unasked ||
                    (connected_ != nullptr && connected_->QueryAccept(next) == S_OK)) {
                    // The sample carries the new type only if the pin's own type change succeeded.
                    if (SUCCEEDED(ChangeMediaType(*next))) sample->SetMediaType(next);
                }
                DeleteMediaType(next);
                painted.clear();
                rendered_key = -1;
            }
        }
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        // In free-running mode a buffer seen before is sent as already painted, with no render or
        // copy. Otherwise every buffer is filled.
        const auto done = config.free_running ? painted.find(buffer) : painted.end();
        LONG length = 0;
        if (done != painted.end()) {
            length = done->second;
        } else {
            const GUID& subtype = media_type().subtype;
            const bool dv =
                subtype == MEDIASUBTYPE_dvsd || subtype == MEDIASUBTYPE_dvsl || subtype == MEDIASUBTYPE_dvhd;
            // Example: frames 0 to 7 share key 0 and one rendering, and frame 8 renders again. DV
            // sets the key to -1, so each of its frames renders.
            if (dv || rendered_key != frame / 8) {
                rendered = RenderFrame(media_type(), frame);
                rendered_key = dv ? -1 : frame / 8;
            }
            // A rendering larger than the sample is cut to the sample's size.
            length = std::min<LONG>(static_cast<LONG>(rendered.size()), sample->GetSize());
            if (length > 0) std::memcpy(buffer, rendered.data(), static_cast<std::size_t>(length));
            if (config.free_running) painted[buffer] = length;
        }
        sample->SetActualDataLength(length);
        REFERENCE_TIME frame_time = VideoFrameTime(media_type());
        // Fallback frame time when the current type carries none.
        if (frame_time <= 0) frame_time = 333333;
        // Times count from zero by frame number, not wall clock: frame 3 with frame time 400000
        // spans 1200000 to 1600000.
        REFERENCE_TIME start = frame * frame_time, end = start + frame_time;
        sample->SetTime(&start, &end);
        sample->SetSyncPoint(TRUE);
        Deliver(sample);
        sample->Release();
        ++frame;
        {
            std::lock_guard<std::mutex> lock(in.mutex);
            ++in.samples;
        }
        in.delivered.notify_all();
        // Free-running frames go out back to back, with no wait.
        if (config.free_running) continue;
        // Without a configured interval, the pace follows the media type's frame time, turned from
        // 100-ns units into microseconds by dividing by 10.
        auto interval = config.frame_interval.count() > 0 ? config.frame_interval
                                                          : std::chrono::microseconds(frame_time / 10);
        due += interval;
        if (due < Clock::now()) due = Clock::now();
        std::unique_lock<std::mutex> lock(wait_mutex);
        Clock::WaitUntil(wake, lock, due, [&] { return stop.load(); });  // paced in platform time
    }
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        // Waiters on `delivered` are woken after this drop, so they can see that the loop has
        // ended.
        --in.sending;
    }
    in.delivered.notify_all();
}

}  // namespace orvane::platform::sim
