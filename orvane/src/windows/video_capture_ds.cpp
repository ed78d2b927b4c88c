// The DirectShow capture object. Every graph change runs under streaming_mutex; frames never
// pass through here: the sink filter hands each sample to VideoCaptureBase::DeliverSample on
// the graph's streaming thread.
#include "orvane/src/windows/video_capture_ds.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "orvane/factory.h"
#include "orvane/log.h"
#include "orvane/src/capture_capability_compare.h"
#include "orvane/src/capture_lifecycle_thread.h"
#include "orvane/src/windows/com_object.h"
#include "orvane/src/windows/ds_utils.h"

namespace orvane {
namespace {

constexpr std::size_t kMaxDeviceIdLength = 1024;
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);  // 0x80070004
// AvgTimePerFrame lies at the same place in VIDEOINFOHEADER and VIDEOINFOHEADER2.
constexpr std::size_t kAvgTimePerFrameOffset = offsetof(VIDEOINFOHEADER, AvgTimePerFrame);
static_assert(kAvgTimePerFrameOffset == offsetof(VIDEOINFOHEADER2, AvgTimePerFrame));

bool IsDvSubtype(const GUID& subtype) {
    return subtype == MEDIASUBTYPE_dvsl || subtype == MEDIASUBTYPE_dvsd || subtype == MEDIASUBTYPE_dvhd;
}

// A media type from GetStreamCaps, freed with its format block when it goes.
struct MediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* mt) const { DestroyMediaType(mt); }
};
using MediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

}  // namespace

VideoCaptureDS::VideoCaptureDS() = default;

// Once Stop has returned the streaming thread has left the sink filter: no sample is delivered
// after it.
void VideoCaptureDS::StopForTeardown() {
    if (media_control) media_control->Stop();
}

VideoCaptureDS::~VideoCaptureDS() {
    // The shared handle's deleter has stopped the graph already; this stop is for an object that
    // never got that far. No filter is removed before it.
    if (media_control) media_control->Stop();
    if (graph_builder) {
        if (sink_filter) graph_builder->RemoveFilter(sink_filter.get());
        if (capture_filter) graph_builder->RemoveFilter(capture_filter.get());
        if (dv_decoder) graph_builder->RemoveFilter(dv_decoder.get());
    }
    camera_controller_ds.reset();
    video_processing_ds.reset();
    sink_pin.Reset();
    capture_pin.Reset();
    capture_filter.Reset();
    dv_decoder.Reset();
    media_control.Reset();
    dv_input_pin.Reset();
    dv_output_pin.Reset();
    graph_builder.Reset();
    // The filter's last reference: it goes with its pin.
    sink_filter.Reset();
    // device_info (ending its COM initialisation) and the base part follow as members go.
}

bool VideoCaptureDS::Init(const char* device_unique_id, bool connect) {
    if (device_unique_id == nullptr || std::strlen(device_unique_id) > kMaxDeviceIdLength) return false;
    set_device_unique_id(device_unique_id);
    if (this->device_unique_id() == nullptr) return false;

    if (device_info.Init() != 0) return false;
    capture_filter = ComPtr<IBaseFilter>(device_info.GetDeviceFilter(this->device_unique_id()));
    if (!capture_filter) return false;

    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                graph_builder.Receive())) ||
        !graph_builder)
        return false;
    if (FAILED(graph_builder->QueryInterface(IID_IMediaControl, media_control.Receive()))) return false;

    if (FAILED(graph_builder->AddFilter(capture_filter.get(), L"VideoCaptureFilter"))) return false;
    capture_pin = ComPtr<IPin>(FindOutputPin(capture_filter.get(), PIN_CATEGORY_CAPTURE));
    if (!capture_pin) return false;

    SinkFilter* sink = new (std::nothrow) ComObject<SinkFilter>(this);
    if (sink == nullptr) return false;
    sink->AddRef();
    sink_filter = ComPtr<SinkFilter>(sink);
    if (FAILED(graph_builder->AddFilter(sink_filter.get(), L"SinkFilter"))) return false;
    sink_pin = ComPtr<IPin>(FindFreeInputPin(sink_filter.get()));
    if (!sink_pin) return false;

    camera_controller_ds = std::make_unique<CameraControllerDS>(capture_filter.get());
    if (!camera_controller_ds->Init()) return false;
    video_processing_ds = std::make_unique<VideoProcessingDS>(capture_filter.get());
    if (!video_processing_ds->Init()) return false;

    if (!connect) return true;
    CaptureCapability initial;
    {
        std::lock_guard<std::mutex> lock(capability_mutex);
        initial = requested_capability_;
    }
    if (!ApplyCapability(initial)) return false;
    return SUCCEEDED(media_control->Pause());
}

