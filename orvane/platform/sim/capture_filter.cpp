/*
 * Implements the simulated capture filter that binding a camera's moniker creates.
 * BindCaptureFilter checks presence and configured bind faults before it builds a CaptureFilter.
 * The filter's pins, optional interfaces, control values and frame-rate lists all come from the
 * camera's configuration, which is read afresh at each call. Running the filter starts one
 * streaming thread that runs the capture pin's Stream loop, and pausing from running, stopping or
 * destruction ends it through StopStreaming. Control calls and queries are appended to the
 * camera's Internal record, and CameraOfFilter maps an interface back to its camera.
 */
#include "orvane/platform/sim/capture_filter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "orvane/platform/sim/capture_pin.h"
#include "orvane/platform/sim/ks_node.h"

namespace orvane::platform::sim {
namespace {

// {5A2C1F00-3B1E-4D7A-9C61-0B8E21C0CA01}: the class of the simulated capture filters.
constexpr CLSID kSimCaptureFilterClsid = {
    0x5A2C1F00, 0x3B1E, 0x4D7A, {0x9C, 0x61, 0x0B, 0x8E, 0x21, 0xC0, 0xCA, 0x01}};

class CaptureFilter final : public dshow::FilterBase,
                            public IAMVideoControl,
                            public ISpecifyPropertyPages,
                            public IKsTopologyInfo {
  public:
    explicit CaptureFilter(std::shared_ptr<Camera> camera)
        : FilterBase(kSimCaptureFilterClsid),
          camera_(std::move(camera)),
          camera_control_(this),
          proc_amp_(this) {
        // Pins are added in the order pins_before, capture pin, pins_after, and only extra pins
        // are numbered. One pin before and one after give "Pin 1", the capture pin, then "Pin 2".
        // The ++filters here is matched by --filters in the destructor.
        CameraConfig config = camera_->config();
        int n = 0;
        auto extra = [&](const ExtraPin& p) {
            pins_.push_back(new CategoryPin(this, L"Pin " + std::to_wstring(++n), p.direction, p.category,
                                            p.has_property_set, p.category_bytes));
        };
        for (const ExtraPin& p : config.pins_before) extra(p);
        if (config.has_capture_pin) {
            capture_pin_ = new CapturePin(this, camera_);
            pins_.push_back(capture_pin_);
        }
        for (const ExtraPin& p : config.pins_after) extra(p);
        ++camera_->internal().filters;
    }

    // These overrides give every interface base the single FilterBase reference count and
    // interface lookup.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return FilterBase::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return FilterBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return FilterBase::Release(); }

    // IAMVideoControl
    HRESULT STDMETHODCALLTYPE GetCaps(IPin*, LONG* flags) override {
        // A value of 0 reports no video control modes, consistent with SetMode and GetMode
        // answering E_NOTIMPL.
        if (flags == nullptr) return E_POINTER;
        *flags = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMode(IPin*, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMode(IPin*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentActualFrameRate(IPin*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMaxAvailableFrameRate(IPin* pin, LONG index, SIZE dims,
                                                       LONGLONG* rate) override {
        if (rate == nullptr) return E_POINTER;
        LONG count = 0;
        LONGLONG* list = nullptr;
        HRESULT hr = GetFrameRateList(pin, index, dims, &count, &list);
        if (hr != S_OK) return hr;
        // With an empty list nothing was allocated, so leaving here frees nothing.
        if (count == 0) return E_FAIL;
        *rate = *std::min_element(list, list + count);
        CoTaskMemFree(list);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrameRateList(IPin* pin, LONG index, SIZE dims, LONG* size,
                                               LONGLONG** rates) override {
        if (size == nullptr) return E_POINTER;
        // Only this filter's own capture pin has frame rates; a filter without a capture pin
        // refuses every pin.
        if (capture_pin_ == nullptr || pin != static_cast<IPin*>(capture_pin_)) return E_INVALIDARG;
        CameraConfig config = camera_->config();
        if (index < 0 || index >= static_cast<LONG>(config.caps.size())) return E_INVALIDARG;
        const StreamCap& cap = config.caps[static_cast<std::size_t>(index)];
        // The size must equal the capability's exactly: a 640x480 capability asked for with
        // 1280x720 is refused.
        if (dims.cx != cap.width || dims.cy != cap.height) return E_INVALIDARG;
        if (cap.frame_rate_list_result != S_OK) return cap.frame_rate_list_result;
        *size = static_cast<LONG>(cap.frame_intervals.size());
        // rates may be null when the caller only wants the count.
        if (rates) {
            *rates = nullptr;
            // An empty list answers *size 0 and a null *rates without allocating.
            if (!cap.frame_intervals.empty()) {
                *rates =
                    static_cast<LONGLONG*>(CoTaskMemAlloc(cap.frame_intervals.size() * sizeof(LONGLONG)));
                if (*rates == nullptr) return E_OUTOFMEMORY;
                std::memcpy(*rates, cap.frame_intervals.data(),
                            cap.frame_intervals.size() * sizeof(LONGLONG));
            }
        }
        return S_OK;
    }

    // ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override {
        if (pages == nullptr) return E_POINTER;
        CameraConfig config = camera_->config();
        if (config.get_pages_result != S_OK) return config.get_pages_result;
        // The caller owns pElems and frees it with CoTaskMemFree; an empty page list gives cElems
        // 0 and a null pElems.
        pages->cElems = static_cast<ULONG>(config.property_pages.size());
        pages->pElems = nullptr;
        if (!config.property_pages.empty()) {
            pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(config.property_pages.size() * sizeof(GUID)));
            if (pages->pElems == nullptr) return E_OUTOFMEMORY;
            std::memcpy(pages->pElems, config.property_pages.data(),
                        config.property_pages.size() * sizeof(GUID));
        }
        return S_OK;
    }

    // IKsTopologyInfo
    HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD* n) override {
        // The topology has no categories and no connections, so get_Category and
        // get_ConnectionInfo reject every index.
        if (n == nullptr) return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Category(DWORD, GUID*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD* n) override {
        if (n == nullptr) return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD, KSTOPOLOGY_CONNECTION*) override {
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_NodeName(DWORD, WCHAR*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* n) override {
        if (n == nullptr) return E_POINTER;
        *n = static_cast<DWORD>(camera_->config().topology_nodes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NodeType(DWORD id, GUID* type) override {
        if (type == nullptr) return E_POINTER;
        CameraConfig config = camera_->config();
        if (id >= config.topology_nodes.size()) return E_INVALIDARG;
        *type = config.topology_nodes[id];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD id, REFIID iid, void** ppv) override;

    std::shared_ptr<Camera> camera() const { return camera_; }
    CapturePin* capture_pin() const { return capture_pin_; }

  protected:
    // Each interface is offered only while its has_ flag is set, and the flag is read on every
    // query, so Update changes what later queries find. Any other riid gets null from here.
    void* QueryExtra(REFIID riid) override {
        CameraConfig config = camera_->config();
        if (riid == IID_IAMVideoControl && config.has_video_control)
            return static_cast<IAMVideoControl*>(this);
        if (riid == IID_IAMCameraControl && config.has_camera_control) return &camera_control_;
        if (riid == IID_IAMVideoProcAmp && config.has_proc_amp) return &proc_amp_;
        if (riid == IID_ISpecifyPropertyPages && config.has_property_pages)
            return static_cast<ISpecifyPropertyPages*>(this);
        if (riid == IID_IKsTopologyInfo && config.has_topology) return static_cast<IKsTopologyInfo*>(this);
        return nullptr;
    }

    // From stopped, the capture pin is activated before streaming. From running, the thread ends
    // with decommit false, so the allocator stays committed while paused.
    HRESULT OnPause(FILTER_STATE from) override {
        if (capture_pin_ == nullptr) return S_OK;
        if (from == State_Stopped) return capture_pin_->Active();
        if (from == State_Running) StopStreaming(false);
        return S_OK;
    }
    HRESULT OnRun() override {
        // A missing or unconnected capture pin runs without a thread and leaves the counters
        // unchanged, so StopStreaming finds nothing to join.
        if (capture_pin_ == nullptr || !capture_pin_->connected()) return S_OK;
        // stop_ is reset before the thread starts so that the new thread does not see the previous
        // stop.
        stop_ = false;
        ++camera_->internal().streaming;
        ++camera_->internal().stream_starts;
        // The thread shares stop_, wait_mutex_ and wake_ with StopStreaming, which uses them to
        // tell it to leave.
        thread_ = std::thread([this] { capture_pin_->Stream(stop_, wait_mutex_, wake_); });
        return S_OK;
    }
    HRESULT OnStop() override {
        StopStreaming(true);
        return S_OK;
    }
    // VFW_S_CANT_CUE is the DirectShow code for a live source that delivers nothing while paused.
    HRESULT StateResult() override { return state() == State_Paused ? VFW_S_CANT_CUE : S_OK; }

  private:
    ~CaptureFilter() override {
        // The thread is stopped and joined before the members it uses are destroyed.
        StopStreaming(true);
        --camera_->internal().filters;
    }

    // Ends the streaming thread; the last sample has left the downstream filter on return.
    void StopStreaming(bool decommit) {
        if (capture_pin_ == nullptr) return;
        {
            // stop_ is set under wait_mutex_ before the notify, so a thread that checks it under
            // that mutex cannot miss the wake-up between its check and its wait.
            std::lock_guard<std::mutex> lock(wait_mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // When stopping, the pin is deactivated even if no thread is running.
        if (decommit) capture_pin_->Inactive();  // wakes a GetBuffer that waits
        if (thread_.joinable()) {
            // The hook runs only when a thread is about to be joined, and before the join.
            if (const auto hook = camera_->config().while_stopping) hook();
            if (!decommit) {
                // Pausing keeps the allocator; a thread waiting for a buffer is woken by decommitting
                // and committing again.
                capture_pin_->Inactive();
                thread_.join();
                capture_pin_->Active();
            } else {
                thread_.join();
            }
            // The decrement happens only after a join, mirroring the increment in OnRun.
            --camera_->internal().streaming;
        }
    }

    // The camera-control and proc-amp faces share method names, so each is its own object.
    template <class Iface, bool kProcAmp>
    struct ControlFace final : Iface {
        explicit ControlFace(CaptureFilter* f) : filter(f) {}
        // Reference counts and lookups go to the filter, so a control interface pointer keeps the
        // whole filter alive.
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return filter->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return filter->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return filter->Release(); }
        HRESULT STDMETHODCALLTYPE GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* def,
                                           LONG* caps) override {
            if (!min || !max || !step || !def || !caps) return E_POINTER;
            // The query is recorded before any check, so unsupported properties and failed reads
            // also appear in control_queries.
            Record(ControlQuery::Op::kGetRange, property);
            CameraConfig config = filter->camera_->config();
            auto& table = kProcAmp ? config.proc_amp : config.camera_controls;
            auto it = table.find(property);
            if (it == table.end()) return E_PROP_ID_UNSUPPORTED;
            *min = it->second.min, *max = it->second.max, *step = it->second.step;
            *def = it->second.default_value, *caps = it->second.caps_flags;
            // The outputs are written before range_result is answered, so even a failing result
            // leaves the range in the caller's variables.
            return it->second.range_result;
        }
        HRESULT STDMETHODCALLTYPE Set(LONG property, LONG value, LONG flags) override {
            HRESULT result = S_OK;
            // The lookup, the checks and the write all happen inside Update under the camera's
            // lock, so another Set cannot slip in between the check and the write.
            filter->camera_->Update([&](CameraConfig& config) {
                auto& table = kProcAmp ? config.proc_amp : config.camera_controls;
                auto it = table.find(property);
                if (it == table.end()) {
                    result = E_PROP_ID_UNSUPPORTED;
                } else if (it->second.set_result != S_OK) {
                    result = it->second.set_result;
                } else if (value < it->second.min || value > it->second.max) {
                    result = E_INVALIDARG;
                } else {
                    it->second.value = value;
                    it->second.flags = flags;
                }
            });
            // Every Set is recorded with the caller's arguments, whether it was taken or refused.
            auto& in = filter->camera_->internal();
            std::lock_guard<std::mutex> lock(in.mutex);
            in.calls.push_back({kProcAmp, property, value, flags});
            return result;
        }
        HRESULT STDMETHODCALLTYPE Get(LONG property, LONG* value, LONG* flags) override {
            if (!value || !flags) return E_POINTER;
            Record(ControlQuery::Op::kGet, property);
            CameraConfig config = filter->camera_->config();
            auto& table = kProcAmp ? config.proc_amp : config.camera_controls;
            auto it = table.find(property);
            if (it == table.end()) return E_PROP_ID_UNSUPPORTED;
            // get_result is answered before the outputs are written, so they keep whatever the
            // caller had in them.
            if (it->second.get_result != S_OK) return it->second.get_result;
            *value = it->second.value;
            *flags = it->second.flags;
            return S_OK;
        }
        // Appends under the same Internal mutex that control_queries reads under.
        void Record(ControlQuery::Op op, LONG property) {
            auto& in = filter->camera_->internal();
            std::lock_guard<std::mutex> lock(in.mutex);
            in.queries.push_back({kProcAmp, op, property});
        }
        CaptureFilter* filter;
    };

    std::shared_ptr<Camera> camera_;
    CapturePin* capture_pin_ = nullptr;
    ControlFace<IAMCameraControl, false> camera_control_;
    ControlFace<IAMVideoProcAmp, true> proc_amp_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex wait_mutex_;
    std::condition_variable wake_;
};

HRESULT CaptureFilter::CreateNodeInstance(DWORD id, REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    CameraConfig config = camera_->config();
    // A configured result wins over everything, even when it is a success code, so S_OK can come
    // back with *ppv still null.
    if (config.create_node_result) return *config.create_node_result;
    if (id >= config.topology_nodes.size()) return E_INVALIDARG;
    // A node gets a KS control unless its id is listed in nodes_without_ks_control.
    bool has_control =
        std::find(config.nodes_without_ks_control.begin(), config.nodes_without_ks_control.end(), id) ==
        config.nodes_without_ks_control.end();
    return CreateKsNode(camera_, has_control, iid, ppv);
}

}  // namespace

HRESULT BindCaptureFilter(const std::shared_ptr<Camera>& camera, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Presence is checked before configured faults, and both paths set the thread's last error as
    // well as returning a failure.
    if (!camera->present()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    }
    CameraConfig config = camera->config();
    if (config.bind_result != S_OK) {
        SetLastError(config.bind_last_error);
        // bind_result is returned unchanged, with bind_last_error as the last error.
        return config.bind_result;
    }
    auto* filter = new (std::nothrow) CaptureFilter(camera);
    if (filter == nullptr) return E_OUTOFMEMORY;
    // binds counts every filter built, even when the QueryInterface below fails.
    ++camera->internal().binds;
    HRESULT hr = filter->QueryInterface(riid, ppv);
    // The caller's reference comes from QueryInterface, and Release gives up the creating one, so
    // a refused riid destroys the filter at once.
    filter->Release();
    return hr;
}

std::shared_ptr<Camera> CameraOfFilter(IUnknown* unknown) {
    if (unknown == nullptr) return nullptr;
    IBaseFilter* filter = nullptr;
    // Any object that yields an IBaseFilter is examined. dynamic_cast separates simulated capture
    // filters from other filters, which give null.
    if (FAILED(unknown->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter))) || !filter)
        return nullptr;
    auto* capture = dynamic_cast<CaptureFilter*>(filter);
    std::shared_ptr<Camera> camera = capture ? capture->camera() : nullptr;
    // The returned shared_ptr holds the camera, so releasing the filter here cannot end the
    // camera.
    filter->Release();
    return camera;
}

}  // namespace orvane::platform::sim
