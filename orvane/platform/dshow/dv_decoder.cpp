// The DV video decoder (CLSID_DVVideoCodec): takes a simulated DV camera's stand-in payload
// on its input pin and delivers the picture it names in the uncompressed format agreed on its
// output pin, on the upstream streaming thread.
#include "orvane/platform/dshow/dv_decoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "orvane/platform/dshow/enumerators.h"
#include "orvane/platform/dshow/filter_base.h"
#include "orvane/platform/dshow/media_type.h"
#include "orvane/platform/sim/capture_filter.h"
#include "orvane/platform/sim/test_pattern.h"

namespace orvane::platform::dshow {
namespace {

// True only for the three DV subtypes; the input pin checks this in Accepts, and any other
// compressed format is refused there.
bool IsDv(const GUID& subtype) {
    return subtype == MEDIASUBTYPE_dvsd || subtype == MEDIASUBTYPE_dvsl || subtype == MEDIASUBTYPE_dvhd;
}

// Rows of a picture whichever way up it lies; in 64 bits, as INT_MIN has no 32-bit magnitude.
std::int64_t Rows(const BITMAPINFOHEADER& bmi) { return std::abs(std::int64_t{bmi.biHeight}); }

// Declared ahead because DvInputPin keeps a DvDecoder pointer before the decoder class is
// complete.
class DvDecoder;

// The input pin takes DV samples and decodes them on the caller's thread. Its reference count is
// the filter's, through PinBase.
class DvInputPin final : public PinBase, public IMemInputPin {
  public:
    DvInputPin(DvDecoder* filter);
    ~DvInputPin() override { SafeRelease(allocator_); }

    // IPin and IMemInputPin each bring their own IUnknown. These forwards send both to PinBase,
    // which counts references on the filter and finds IMemInputPin through QueryExtra.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return PinBase::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return PinBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return PinBase::Release(); }

