/*
 * Simulates DirectShow capture devices inside the process. A global camera list feeds a system
 * device enumerator whose monikers bind to capture filters and property bags, each built from the
 * camera's config at that moment. A capture filter owns an optional capture pin and extra category
 * pins; running it starts a thread that renders test frames into allocator buffers and delivers
 * them until it is stopped. Firmware stores fixed-size byte values keyed by property set, selector
 * and node, records every request, and answers topology-node KsProperty calls, including a 60-byte
 * packet protocol with reply callbacks. Filters, pins and nodes record counters and calls in
 * Camera::Internal for tests to read.
 */
#include "orvane/platform/sim_camera.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>

#include "orvane/platform/filter_base.h"
#include "orvane/platform/test_pattern.h"

namespace orvane::platform::sim {

// ---- helpers ------------------------------------------------------------------------------

LONGLONG IntervalForFps(int fps) { return fps > 0 ? 10000000LL / fps : 0; }

// Sets only subtype, size, frame time and format type; every other field keeps StreamCap's
// default.
StreamCap Cap(GUID subtype, LONG width, LONG height, int fps, GUID format_type) {
    StreamCap cap;
    cap.subtype = subtype;
    cap.width = width;
    cap.height = height;
    cap.frame_time = IntervalForFps(fps);
    cap.format_type = format_type;
    return cap;
}

namespace {

// Holds the BITMAPINFOHEADER compression code and the bits per pixel for one subtype.
struct LayoutInfo {
    DWORD compression;
    WORD bit_count;
};

// RGB subtypes map to BI_RGB or BI_BITFIELDS with their pixel depth. Every other subtype uses its
// Data1 as the compression code, with 12 bits for the planar 4:2:0 subtypes listed, 24 for MJPG
// and DV, and 16 for anything else.
LayoutInfo Layout(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_RGB24) return {BI_RGB, 24};
    if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_ARGB32) return {BI_RGB, 32};
    if (subtype == MEDIASUBTYPE_RGB565) return {BI_BITFIELDS, 16};
    WORD bits = 16;
    if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV || subtype == MEDIASUBTYPE_YV12 ||
        subtype == MEDIASUBTYPE_NV12)
        bits = 12;
    else if (subtype == MEDIASUBTYPE_MJPG)
        bits = 24;
    else if (subtype == MEDIASUBTYPE_dvsd || subtype == MEDIASUBTYPE_dvsl || subtype == MEDIASUBTYPE_dvhd)
        bits = 24;
    return {subtype.Data1, bits};  // FourCC subtypes carry their code in the first field
}

// A media type of a capability, in task memory.
AM_MEDIA_TYPE* MakeMediaType(const StreamCap& cap) {
    // Both the media type and its format block come from task memory, so DeleteMediaType frees
    // them. If the format allocation fails, the type itself is freed and null is returned.
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (mt == nullptr) return nullptr;
    std::memset(mt, 0, sizeof(*mt));
    mt->majortype = cap.major;
    mt->subtype = cap.subtype;
    mt->formattype = cap.format_type;
    LayoutInfo layout = Layout(cap.subtype);
    // A negative height marks a top-down image; the size uses its magnitude.
    LONG abs_height = cap.height < 0 ? -cap.height : cap.height;
    // The image size is width times height times bits over 8. For example, 640x480 at 12 bits
    // gives 640 * 480 * 12 / 8 = 460800 bytes.
    DWORD image = static_cast<DWORD>(cap.width) * static_cast<DWORD>(abs_height) * layout.bit_count / 8;
    // DV frames carry a fixed payload, whatever their width and height.
    if (cap.subtype == MEDIASUBTYPE_dvsd || cap.subtype == MEDIASUBTYPE_dvsl ||
        cap.subtype == MEDIASUBTYPE_dvhd)
        image = static_cast<DWORD>(kDvPayloadBytes);
    bool compressed = cap.subtype == MEDIASUBTYPE_MJPG;
    // MJPG samples vary in size, so they report no fixed sample size. Every other subtype reports
    // the computed image size.
    mt->bFixedSizeSamples = compressed ? FALSE : TRUE;
    mt->bTemporalCompression = FALSE;
    mt->lSampleSize = compressed ? 0 : image;
    BITMAPINFOHEADER* bmi = nullptr;
    // Only VideoInfo and VideoInfo2 get a format block. Any other format type leaves pbFormat null
    // and cbFormat 0.
    if (cap.format_type == FORMAT_VideoInfo2) {
        mt->cbFormat = sizeof(VIDEOINFOHEADER2);
        auto* vih = static_cast<VIDEOINFOHEADER2*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER2)));
        if (vih == nullptr) {
            CoTaskMemFree(mt);
            return nullptr;
        }
        std::memset(vih, 0, sizeof(*vih));
        vih->AvgTimePerFrame = cap.frame_time;
        vih->dwInterlaceFlags = cap.interlace_flags;
        // VideoInfo2 always carries a 4:3 picture aspect ratio, whatever the capability's width
        // and height.
        vih->dwPictAspectRatioX = 4;
        vih->dwPictAspectRatioY = 3;
        bmi = &vih->bmiHeader;
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    } else if (cap.format_type == FORMAT_VideoInfo) {
        mt->cbFormat = sizeof(VIDEOINFOHEADER);
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (vih == nullptr) {
            CoTaskMemFree(mt);
            return nullptr;
        }
        std::memset(vih, 0, sizeof(*vih));
        vih->AvgTimePerFrame = cap.frame_time;
        bmi = &vih->bmiHeader;
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    }
    if (bmi) {
        bmi->biSize = sizeof(BITMAPINFOHEADER);
        bmi->biWidth = cap.width;
        bmi->biHeight = cap.height;
        bmi->biPlanes = 1;
        bmi->biBitCount = layout.bit_count;
        bmi->biCompression = layout.compression;
        bmi->biSizeImage = image;
    }
    return mt;
}

