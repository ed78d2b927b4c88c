// Pieces the sink filter's tests share: a capture object that records the frames it gets, a
// scripted peer pin, a sample that only speaks IMediaSample, and media-type builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "orvane/platform/dshow/enumerators.h"
#include "orvane/platform/dshow/media_type.h"
#include "orvane/src/video_capture_base.h"
#include "orvane/src/windows/com_object.h"
#include "orvane/src/windows/sink_filter_ds.h"

namespace orvane::test {

// Shared helpers for the sink filter's tests. They provide a capture that stores every frame it is
// handed and lets a test wait for a count, a video media type that owns its format block, and a
// peer pin whose answers are set through public fields. They also provide a sample that implements
// only IMediaSample, plus small COM helpers that hold the filter, fetch its input pin and query an
// interface. The pin and the sample count references but never delete themselves. They must
// therefore outlive every reference they hand out, and the pin checks at destruction that none is
// left.
inline constexpr DWORD Code(const char (&c)[5]) { return MakeFourCC(c[0], c[1], c[2], c[3]); }

// A capture object that keeps the frames its sink gets.
class RecordingCapture : public VideoCaptureBase, public VideoSinkInterface<VideoFrame> {
  public:
    // Registers itself as its own sink through SetSink. ClearSink runs in the destructor body,
    // before frames_, the mutex and the base are torn down.
    RecordingCapture() { SetSink(this); }
    ~RecordingCapture() override { ClearSink(); }
    // Neither a camera controller nor a processing interface is offered; callers get null.
    CameraControllerInterface* camera_controller() override { return nullptr; }
    VideoProcessingInterface* video_processing() override { return nullptr; }

    // The mutex lets frames arrive on another thread while the test reads. The copy is stored
    // under the lock, and notify_all is sent after the lock is released, so a woken waiter does
    // not block on it at once.
    void OnVideoFrame(const VideoFrame& frame) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
        }
        arrived_.notify_all();
    }
    // Returns a copy taken under the lock, which the caller can inspect while more frames arrive.
    std::vector<VideoFrame> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::size_t FrameCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    // The predicate is checked before waiting and after every wake-up. Frames that arrived before
    // the call therefore count, and spurious wake-ups are ignored. The result is false only if
    // fewer than count frames are stored when the timeout expires.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<VideoFrame> frames_;
};

// A video media type with a VIDEOINFOHEADER (or VIDEOINFOHEADER2) block of its own.
struct VideoType {
    // pbFormat always points into this object's own block; both copy operations below re-point it
    // after copying.
    AM_MEDIA_TYPE mt{};
    std::vector<BYTE> block;

    VideoType(const GUID& subtype, DWORD compression, LONG width, LONG height,
              const GUID& header_kind = FORMAT_VideoInfo) {
        const bool v2 = IsEqualGUID(header_kind, FORMAT_VideoInfo2);
        // The block is exactly the header's size, 88 or 112 bytes, so cbFormat announces a
        // complete header.
        block.assign(v2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER), 0);
        BITMAPINFOHEADER bmi{};
        bmi.biSize = sizeof(bmi);
        bmi.biWidth = width;
        bmi.biHeight = height;
        // biPlanes is set to 1; bit count and image size stay zero.
        bmi.biPlanes = 1;
        bmi.biCompression = compression;
        // Placed at the bmiHeader offset: byte 48 in a VIDEOINFOHEADER, byte 72 in a
        // VIDEOINFOHEADER2.
        std::memcpy(block.data() + (v2 ? 72 : 48), &bmi, sizeof(bmi));
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = subtype;
        mt.formattype = header_kind;
        mt.cbFormat = static_cast<ULONG>(block.size());
        mt.pbFormat = block.data();
    }
    // A member-wise copy would leave pbFormat pointing into other's block, which dangles once
    // other is gone. Because these copy operations are user-declared, no implicit move is
    // generated. Moves, such as when a std::vector<VideoType> grows, therefore use them too.
    VideoType(const VideoType& other) : mt(other.mt), block(other.block) { mt.pbFormat = block.data(); }
    VideoType& operator=(const VideoType& other) {
        mt = other.mt;
        block = other.block;
        mt.pbFormat = block.data();
        return *this;
    }
    // The pointer stays valid while this VideoType lives; an assignment updates pbFormat in place.
    const AM_MEDIA_TYPE* get() const { return &mt; }
};