bool VideoCaptureDS::ApplyCapability(const CaptureCapability& requested) {
    {
        std::lock_guard<std::mutex> lock(capability_mutex);
        requested_capability_ = requested;
    }

    CaptureCapability best;
    const int32_t index = device_info.FindBestCapability(device_unique_id(), requested, &best);
    if (index < 0) return false;
    if (best.max_fps > requested.max_fps) {
        best.max_fps = requested.max_fps;
    } else if (best.max_fps <= 0) {
        best.max_fps = 30;
    }

    StreamCapsRecord record{};
    if (device_info.GetStreamCapsRecord(index, &record) != 0) return false;

    bool is_dv = false;
    {
        ComPtr<IAMStreamConfig> stream_config;
        if (capture_pin->QueryInterface(IID_IAMStreamConfig, stream_config.Receive()) != S_OK) return false;
        // The pin fills as many bytes of the configuration structure as it says it has.
        int count = 0, size = 0;
        if (FAILED(stream_config->GetNumberOfCapabilities(&count, &size))) size = 0;
        // Memory for what the pin says it fills that cannot be had fails the format step.
        std::vector<BYTE> caps_buffer;
        try {
            caps_buffer.resize(std::max<std::size_t>(sizeof(VIDEO_STREAM_CONFIG_CAPS),
                                                     size > 0 ? static_cast<std::size_t>(size) : 0));
        } catch (const std::bad_alloc&) {
            return false;
        }
        AM_MEDIA_TYPE* raw = nullptr;
        HRESULT hr = stream_config->GetStreamCaps(record.stream_caps_index, &raw, caps_buffer.data());
        MediaTypePtr media_type(raw);
        if (FAILED(hr)) return false;
        // S_FALSE: no format to set; the pins agree on one themselves from the sink's offer.
        if (hr == S_OK && media_type) {
            if (best.max_fps > 0 && record.frame_rate_control) {
                if (media_type->pbFormat != nullptr &&
                    media_type->cbFormat >= kAvgTimePerFrameOffset + sizeof(REFERENCE_TIME)) {
                    const REFERENCE_TIME interval = static_cast<REFERENCE_TIME>(10000000.0 / best.max_fps);
                    std::memcpy(media_type->pbFormat + kAvgTimePerFrameOffset, &interval, sizeof(interval));
                }
            }
            sink_filter->RequestCapability(best);
            hr = stream_config->SetFormat(media_type.get());
            is_dv = IsDvSubtype(media_type->subtype);
        }
        if (FAILED(hr)) return false;
    }

    if (is_dv) return ConnectDVCamera() == 0;
    return graph_builder->ConnectDirect(capture_pin.get(), sink_pin.get(), nullptr) == S_OK;
}

int32_t VideoCaptureDS::ConnectDVCamera() {
    static constexpr char kFunction[] = "orvane::VideoCaptureDS::ConnectDVCamera";
    if (!dv_decoder) {
        HRESULT hr = CoCreateInstance(CLSID_DVVideoCodec, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      dv_decoder.Receive());
        if (hr != S_OK) {
            dv_decoder.Reset();
            return hr;
        }
        hr = graph_builder->AddFilter(dv_decoder.get(), L"VideoDecoderDV");
        if (hr != S_OK) return hr;
        dv_input_pin = ComPtr<IPin>(FindFreeInputPin(dv_decoder.get()));
        dv_output_pin = ComPtr<IPin>(FindOutputPin(dv_decoder.get(), GUID_NULL));
        if (!dv_input_pin || !dv_output_pin) return -1;
    }

    HRESULT hr = graph_builder->ConnectDirect(capture_pin.get(), dv_input_pin.get(), nullptr);
    if (hr != S_OK) {
        ORVANE_LOG_AT(310, kFunction, kLogError)
            << "Failed to connect capture device to the dv devoder: " << hr;
        return hr;
    }
    hr = graph_builder->ConnectDirect(dv_output_pin.get(), sink_pin.get(), nullptr);
    if (hr == S_OK) return 0;
    if (hr == kBusy) {
        ORVANE_LOG_AT(318, kFunction, kLogError) << "Failed to connect the capture device, busy";
    } else {
        ORVANE_LOG_AT(320, kFunction, kLogError)
            << "Failed to connect capture device to the send graph: " << hr;
    }
    return hr;
}