// A type matches a capability when major type, subtype, format type and width agree and the
// heights agree in magnitude, so top-down and bottom-up images of one size both match. Frame time
// is not compared, and a type with no video bitmap header never matches.
bool SameFormat(const StreamCap& cap, const AM_MEDIA_TYPE& mt) {
    const BITMAPINFOHEADER* bmi = VideoBitmapHeader(mt);
    if (bmi == nullptr) return false;
    LONG h1 = cap.height < 0 ? -cap.height : cap.height;
    LONG h2 = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
    return mt.majortype == cap.major && mt.subtype == cap.subtype && mt.formattype == cap.format_type &&
           bmi->biWidth == cap.width && h1 == h2;
}

// These separate an unknown id in a known property set from a set that is not known at all.
constexpr HRESULT E_PROP_ID_UNSUPPORTED = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT E_PROP_SET_UNSUPPORTED = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);

}  // namespace

// ---- firmware -----------------------------------------------------------------------------

Firmware::Entry* Firmware::FindLocked(const GUID& set, ULONG selector, ULONG node) {
    // The caller must hold mutex_. kAnyNode on either side matches every node, so a lookup with
    // kAnyNode returns the first entry with this set and selector on any node.
    for (Entry& e : controls_)
        if (e.set == set && e.selector == selector &&
            (node == kAnyNode || e.node == kAnyNode || e.node == node))
            return &e;
    return nullptr;
}

void Firmware::AddControl(const GUID& set, ULONG selector, ULONG size, std::vector<BYTE> value, ULONG node) {
    // Padding with zeros or cutting to `size` fixes the control's length: SetControlValue later
    // resizes to it, and Handle refuses sets of any other length.
    value.resize(size, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding an existing set, selector and node replaces the stored value instead of adding a
    // second entry.
    for (Entry& e : controls_)
        if (e.set == set && e.selector == selector && e.node == node) {
            e.value = std::move(value);
            return;
        }
    controls_.push_back({set, selector, node, std::move(value)});
}

void Firmware::AddPacketControl(
    const GUID& set, std::function<std::string(BYTE command, const std::vector<BYTE>& payload)> reply,
    ULONG node) {
    // The packet control is a 60-byte value at kPacketSelector. Several replies may be registered
    // for one set; Handle uses the last one registered.
    AddControl(set, kPacketSelector, 60, {}, node);
    std::lock_guard<std::mutex> lock(mutex_);
    packet_units_.emplace_back(set, std::move(reply));
}

void Firmware::SetControlValue(const GUID& set, ULONG selector, std::vector<BYTE> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = FindLocked(set, selector, kAnyNode);
    if (e == nullptr) return;
    // Calls for an unknown control do nothing. A value of the wrong length is padded with zeros or
    // cut to the stored size.
    value.resize(e->value.size(), 0);
    e->value = std::move(value);
}

void Firmware::SetControlText(const GUID& set, ULONG selector, const std::string& text) {
    // The text's bytes are stored without a terminating zero and padded with zeros up to the
    // control's size.
    SetControlValue(set, selector, std::vector<BYTE>(text.begin(), text.end()));
}

std::vector<BYTE> Firmware::ControlValue(const GUID& set, ULONG selector) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the first entry for this set and selector on any node, or an empty vector when there
    // is none.
    for (const Entry& e : controls_)
        if (e.set == set && e.selector == selector) return e.value;
    return {};
}

std::vector<Firmware::Request> Firmware::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void Firmware::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