// Builders for the three subtypes the sink tests use. RGB565 is marked BI_BITFIELDS rather than
// with a FOURCC.
inline VideoType Yuy2(LONG w, LONG h) { return VideoType(MEDIASUBTYPE_YUY2, Code("YUY2"), w, h); }
inline VideoType I420(LONG w, LONG h) { return VideoType(MEDIASUBTYPE_I420, Code("I420"), w, h); }
inline VideoType Rgb565(LONG w, LONG h) { return VideoType(MEDIASUBTYPE_RGB565, BI_BITFIELDS, w, h); }

// The bitmap header of a media type's VIDEOINFOHEADER block.
inline BITMAPINFOHEADER HeaderOf(const AM_MEDIA_TYPE& mt) {
    // Zero-initialised, so a type without a complete 88-byte block yields an all-zero header.
    // memcpy reads an unaligned pbFormat without an aligned access.
    BITMAPINFOHEADER bmi{};
    if (mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        std::memcpy(&bmi, mt.pbFormat + 48, sizeof(bmi));
    return bmi;
}

// A peer pin whose answers a test scripts. Lives on the stack; its references are counted
// so that a test can see what the sink still holds.
class ScriptedPin final : public IPin {
  public:
    // Defaults to PINDIR_OUTPUT; QueryDirection and QueryPinInfo report whatever direction holds.
    explicit ScriptedPin(PIN_DIRECTION direction = PINDIR_OUTPUT) : direction(direction) {}
    // Every reference handed out must be released before the pin leaves scope; a non-zero count
    // fails the test.
    ~ScriptedPin() { EXPECT_EQ(refs.load(), 0) << "references left on a scripted pin"; }

    // Answers IUnknown and IPin only, and adds a reference each time that the caller must release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
            *ppv = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count only moves; reaching zero deletes nothing, because the pin lives on the stack.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    // Outgoing connections are refused with E_UNEXPECTED; only ReceiveConnection takes part in a
    // connection.
    HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    // Each offer is recorded before accept decides, whether or not it is taken. connector_seen is
    // set only on acceptance. A refusal returns refusal, which is VFW_E_TYPE_NOT_ACCEPTED unless a
    // test changes it. The connector is stored without AddRef.
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override {
        offered.push_back(mt->subtype);
        offered_headers.push_back(HeaderOf(*mt));
        const bool take = accept ? accept(*mt) : true;
        if (take) connector_seen = connector;
        return take ? S_OK : refusal;
    }
    HRESULT STDMETHODCALLTYPE Disconnect() override { return S_OK; }
    // The pin never reports a peer, even after it has accepted a connection.
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override {
        *pin = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return VFW_E_NOT_CONNECTED; }
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override {
        std::memset(info, 0, sizeof(*info));
        info->dir = direction;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) override {
        *dir = direction;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    // Lists a fresh allocation of each entry of types, in order. With has_enumerator false it
    // answers E_NOTIMPL with a null enumerator, like a peer that cannot enumerate.
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
        if (!has_enumerator) {
            *out = nullptr;
            return E_NOTIMPL;
        }
        std::vector<AM_MEDIA_TYPE*> copies;
        for (const VideoType& t : types) copies.push_back(platform::dshow::AllocMediaType(t.mt));
        return platform::dshow::CreateMediaTypeEnum(std::move(copies), out);
    }
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // Starts at zero: the pin has no owning reference, only the ones it hands out.
    std::atomic<long> refs{0};
    PIN_DIRECTION direction;
    std::vector<VideoType> types;  // what its enumeration lists
    bool has_enumerator = true;
    std::function<bool(const AM_MEDIA_TYPE&)> accept;  // empty: accepts everything
    // Returned by ReceiveConnection when accept declines a type.
    HRESULT refusal = VFW_E_TYPE_NOT_ACCEPTED;
    std::vector<GUID> offered;  // subtypes ReceiveConnection saw, in order
    // One header per offer, parallel to offered. An offer without a complete VIDEOINFOHEADER block
    // records all zeros.
    std::vector<BITMAPINFOHEADER> offered_headers;
    // The pin that last connected with an accepted type; it holds no reference.
    IPin* connector_seen = nullptr;
};

// A sample that answers only IMediaSample (no IMediaSample2).
class PlainSample final : public IMediaSample {
  public:
    // The bytes are the sample's whole buffer; GetSize and GetActualDataLength both report their
    // full length.
    explicit PlainSample(std::vector<BYTE> bytes) : data(std::move(bytes)) {}
    // The sample owns type: it is freed here and replaced on every ChangeType.
    ~PlainSample() { platform::dshow::DeleteMediaType(type); }

    // Gives later GetMediaType calls a copy of mt in place of any type set before.
    void ChangeType(const AM_MEDIA_TYPE& mt) {
        platform::dshow::DeleteMediaType(type);
        type = platform::dshow::AllocMediaType(mt);
    }

    // A query for IMediaSample2 fails with E_NOINTERFACE; only IUnknown and IMediaSample are
    // answered.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
            *ppv = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    // Hands out the vector's own storage, so the reader sees the bytes as they are when it reads
    // them.
    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override {
        *buffer = data.data();
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return static_cast<LONG>(data.size()); }
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    // Every sample is a sync point, never preroll and never a discontinuity. Calls that set these
    // flags succeed and change nothing.
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return S_OK; }
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return static_cast<LONG>(data.size()); }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG) override { return E_NOTIMPL; }
    // Counts every call. With a type set, it returns a new copy and S_OK; without one, it returns
    // null and S_FALSE, the IMediaSample answer for a type that has not changed.
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** out) override {
        ++media_type_calls;
        *out = type ? platform::dshow::AllocMediaType(*type) : nullptr;
        return type ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

    std::vector<BYTE> data;
    AM_MEDIA_TYPE* type = nullptr;
    std::atomic<long> refs{0};
    // Lets a test see how often the sink asked for the sample's type.
    int media_type_calls = 0;
};