    // An input pin only receives connections, so any attempt to start one from here is refused.
    HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override {
        if (pmt == nullptr) return E_POINTER;
        return Accepts(*pmt) ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) override {
        // Offers no types of its own: the upstream output pin must propose one that Accepts
        // approves.
        return CreateMediaTypeEnum({}, ppEnum);
    }
    // Stream notifications are acknowledged and go no further.
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // Makes a memory allocator on the first request and keeps it. Each later call hands the same
    // one out with a new reference.
    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override {
        if (out == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(filter_->lock());
        if (allocator_ == nullptr) {
            HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IMemAllocator, reinterpret_cast<void**>(&allocator_));
            if (FAILED(hr)) return hr;
        }
        allocator_->AddRef();
        *out = allocator_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL) override {
        std::lock_guard<std::recursive_mutex> lock(filter_->lock());
        // The new allocator gets its reference before the old one is released. If the same
        // allocator is passed in again, it therefore never drops to zero in between.
        if (allocator) allocator->AddRef();
        SafeRelease(allocator_);
        allocator_ = allocator;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
    // Stops at the first sample whose Receive returns anything but S_OK, S_FALSE included. That
    // result is returned, and processed counts only the samples before it.
    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override {
        if (processed) *processed = 0;
        HRESULT hr = S_OK;
        for (LONG i = 0; i < count; ++i) {
            hr = Receive(samples[i]);
            if (hr != S_OK) break;
            if (processed) ++*processed;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_OK; }

    // The major type may be Video or Interleaved. A VideoBitmapHeader must be found so that the
    // output pin can copy the width and rows from it.
    static bool Accepts(const AM_MEDIA_TYPE& mt) {
        return (mt.majortype == MEDIATYPE_Video || mt.majortype == MEDIATYPE_Interleaved) &&
               IsDv(mt.subtype) && VideoBitmapHeader(mt) != nullptr;
    }
    // Returns a shared_ptr copy, so the camera stays alive while ConnectFault reads its config.
    std::shared_ptr<sim::Camera> upstream_camera() const { return camera_; }

  protected:
    // Returned without a reference; PinBase::QueryInterface adds one.
    void* QueryExtra(REFIID riid) override {
        return riid == IID_IMemInputPin ? static_cast<IMemInputPin*>(this) : nullptr;
    }

  private:
    // Defined after DvDecoder, since the static_cast needs the complete type.
    DvDecoder* decoder();
    IMemAllocator* allocator_ = nullptr;
    std::shared_ptr<sim::Camera> camera_;
};

// The output pin offers and accepts only uncompressed pictures with the same size as the connected
// input. It can do nothing until the input side is connected.
class DvOutputPin final : public OutputPinBase {
  public:
    DvOutputPin(FilterBase* filter, DvInputPin* input) : OutputPinBase(filter, L"Output"), input_(input) {}

  protected:
    // Rows are compared, not signed heights, so the picture may lie either way up. For example, an
    // input height of -480 accepts an output height of 480. The width must match exactly.
    bool Acceptable(const AM_MEDIA_TYPE& mt) override {
        if (!input_->connected()) return false;
        const BITMAPINFOHEADER* in = VideoBitmapHeader(input_->media_type());
        const BITMAPINFOHEADER* out = VideoBitmapHeader(mt);
        if (in == nullptr || out == nullptr || mt.majortype != MEDIATYPE_Video) return false;
        bool layout = mt.subtype == MEDIASUBTYPE_YUY2 || mt.subtype == MEDIASUBTYPE_UYVY ||
                      mt.subtype == MEDIASUBTYPE_RGB24 || mt.subtype == MEDIASUBTYPE_I420;
        return layout && out->biWidth == in->biWidth && Rows(*out) == Rows(*in);
    }
    // The list is empty while the input is unconnected or has no bitmap header.
    std::vector<AM_MEDIA_TYPE*> OwnTypes() override {
        std::vector<AM_MEDIA_TYPE*> types;
        if (!input_->connected()) return types;
        const BITMAPINFOHEADER* in = VideoBitmapHeader(input_->media_type());
        if (in == nullptr) return types;
        // A height of INT_MIN has no 32-bit magnitude: no output picture can describe it.
        if (Rows(*in) > std::numeric_limits<LONG>::max()) return types;
        // Every offer gets a positive height, whatever the sign of the input's height.
        const LONG h = static_cast<LONG>(Rows(*in));
        REFERENCE_TIME frame_time = VideoFrameTime(input_->media_type());
        struct Offer {
            GUID subtype;
            DWORD compression;
            WORD bits;
        };
        // The offers are in preference order. The bit depths feed the size arithmetic below.
        const Offer offers[] = {{MEDIASUBTYPE_YUY2, MakeFourCC('Y', 'U', 'Y', '2'), 16},
                                {MEDIASUBTYPE_UYVY, MakeFourCC('U', 'Y', 'V', 'Y'), 16},
                                {MEDIASUBTYPE_RGB24, BI_RGB, 24},
                                {MEDIASUBTYPE_I420, MakeFourCC('I', '4', '2', '0'), 12}};
        for (const Offer& o : offers) {
            VIDEOINFOHEADER vih{};
            vih.AvgTimePerFrame = frame_time;
            vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            vih.bmiHeader.biWidth = in->biWidth;
            vih.bmiHeader.biHeight = h;
            vih.bmiHeader.biPlanes = 1;
            vih.bmiHeader.biBitCount = o.bits;
            vih.bmiHeader.biCompression = o.compression;
            // For example, 720 wide by 480 rows: YUY2 gives 720*480*16/8 = 691200 bytes, and I420
            // gives 720*480*12/8 = 518400.
            vih.bmiHeader.biSizeImage = static_cast<DWORD>(in->biWidth) * static_cast<DWORD>(h) * o.bits / 8;
            AM_MEDIA_TYPE mt{};
            mt.majortype = MEDIATYPE_Video;
            mt.subtype = o.subtype;
            mt.bFixedSizeSamples = TRUE;
            mt.lSampleSize = vih.bmiHeader.biSizeImage;
            mt.formattype = FORMAT_VideoInfo;
            mt.cbFormat = sizeof(vih);
            // vih is local to this loop pass, so only what AllocMediaType returns goes into the
            // list. An offer it cannot allocate is left out.
            mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
            if (AM_MEDIA_TYPE* copy = AllocMediaType(mt)) types.push_back(copy);
        }
        return types;
    }
    // Lets the upstream camera's config make the decoder refuse every output connection. Without a
    // camera, nothing is refused here.
    HRESULT ConnectFault() override {
        if (!input_->connected()) return VFW_E_NOT_CONNECTED;
        auto camera = input_->upstream_camera();
        return camera ? camera->config().decoder_connect_result : S_OK;
    }
    LONG BufferSize(const AM_MEDIA_TYPE& mt) override { return static_cast<LONG>(sim::MaxFrameBytes(mt)); }

  private:
    DvInputPin* input_;
};

// Owns both pins through pins_, and they are deleted with the filter. Streaming happens on the
// upstream thread, through the input pin's Receive.
class DvDecoder final : public FilterBase {
  public:
    DvDecoder() : FilterBase(CLSID_DVVideoCodec) {
        // The input pin is created first so that the output pin can hold it. It is pushed first,
        // so pin enumeration lists input, then output.
        input_ = new DvInputPin(this);
        output_ = new DvOutputPin(this, input_);
        pins_.push_back(input_);
        pins_.push_back(output_);
    }
    DvOutputPin* output() { return output_; }

  protected:
    // Only a move from Stopped commits the output allocator. Pausing from Running leaves it
    // committed.
    HRESULT OnPause(FILTER_STATE from) override { return from == State_Stopped ? output_->Active() : S_OK; }
    // FilterBase::Stop sets Stopped even when this decommit fails.
    HRESULT OnStop() override { return output_->Inactive(); }

  private:
    DvInputPin* input_;
    DvOutputPin* output_;
};

DvInputPin::DvInputPin(DvDecoder* filter) : PinBase(filter, PINDIR_INPUT, L"Input") {}

DvDecoder* DvInputPin::decoder() { return static_cast<DvDecoder*>(filter_); }

// The checks run in this order. The pin must be unconnected, the filter stopped, the peer an
// output pin and the type accepted, all before the connection is stored.
HRESULT DvInputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) {
    if (connector == nullptr || pmt == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    PIN_DIRECTION dir = PINDIR_INPUT;
    if (FAILED(connector->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    if (!Accepts(*pmt)) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = SetConnection(connector, *pmt);
    if (FAILED(hr)) return hr;
    PIN_INFO info{};
    // QueryPinInfo returns the upstream filter with a reference, released once CameraOfFilter has
    // looked at it. camera_ keeps whatever that lookup returns.
    if (SUCCEEDED(connector->QueryPinInfo(&info)) && info.pFilter) {
        camera_ = sim::CameraOfFilter(info.pFilter);
        info.pFilter->Release();
    }
    return S_OK;
}

HRESULT DvInputPin::Disconnect() {
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    // Disconnecting while running or paused is refused.
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!connected_) return S_FALSE;
    // The allocator held from GetAllocator or NotifyAllocator goes with the connection.
    SafeRelease(allocator_);
    ClearConnection();
    camera_.reset();
    return S_OK;
}

// Runs on the upstream streaming thread and takes no filter lock.
HRESULT DvInputPin::Receive(IMediaSample* sample) {
    if (sample == nullptr) return E_POINTER;
    if (filter_->state() == State_Stopped) return MakeHresult(0x80040227);  // VFW_E_WRONG_STATE
    DvOutputPin* out = decoder()->output();
    // Both the downstream connection and the agreed allocator are needed to get an output buffer.
    if (!out->connected() || out->allocator() == nullptr) return VFW_E_NOT_CONNECTED;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    int width = 0, height = 0, frame = 0;
    if (!sim::ParseDvPayload(data, static_cast<std::size_t>(sample->GetActualDataLength()), &width, &height,
                             &frame))
        return S_OK;  // a damaged frame is dropped, as a decoder does
    const AM_MEDIA_TYPE& mt = out->media_type();
    const BITMAPINFOHEADER* bmi = VideoBitmapHeader(mt);
    if (bmi == nullptr) return VFW_E_NOT_CONNECTED;
    IMediaSample* decoded = nullptr;
    HRESULT hr = out->allocator()->GetBuffer(&decoded, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    // The picture is rendered for the agreed output subtype and size, and the frame number comes
    // from the payload.
    std::vector<BYTE> picture = sim::RenderRaw(mt.subtype, bmi->biWidth, bmi->biHeight, frame);
    BYTE* buffer = nullptr;
    decoded->GetPointer(&buffer);
    // Copies the smaller of picture and buffer. For example, a 691200-byte picture into a
    // 600000-byte buffer copies 600000 bytes.
    LONG length = static_cast<LONG>(picture.size()) < decoded->GetSize() ? static_cast<LONG>(picture.size())
                                                                         : decoded->GetSize();
    std::memcpy(buffer, picture.data(), static_cast<std::size_t>(length));
    decoded->SetActualDataLength(length);
    REFERENCE_TIME start = 0, end = 0;
    // The input's timestamps carry over only when the input sample has them.
    if (SUCCEEDED(sample->GetTime(&start, &end))) decoded->SetTime(&start, &end);
    hr = out->Deliver(decoded);
    // Releases the buffer reference from GetBuffer. Deliver's result is returned upstream.
    decoded->Release();
    return hr;
}

}  // namespace

// QueryInterface adds the reference handed to the caller. The Release that follows drops the
// decoder's own count, which deletes it if no references remain, as after a failed query.
HRESULT CreateDvDecoder(REFIID riid, void** ppv) {
    auto* decoder = new (std::nothrow) DvDecoder;
    if (decoder == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = decoder->QueryInterface(riid, ppv);
    decoder->Release();
    return hr;
}

namespace {
// A namespace-scope object built at static initialization. It ties CLSID_DVVideoCodec to
// CreateDvDecoder.
const ComClassRegistration kRegistration(CLSID_DVVideoCodec, CreateDvDecoder);
}  // namespace

}  // namespace orvane::platform::dshow