HRESULT Firmware::Handle(const KSP_NODE& request, void* data, ULONG length, ULONG* returned) {
    const GUID& set = request.Property.Set;
    ULONG selector = request.Property.Id;
    bool is_set = (request.Property.Flags & KSPROPERTY_TYPE_SET) != 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every request is recorded before anything else, so intercepted and failing calls also
        // appear in Requests. Data is kept only for sets.
        Request r{set, selector, request.Property.Flags, request.NodeId, {}, length};
        if (is_set && data != nullptr)
            r.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
        requests_.push_back(std::move(r));
    }
    if (intercept) {
        // An intercept that returns a value answers the request on its own; returning nullopt lets
        // normal handling run.
        if (std::optional<HRESULT> hr = intercept(request, data, length, returned)) return *hr;
    }
    // on_get runs before the lookup and without mutex_ held, so it can change the value this get
    // returns, for example through SetControlValue.
    if (!is_set && on_get) on_get(*this, set, selector);
    std::vector<BYTE> written;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = FindLocked(set, selector, request.NodeId);
        if (e == nullptr) {
            // Tells an unknown selector in a known set apart from an unknown set, looking only at
            // entries on this node or on any node.
            bool set_known = std::any_of(controls_.begin(), controls_.end(), [&](const Entry& c) {
                return c.set == set && (c.node == kAnyNode || c.node == request.NodeId);
            });
            return set_known ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
        }
        ULONG size = static_cast<ULONG>(e->value.size());
        if (!is_set) {
            // A get reports the full size even when the buffer is too small, and then returns
            // ERROR_MORE_DATA, so a caller can size its buffer and try again.
            if (returned) *returned = size;
            if (data == nullptr || length < size) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
            std::memcpy(data, e->value.data(), size);
            return S_OK;
        }
        // A set must carry exactly the control's size; a shorter or longer write fails and leaves
        // the value unchanged.
        if (data == nullptr || length != size) return E_INVALIDARG;
        std::memcpy(e->value.data(), data, size);
        // The written bytes are copied out so that the packet reply and on_set can run after
        // mutex_ is released.
        written = e->value;
        if (returned) *returned = 0;
    }
    // In a packet, byte 0 holds the command in its low 7 bits and a reply flag in bit 7, byte 1 is
    // echoed back, byte 2 is the payload length, and the payload starts at byte 3.
    if (selector == kPacketSelector && written.size() == 60) {
        std::function<std::string(BYTE, const std::vector<BYTE>&)> reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& unit : packet_units_)
                if (unit.first == set) reply = unit.second;
        }
        if (reply) {
            BYTE command = written[0] & 0x7F;
            // The length is capped at the 57 bytes that fit after the 3-byte header in 60; a
            // length byte of 80 is read as 57.
            std::size_t length = written[2] <= 57 ? written[2] : 57;
            std::string text =
                reply(command, std::vector<BYTE>(written.begin() + 3, written.begin() + 3 + length));
            // With bit 7 set, the reply text, cut to 57 bytes, replaces the stored value. The next
            // get reads it in the same layout, with byte 0 holding the command without bit 7: a
            // write with byte 0 = 0x81 is read back with byte 0 = 0x01.
            if (written[0] & 0x80) {
                if (text.size() > 57) text.resize(57);
                std::vector<BYTE> packet(60, 0);
                packet[0] = command;
                packet[1] = written[1];
                packet[2] = static_cast<BYTE>(text.size());
                std::copy(text.begin(), text.end(), packet.begin() + 3);
                SetControlValue(set, selector, packet);
            }
        }
    }
    // on_set sees the bytes the caller wrote, even after a packet reply has replaced the stored
    // value.
    if (on_set) on_set(*this, set, selector, written);
    return S_OK;
}

// ---- camera and device world --------------------------------------------------------------

struct Camera::Internal {
    // present is cleared on removal and checked before binding and before node requests.
    // streaming, filters and binds are counts, since one camera may have several filters at once.
    std::atomic<bool> present{true};
    std::atomic<long> samples{0};
    std::atomic<int> streaming{0};
    std::atomic<int> filters{0};
    std::atomic<int> binds{0};
    // This mutex guards formats and calls and is the lock that `delivered` waits with.
    mutable std::mutex mutex;
    mutable std::condition_variable delivered;
    std::vector<SetFormatRecord> formats;
    std::vector<ControlCall> calls;
};

Camera::Camera(CameraConfig config) : config_(std::move(config)), internal_(std::make_shared<Internal>()) {}

CameraConfig Camera::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