// A sink filter with its first reference, released with the holder.
struct SinkFilterRef {
    // The AddRef takes the holder's reference, which the destructor gives back once.
    explicit SinkFilterRef(VideoCaptureBase* receiver)
        : filter(new (std::nothrow) ComObject<SinkFilter>(receiver)) {
        filter->AddRef();
    }
    ~SinkFilterRef() {
        if (filter) filter->Release();
    }
    // A copy would release the same reference twice, so the holder can be neither copied nor
    // assigned.
    SinkFilterRef(const SinkFilterRef&) = delete;
    SinkFilterRef& operator=(const SinkFilterRef&) = delete;
    SinkFilter* operator->() const { return filter; }
    SinkFilter* filter;
};

// The filter's input pin through its enumeration, with a reference.
inline IPin* InputPinOf(IBaseFilter* filter) {
    // Takes the first pin the filter enumerates as its input pin. Next returns it with a reference
    // the caller must release, and the enumerator is released before returning. The result is null
    // if enumeration fails or yields no pin.
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
    IPin* pin = nullptr;
    pins->Next(1, &pin, nullptr);
    pins->Release();
    return pin;
}

// Returns the interface as T* with a reference the caller must release, or null when unknown is
// null or the query fails. The cast does not check that iid matches T.
template <class T>
T* QueryAs(IUnknown* unknown, REFIID iid) {
    T* out = nullptr;
    if (unknown == nullptr || FAILED(unknown->QueryInterface(iid, reinterpret_cast<void**>(&out))))
        return nullptr;
    return out;
}

}  // namespace orvane::test