bool VideoCaptureDS::StartStreaming(const CaptureCapability& requested) {
    if (IsDeliveringOnThisThread()) {
        // Inside our own sink call, on the streaming thread: stopping the graph for a reconnection
        // would wait for this very thread, and another thread may hold streaming_mutex while it
        // waits for it too. Change nothing; the graph delivers, so the same request has nothing to
        // do but tell whether it runs.
        CaptureCapability last;
        {
            std::lock_guard<std::mutex> capability_lock(capability_mutex);
            last = requested_capability_;
        }
        if (!(requested == last)) return false;
        OAFilterState state = State_Stopped;
        media_control->GetState(0, &state);
        return state == State_Running;
    }
    std::lock_guard<std::mutex> lock(streaming_mutex);
    CaptureCapability last;
    {
        std::lock_guard<std::mutex> capability_lock(capability_mutex);
        last = requested_capability_;
    }
    if (!(requested == last)) {
        // Results not looked at: a pin that is not connected simply stays so. The decoder stays
        // in the graph for the next DV format.
        media_control->Stop();
        graph_builder->Disconnect(capture_pin.get());
        graph_builder->Disconnect(sink_pin.get());
        if (dv_decoder) {
            graph_builder->Disconnect(dv_input_pin.get());
            graph_builder->Disconnect(dv_output_pin.get());
        }
        if (!ApplyCapability(requested)) return false;
    }
    return SUCCEEDED(media_control->Run());
}

bool VideoCaptureDS::StopStreaming() {
    // Inside our own sink call the pause would wait for this very thread.
    if (IsDeliveringOnThisThread()) return false;
    std::lock_guard<std::mutex> lock(streaming_mutex);
    return SUCCEEDED(media_control->Pause());
}

bool VideoCaptureDS::IsStreaming() {
    OAFilterState state = State_Stopped;
    media_control->GetState(1000, &state);  // the state counts, whatever the result
    return state == State_Running;
}

bool VideoCaptureDS::GetCurrentCapability(CaptureCapability* capability) {
    if (capability == nullptr) return false;
    std::lock_guard<std::mutex> lock(capability_mutex);
    *capability = requested_capability_;
    return true;
}

bool VideoCaptureDS::GetCapabilities(std::vector<CaptureCapability>* capabilities) {
    if (capabilities == nullptr) return false;
    return device_info.GetCapabilities(device_unique_id(), capabilities) == 0;
}

CameraControllerInterface* VideoCaptureDS::camera_controller() { return camera_controller_ds.get(); }

VideoProcessingInterface* VideoCaptureDS::video_processing() { return video_processing_ds.get(); }

std::shared_ptr<VideoCaptureInterface> CreateVideoCaptureDS(const char* device_unique_id, bool connect) {
    if (device_unique_id == nullptr) return nullptr;
    // Built on the capture lifecycle thread, where it is also torn down (see
    // CaptureLifecycleThread): its COM initialisation begins and ends on that one thread.
    VideoCaptureDS* object = nullptr;
    CaptureLifecycleThread::Run([&] {
        object = new (std::nothrow) VideoCaptureDS();
        if (object != nullptr && !object->Init(device_unique_id, connect)) {
            delete object;
            object = nullptr;
        }
    });
    if (object == nullptr) return nullptr;
    return std::shared_ptr<VideoCaptureInterface>(object, VideoCaptureBase::Deleter());
}

std::shared_ptr<VideoCaptureInterface> Factory::CreateVideoCapture(const char* device_unique_id,
                                                                   bool connect) {
    return CreateVideoCaptureDS(device_unique_id, connect);
}

}  // namespace orvane