// change runs with mutex_ held, so it must not call config() or Update on the same camera.
void Camera::Update(const std::function<void(CameraConfig&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(config_);
}

bool Camera::present() const { return internal_->present.load(); }
long Camera::samples_delivered() const { return internal_->samples.load(); }
bool Camera::streaming() const { return internal_->streaming.load() > 0; }
int Camera::active_filters() const { return internal_->filters.load(); }
int Camera::bind_count() const { return internal_->binds.load(); }

bool Camera::WaitForSamples(long count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(internal_->mutex);
    // Stream raises the sample count under the same mutex before notifying, so a waiter cannot
    // miss the wakeup. The result is false when the timeout passes first.
    return internal_->delivered.wait_for(lock, timeout, [&] { return internal_->samples.load() >= count; });
}

std::vector<SetFormatRecord> Camera::set_formats() const {
    std::lock_guard<std::mutex> lock(internal_->mutex);
    return internal_->formats;
}

std::vector<ControlCall> Camera::control_calls() const {
    std::lock_guard<std::mutex> lock(internal_->mutex);
    return internal_->calls;
}

namespace {

// This is the list this file's system device enumerator reads, together with the result it answers
// instead of listing.
struct World {
    std::mutex mutex;
    std::vector<std::shared_ptr<Camera>> cameras;
    HRESULT enumerator_result = S_OK;
};

World& TheWorld() {
    // Never deleted, so it stays usable during static destruction.
    static World* world = new World;
    return *world;
}

}  // namespace

std::shared_ptr<Camera> AddCamera(CameraConfig config) {
    auto camera = std::make_shared<Camera>(std::move(config));
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    // Cameras are listed in the order they were added.
    TheWorld().cameras.push_back(camera);
    return camera;
}

void RemoveCamera(const std::shared_ptr<Camera>& camera) {
    if (!camera) return;
    // present is cleared before the camera leaves the list, so monikers and node objects that
    // still hold the camera fail from then on.
    camera->internal_->present = false;
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    auto& list = TheWorld().cameras;
    list.erase(std::remove(list.begin(), list.end(), camera), list.end());
}

void RemoveAllCameras() {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    // Every listed camera is marked absent before the list is emptied, and the enumerator result
    // goes back to S_OK.
    for (auto& camera : TheWorld().cameras) camera->internal_->present = false;
    TheWorld().cameras.clear();
    TheWorld().enumerator_result = S_OK;
}

std::vector<std::shared_ptr<Camera>> Cameras() {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    // Returns a copy, so callers can iterate it without holding the lock.
    return TheWorld().cameras;
}

void SetClassEnumeratorResult(HRESULT hr) {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    TheWorld().enumerator_result = hr;
}

// ---- capture filter -----------------------------------------------------------------------

namespace {

// {5A2C1F00-3B1E-4D7A-9C61-0B8E21C0CA01}: the class of the simulated capture filters.
constexpr CLSID kSimCaptureFilterClsid = {
    0x5A2C1F00, 0x3B1E, 0x4D7A, {0x9C, 0x61, 0x0B, 0x8E, 0x21, 0xC0, 0xCA, 0x01}};

class CaptureFilter;

// A pin with a fixed category. It serves as an extra pin and as the base of the capture pin. It
// accepts no media type, offers none and asks for no buffer space.
class CategoryPin : public OutputPinBase, public IKsPropertySet {
  public:
    CategoryPin(FilterBase* filter, std::wstring name, PIN_DIRECTION direction, const GUID& category,
                bool has_property_set, DWORD category_bytes)
        : OutputPinBase(filter, std::move(name)),
          category_(category),
          has_property_set_(has_property_set),
          category_bytes_(category_bytes) {
        // The direction is overwritten after the output base is built, so an extra pin can report
        // itself as an input.
        direction_ = direction;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return OutputPinBase::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return OutputPinBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return OutputPinBase::Release(); }

    HRESULT STDMETHODCALLTYPE Set(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD) override {
        // The pin category is read-only: a set in the pin property set is an unknown id, and any
        // other set is unknown.
        return set == AMPROPSETID_Pin ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD cb,
                                  DWORD* returned) override {
        if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (data == nullptr) return E_POINTER;
        // A buffer smaller than a GUID fails. `returned` reports the configured category_bytes_,
        // which need not be sizeof(GUID).
        if (cb < sizeof(GUID)) return E_UNEXPECTED;
        std::memcpy(data, &category_, sizeof(GUID));
        if (returned) *returned = category_bytes_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
        if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (support) *support = 1;  // KSPROPERTY_SUPPORT_GET
        return S_OK;
    }

  protected:
    void* QueryExtra(REFIID riid) override {
        // IKsPropertySet is offered only when has_property_set_ is true; otherwise the query finds
        // nothing here.
        if (riid == IID_IKsPropertySet && has_property_set_) return static_cast<IKsPropertySet*>(this);
        return nullptr;
    }
    bool Acceptable(const AM_MEDIA_TYPE&) override { return false; }
    std::vector<AM_MEDIA_TYPE*> OwnTypes() override { return {}; }
    LONG BufferSize(const AM_MEDIA_TYPE&) override { return 0; }

    GUID category_;
    bool has_property_set_;
    DWORD category_bytes_;
};

class CapturePin final : public CategoryPin, public IAMStreamConfig {
  public:
    CapturePin(CaptureFilter* filter, std::shared_ptr<Camera> camera);
    ~CapturePin() override { DeleteMediaType(format_); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return CategoryPin::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return CategoryPin::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CategoryPin::Release(); }

    // IAMStreamConfig
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** ppmt) override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* piCount, int* piSize) override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

    void Stream(const std::atomic<bool>& stop, std::mutex& wait_mutex, std::condition_variable& wake);

  protected:
    void* QueryExtra(REFIID riid) override {
        // Whether IAMStreamConfig is offered is read from the live config on each query, so
        // changing has_stream_config affects later queries.
        if (riid == IID_IAMStreamConfig && camera_->config().has_stream_config)
            return static_cast<IAMStreamConfig*>(this);
        return CategoryPin::QueryExtra(riid);
    }
    // Any capability with the same layout under SameFormat accepts the type, whatever its frame
    // rate.
    bool Acceptable(const AM_MEDIA_TYPE& mt) override {
        CameraConfig config = camera_->config();
        for (const StreamCap& cap : config.caps)
            if (SameFormat(cap, mt)) return true;
        return false;
    }
    std::vector<AM_MEDIA_TYPE*> OwnTypes() override {
        std::vector<AM_MEDIA_TYPE*> types;
        // After SetFormat the pin offers only that format. Otherwise it offers one type per
        // capability, skipping any whose allocation failed.
        if (format_) {
            types.push_back(AllocMediaType(*format_));
            return types;
        }
        for (const StreamCap& cap : camera_->config().caps)
            if (AM_MEDIA_TYPE* mt = MakeMediaType(cap)) types.push_back(mt);
        return types;
    }
    HRESULT ConnectFault() override { return camera_->config().connect_result; }
    // While no format is set, the peer's types are tried before the pin's own.
    bool TryPeerTypesFirst() override { return format_ == nullptr; }
    // The buffer is sized for the larger of the connection type and the switch_to type, so frames
    // after a mid-stream switch still fit.
    LONG BufferSize(const AM_MEDIA_TYPE& mt) override {
        std::size_t size = MaxFrameBytes(mt);
        CameraConfig config = camera_->config();
        if (config.switch_to) {
            AM_MEDIA_TYPE* other = MakeMediaType(*config.switch_to);
            if (other) {
                size = std::max(size, MaxFrameBytes(*other));
                DeleteMediaType(other);
            }
        }
        return static_cast<LONG>(size);
    }

  private:
    std::shared_ptr<Camera> camera_;
    // Owned by the pin; freed on reset, on replacement and in the destructor.
    AM_MEDIA_TYPE* format_ = nullptr;  // set by SetFormat
};

class CaptureFilter final : public FilterBase,
                            public IAMVideoControl,
                            public ISpecifyPropertyPages,
                            public IKsTopologyInfo {
  public:
    explicit CaptureFilter(std::shared_ptr<Camera> camera)
        : FilterBase(kSimCaptureFilterClsid),
          camera_(std::move(camera)),
          camera_control_(this),
          proc_amp_(this) {
        CameraConfig config = camera_->config();
        // Extra pins are named Pin 1, Pin 2 and so on, counting across pins_before and pins_after.
        // With one pin before the capture pin and one after, they are Pin 1 and Pin 2.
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
        // Raised here and lowered in the destructor, so active_filters counts live filters.
        ++camera_->internal().filters;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return FilterBase::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return FilterBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return FilterBase::Release(); }

    // IAMVideoControl
    HRESULT STDMETHODCALLTYPE GetCaps(IPin*, LONG* flags) override {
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
        // An empty list has no maximum, and nothing was allocated to free.
        if (count == 0) return E_FAIL;
        *rate = *std::min_element(list, list + count);
        CoTaskMemFree(list);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrameRateList(IPin* pin, LONG index, SIZE dims, LONG* size,
                                               LONGLONG** rates) override {
        if (size == nullptr) return E_POINTER;
        // Only this filter's capture pin is answered. The index must name a capability, and dims
        // must equal its width and height exactly, sign included.
        if (capture_pin_ == nullptr || pin != static_cast<IPin*>(capture_pin_)) return E_INVALIDARG;
        CameraConfig config = camera_->config();
        if (index < 0 || index >= static_cast<LONG>(config.caps.size())) return E_INVALIDARG;
        const StreamCap& cap = config.caps[static_cast<std::size_t>(index)];
        if (dims.cx != cap.width || dims.cy != cap.height) return E_INVALIDARG;
        // A capability's configured result is returned in place of its list.
        if (cap.frame_rate_list_result != S_OK) return cap.frame_rate_list_result;
        *size = static_cast<LONG>(cap.frame_intervals.size());
        if (rates) {
            *rates = nullptr;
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
        // A configured result other than S_OK is returned before anything is allocated.
        if (config.get_pages_result != S_OK) return config.get_pages_result;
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
    void* QueryExtra(REFIID riid) override {
        // Each optional interface is offered only when the config enables it at query time. Camera
        // control and proc amp resolve to their separate ControlFace objects.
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

    HRESULT OnPause(FILTER_STATE from) override {
        if (capture_pin_ == nullptr) return S_OK;
        // Going from stopped to paused activates the capture pin and returns its result. Going
        // from running to paused stops the thread but leaves the pin active.
        if (from == State_Stopped) return capture_pin_->Active();
        if (from == State_Running) StopStreaming(false);
        return S_OK;
    }
    HRESULT OnRun() override {
        // A missing or unconnected pin runs without streaming. streaming is raised here and
        // lowered only in StopStreaming, once the thread is joined.
        if (capture_pin_ == nullptr || !capture_pin_->connected()) return S_OK;
        stop_ = false;
        ++camera_->internal().streaming;
        // The thread uses `this`. StopStreaming, called from OnStop, OnPause and the destructor,
        // joins it before the filter goes away.
        thread_ = std::thread([this] { capture_pin_->Stream(stop_, wait_mutex_, wake_); });
        return S_OK;
    }
    HRESULT OnStop() override {
        StopStreaming(true);
        return S_OK;
    }
    // While paused, the state query answers VFW_S_CANT_CUE, as live capture sources do.
    HRESULT StateResult() override { return state() == State_Paused ? VFW_S_CANT_CUE : S_OK; }

  private:
    ~CaptureFilter() override {
        StopStreaming(true);
        --camera_->internal().filters;
    }

    // Ends the streaming thread; the last sample has left the downstream filter on return.
    void StopStreaming(bool decommit) {
        if (capture_pin_ == nullptr) return;
        {
            // stop_ is set under wait_mutex_, so the thread cannot test its predicate and then
            // sleep through the notification.
            std::lock_guard<std::mutex> lock(wait_mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // On stop the pin is deactivated before the join, so a thread blocked in GetBuffer fails
        // out of the call instead of holding up the join.
        if (decommit) capture_pin_->Inactive();  // wakes a GetBuffer that waits
        if (thread_.joinable()) {
            if (!decommit) {
                // Pausing keeps the allocator; a thread waiting for a buffer is woken by decommitting
                // and committing again.
                capture_pin_->Inactive();
                thread_.join();
                capture_pin_->Active();
            } else {
                thread_.join();
            }
            // Only a joined thread lowers streaming, which matches the single increase in OnRun.
            --camera_->internal().streaming;
        }
    }

    // The camera-control and proc-amp faces share method names, so each is its own object.
    template <class Iface, bool kProcAmp>
    struct ControlFace final : Iface {
        // QueryInterface and reference counting go to the filter, so the face lives exactly as
        // long as the filter.
        explicit ControlFace(CaptureFilter* f) : filter(f) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return filter->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return filter->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return filter->Release(); }
        HRESULT STDMETHODCALLTYPE GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* def,
                                           LONG* caps) override {
            if (!min || !max || !step || !def || !caps) return E_POINTER;
            CameraConfig config = filter->camera_->config();
            // kProcAmp selects the proc_amp table; otherwise camera_controls is used. An unknown
            // property gives E_PROP_ID_UNSUPPORTED.
            auto& table = kProcAmp ? config.proc_amp : config.camera_controls;
            auto it = table.find(property);
            if (it == table.end()) return E_PROP_ID_UNSUPPORTED;
            *min = it->second.min, *max = it->second.max, *step = it->second.step;
            *def = it->second.default_value, *caps = it->second.caps_flags;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE Set(LONG property, LONG value, LONG flags) override {
            HRESULT result = S_OK;
            // The check and the store happen inside Update, under the camera's lock. A configured
            // set_result fails the call before the range check, and out-of-range values fail with
            // E_INVALIDARG.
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
            // Every call is recorded with its requested value, failed calls too. The record uses
            // the internal mutex, taken after Update has released the config lock.
            auto& in = filter->camera_->internal();
            std::lock_guard<std::mutex> lock(in.mutex);
            in.calls.push_back({kProcAmp, property, value, flags});
            return result;
        }
        HRESULT STDMETHODCALLTYPE Get(LONG property, LONG* value, LONG* flags) override {
            if (!value || !flags) return E_POINTER;
            CameraConfig config = filter->camera_->config();
            auto& table = kProcAmp ? config.proc_amp : config.camera_controls;
            auto it = table.find(property);
            if (it == table.end()) return E_PROP_ID_UNSUPPORTED;
            *value = it->second.value;
            *flags = it->second.flags;
            return S_OK;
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

// A topology node object: its IKsControl reaches the camera's firmware.
class NodeObject final : public IKsControl {
  public:
    NodeObject(std::shared_ptr<Camera> camera, bool has_control)
        : camera_(std::move(camera)), has_control_(has_control) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || (riid == IID_IKsControl && has_control_)) {
            *ppv = static_cast<IKsControl*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG length, LPVOID data, ULONG data_length,
                                         ULONG* returned) override {
        if (property == nullptr || returned == nullptr) return E_POINTER;
        // Only topology requests with a full KSP_NODE header reach the firmware. The header is
        // copied into a properly sized struct so that the node id can be read.
        if (length < sizeof(KSP_NODE) || !(property->Flags & KSPROPERTY_TYPE_TOPOLOGY)) return E_INVALIDARG;
        // A removed camera fails here, before the firmware records the request.
        if (!camera_->present()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        KSP_NODE request;
        std::memcpy(&request, property, sizeof(request));
        return camera_->firmware().Handle(request, data, data_length, returned);
    }
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override {
        return E_PROP_SET_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override {
        return E_PROP_SET_UNSUPPORTED;
    }

  private:
    ~NodeObject() = default;
    RefCount refs_;
    std::shared_ptr<Camera> camera_;
    bool has_control_;
};

HRESULT CaptureFilter::CreateNodeInstance(DWORD id, REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    CameraConfig config = camera_->config();
    // A configured result or an out-of-range id fails first. Ids listed in
    // nodes_without_ks_control get a node without IKsControl, so asking for IKsControl on them
    // gives E_NOINTERFACE.
    if (config.create_node_result != S_OK) return config.create_node_result;
    if (id >= config.topology_nodes.size()) return E_INVALIDARG;
    bool has_control =
        std::find(config.nodes_without_ks_control.begin(), config.nodes_without_ks_control.end(), id) ==
        config.nodes_without_ks_control.end();
    auto* node = new (std::nothrow) NodeObject(camera_, has_control);
    if (node == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = node->QueryInterface(iid, ppv);
    node->Release();
    return hr;
}

CapturePin::CapturePin(CaptureFilter* filter, std::shared_ptr<Camera> camera)
    : CategoryPin(filter, L"Capture", PINDIR_OUTPUT, camera->config().capture_category,
                  camera->config().capture_has_property_set, 16),
      camera_(std::move(camera)) {}

HRESULT CapturePin::SetFormat(AM_MEDIA_TYPE* pmt) {
    // The filter's lock is held for the whole call, so the state cannot change while the format
    // changes. Any state other than stopped is refused.
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    // Null clears the chosen format, so the pin again offers every capability.
    if (pmt == nullptr) {
        DeleteMediaType(format_);
        format_ = nullptr;
        return S_OK;
    }
    if (!Acceptable(*pmt)) return VFW_E_INVALIDMEDIATYPE;
    if (connected_ != nullptr) {
        // A connected pin changes format only when its peer takes the new type.
        if (connected_->QueryAccept(pmt) != S_OK) return VFW_E_INVALIDMEDIATYPE;
        // The connection's media type changes before the new format is stored.
        ChangeMediaType(*pmt);
    }
    AM_MEDIA_TYPE* copy = AllocMediaType(*pmt);
    if (copy == nullptr) return E_OUTOFMEMORY;
    DeleteMediaType(format_);
    format_ = copy;
    // bmi is not null here, because Acceptable passed and SameFormat rejects types without a
    // bitmap header.
    const BITMAPINFOHEADER* bmi = VideoBitmapHeader(*pmt);
    auto& in = camera_->internal();
    std::lock_guard<std::mutex> records(in.mutex);
    // Each accepted format is recorded with its size and frame time for set_formats.
    in.formats.push_back({pmt->subtype, pmt->formattype, bmi->biWidth, bmi->biHeight, VideoFrameTime(*pmt)});
    return S_OK;
}

HRESULT CapturePin::GetFormat(AM_MEDIA_TYPE** ppmt) {
    if (ppmt == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    // The connection type comes first, then the format set by SetFormat, then the first
    // capability. With none of these the result is VFW_E_NO_TYPES.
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
    // The configured failing index is checked before the range checks, so it can fail even a
    // negative or out-of-range index.
    if (iIndex == config.fail_stream_caps_index) return config.fail_stream_caps_result;
    if (iIndex < 0) return E_INVALIDARG;
    // An index past the end returns S_FALSE with a null media type.
    if (iIndex >= static_cast<int>(config.caps.size())) return S_FALSE;
    const StreamCap& cap = config.caps[static_cast<std::size_t>(iIndex)];
    *ppmt = MakeMediaType(cap);
    if (*ppmt == nullptr) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS scc{};
    scc.guid = cap.format_type;
    scc.InputSize = scc.MinCroppingSize = scc.MaxCroppingSize = {cap.width, cap.height};
    scc.MinOutputSize = scc.MaxOutputSize = {cap.width, cap.height};
    // Without an interval list, the minimum and maximum both equal the capability's frame time.
    LONGLONG min = cap.frame_time, max = cap.frame_time;
    if (!cap.frame_intervals.empty()) {
        min = *std::min_element(cap.frame_intervals.begin(), cap.frame_intervals.end());
        max = *std::max_element(cap.frame_intervals.begin(), cap.frame_intervals.end());
    }
    scc.MinFrameInterval = min;
    scc.MaxFrameInterval = max;
    // The caller's buffer holds the size GetNumberOfCapabilities reported, no more.
    std::size_t size = config.stream_caps_size > 0 ? static_cast<std::size_t>(config.stream_caps_size) : 0;
    // A size smaller than the struct copies only a prefix; a larger size copies the struct and
    // fills the remaining bytes with zeros.
    std::memcpy(pSCC, &scc, std::min(size, sizeof(scc)));
    if (size > sizeof(scc)) std::memset(pSCC + sizeof(scc), 0, size - sizeof(scc));
    return S_OK;
}

void CapturePin::Stream(const std::atomic<bool>& stop, std::mutex& wait_mutex,
                        std::condition_variable& wake) {
    auto& in = camera_->internal();
    int frame = 0;
    while (!stop) {
        IMediaSample* sample = nullptr;
        IMemAllocator* allocator = this->allocator();
        // A failed GetBuffer ends the loop; this is how a decommitted allocator stops the thread.
        if (allocator == nullptr || FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0))) break;
        CameraConfig config = camera_->config();
        // The switch to switch_to happens once, on the frame whose number equals
        // switch_after_samples. The pin's type changes, and the sample carries the new type so the
        // downstream filter sees it.
        if (frame == config.switch_after_samples && config.switch_to) {
            if (AM_MEDIA_TYPE* next = MakeMediaType(*config.switch_to)) {
                ChangeMediaType(*next);
                sample->SetMediaType(next);
                DeleteMediaType(next);
            }
        }
        // The frame is rendered from the pin's current type, so frames after a switch use the new
        // layout.
        std::vector<BYTE> data = RenderFrame(media_type(), frame);
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        // A frame larger than the sample buffer is cut to the buffer's size.
        LONG length = std::min<LONG>(static_cast<LONG>(data.size()), sample->GetSize());
        if (length > 0) std::memcpy(buffer, data.data(), static_cast<std::size_t>(length));
        sample->SetActualDataLength(length);
        REFERENCE_TIME frame_time = VideoFrameTime(media_type());
        // A type with no frame time streams at 333333 units, which is 30 fps.
        if (frame_time <= 0) frame_time = 333333;
        // Timestamps count from zero by frame number: at 333333 units, frame 2 spans 666666 to
        // 999999.
        REFERENCE_TIME start = frame * frame_time, end = start + frame_time;
        sample->SetTime(&start, &end);
        sample->SetSyncPoint(TRUE);
        Deliver(sample);
        sample->Release();
        ++frame;
        {
            std::lock_guard<std::mutex> lock(in.mutex);
            // The count is raised under the internal mutex, so WaitForSamples cannot miss it.
            ++in.samples;
        }
        in.delivered.notify_all();
        // A configured frame_interval sets the pacing. Otherwise the frame time in 100 ns units is
        // divided by 10 to give microseconds, so 333333 becomes 33333 us.
        auto interval = config.frame_interval.count() > 0 ? config.frame_interval
                                                          : std::chrono::microseconds(frame_time / 10);
        std::unique_lock<std::mutex> lock(wait_mutex);
        // Waiting on `wake` lets StopStreaming cut the pause short.
        wake.wait_for(lock, interval, [&] { return stop.load(); });
    }
}

// ---- device enumeration -------------------------------------------------------------------

class PropertyBag final : public IPropertyBag {
  public:
    // Holds the config snapshot taken at BindToStorage, so later changes to the camera are not
    // seen.
    explicit PropertyBag(CameraConfig config) : config_(std::move(config)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
            *ppv = static_cast<IPropertyBag*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
        if (name == nullptr || var == nullptr) return E_POINTER;
        const std::optional<std::wstring>* value = nullptr;
        std::wstring key = name;
        // Only FriendlyName, Description and DevicePath are known, each only when it is set; any
        // other name gives E_INVALIDARG.
        if (key == L"FriendlyName")
            value = &config_.friendly_name;
        else if (key == L"Description")
            value = &config_.description;
        else if (key == L"DevicePath")
            value = &config_.device_path;
        if (value == nullptr || !value->has_value()) return E_INVALIDARG;
        // The VARIANT must be empty or already a BSTR; any other type gives E_FAIL.
        if (var->vt != VT_EMPTY && var->vt != VT_BSTR) return E_FAIL;
        var->vt = VT_BSTR;
        var->bstrVal = SysAllocString((*value)->c_str());
        return var->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    // The bag is read-only.
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

  private:
    ~PropertyBag() = default;
    RefCount refs_;
    CameraConfig config_;
};

class DeviceMoniker final : public IMoniker {
  public:
    explicit DeviceMoniker(std::shared_ptr<Camera> camera) : camera_(std::move(camera)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMoniker || riid == IID_IPersist ||
            riid == IID_IPersistStream) {
            *ppv = static_cast<IMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
        if (id == nullptr) return E_POINTER;
        *id = GUID_NULL;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULONGLONG*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // Both absence and a configured bind result set the thread's last error as well as
        // returning a result.
        if (!camera_->present()) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        }
        CameraConfig config = camera_->config();
        if (config.bind_result != S_OK) {
            SetLastError(config.bind_last_error);
            return config.bind_result;
        }
        // Each successful bind builds a new filter and raises the bind count.
        auto* filter = new (std::nothrow) CaptureFilter(camera_);
        if (filter == nullptr) return E_OUTOFMEMORY;
        ++camera_->internal().binds;
        HRESULT hr = filter->QueryInterface(riid, ppv);
        filter->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        CameraConfig config = camera_->config();
        // A configured result comes first, then the interface check; the bag gets its own copy of
        // the config.
        if (config.property_bag_result != S_OK) return config.property_bag_result;
        if (riid != IID_IPropertyBag && riid != IID_IUnknown) return E_NOINTERFACE;
        auto* bag = new (std::nothrow) PropertyBag(std::move(config));
        if (bag == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = bag->QueryInterface(riid, ppv);
        bag->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker** e) override {
        if (e) *e = nullptr;
        return S_OK;
    }
    // Equality is identity, so two monikers for the same camera are not equal.
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Hash(DWORD* hash) override {
        if (hash == nullptr) return E_POINTER;
        *hash = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(camera_.get()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override {
        if (kind) *kind = 0;
        return S_FALSE;
    }

  private:
    ~DeviceMoniker() = default;
    RefCount refs_;
    std::shared_ptr<Camera> camera_;
};

class MonikerEnum final : public IEnumMoniker {
  public:
    // Works on a snapshot of the camera list. Each Next makes new monikers for the cameras at the
    // current position.
    explicit MonikerEnum(std::vector<std::shared_ptr<Camera>> cameras, std::size_t position = 0)
        : cameras_(std::move(cameras)), position_(position) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMoniker) {
            *ppv = static_cast<IEnumMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        return EnumNext(
            count, monikers, fetched, position_, cameras_.size(),
            [this](std::size_t i) -> IMoniker* { return new (std::nothrow) DeviceMoniker(cameras_[i]); });
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        return EnumSkip(count, position_, cameras_.size());
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMoniker** out) override {
        if (out == nullptr) return E_POINTER;
        *out = new (std::nothrow) MonikerEnum(cameras_, position_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    ~MonikerEnum() = default;
    RefCount refs_;
    std::vector<std::shared_ptr<Camera>> cameras_;
    std::size_t position_;
};

class SystemDeviceEnum final : public ICreateDevEnum {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ICreateDevEnum) {
            *ppv = static_cast<ICreateDevEnum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Any category other than video input returns S_FALSE with no enumerator.
        if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;
        std::vector<std::shared_ptr<Camera>> cameras;
        {
            std::lock_guard<std::mutex> lock(TheWorld().mutex);
            // The configured result is read under the world lock before the snapshot is taken, so
            // it takes precedence over the list.
            if (TheWorld().enumerator_result != S_OK) return TheWorld().enumerator_result;
            cameras = TheWorld().cameras;
        }
        // An empty list also returns S_FALSE with a null enumerator.
        if (cameras.empty()) return S_FALSE;
        *out = new (std::nothrow) MonikerEnum(std::move(cameras));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    ~SystemDeviceEnum() = default;
    RefCount refs_;
};

}  // namespace

std::shared_ptr<Camera> CameraOfFilter(IUnknown* unknown) {
    if (unknown == nullptr) return nullptr;
    IBaseFilter* filter = nullptr;
    if (FAILED(unknown->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter))) || !filter)
        return nullptr;
    // The cast from the IBaseFilter pointer reaches the simulated CaptureFilter; any other filter
    // gives null.
    auto* capture = dynamic_cast<CaptureFilter*>(filter);
    std::shared_ptr<Camera> camera = capture ? capture->camera() : nullptr;
    // Releases the reference the query added; the returned camera is held by its own shared_ptr.
    filter->Release();
    return camera;
}

}  // namespace orvane::platform::sim

namespace orvane::platform {

HRESULT CreateSystemDeviceEnum(REFIID riid, void** ppv) {
    // Builds a new enumerator on every call, and the enumerator reads the world's camera list each
    // time it lists.
    auto* e = new (std::nothrow) sim::SystemDeviceEnum;
    if (e == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = e->QueryInterface(riid, ppv);
    e->Release();
    return hr;
}

}  // namespace orvane::platform
