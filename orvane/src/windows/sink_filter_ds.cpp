/*
 * Implements a one-pin DirectShow sink: a filter owning a single input pin that agrees a video
 * media type with an upstream output pin and hands each received buffer to a VideoCaptureBase
 * receiver. The filter creates the pin and keeps one reference to it, while the pin points back at
 * the filter without one. The pin reads the filter's state, receiver and event_sink.
 * RequestCapability stores the wanted format on the pin, which puts it first among the types the
 * pin offers. The pin's flushing and runtime_error flags are set and cleared by Stop, Run, the
 * flush calls and Receive.
 */
#include "orvane/src/windows/sink_filter_ds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>
#include <vector>

#include "orvane/log.h"
#include "orvane/src/video_capture_base.h"
#include "orvane/src/windows/com_object.h"
#include "orvane/src/windows/ds_utils.h"
#include "orvane/src/windows/sink_media_types.h"

namespace orvane {
namespace {

// IEnumMediaTypes of the input pin: the offered formats, the requested one first.
class MediaTypesEnum : public IEnumMediaTypes {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumMediaTypes)) {
            *ppv = static_cast<IEnumMediaTypes*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // Each type and its format block are separate CoTaskMemAlloc blocks for the caller to free.
    // position persists across calls, so each format is handed out once until Reset.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (types == nullptr && count != 0) return E_POINTER;
        ULONG produced = 0;
        while (produced < count && position < kOfferedPixelFormatCount) {
            auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
            auto* format = static_cast<BYTE*>(CoTaskMemAlloc(kOfferedFormatBlockSize));
            if (mt == nullptr || format == nullptr) {
                // The types handed out so far stay with the caller, as the count says.
                CoTaskMemFree(mt);
                CoTaskMemFree(format);
                return E_OUTOFMEMORY;
            }
            std::memset(mt, 0, sizeof(*mt));
            std::memset(format, 0, kOfferedFormatBlockSize);
            FillOfferedMediaType(capability, formats[static_cast<std::size_t>(position)], mt, format);
            types[produced++] = mt;
            ++position;
            if (fetched) ++*fetched;
        }
        // The call that hands out the last offered format already answers S_FALSE, not only a
        // later call that finds nothing left.
        return position >= kOfferedPixelFormatCount ? S_FALSE : S_OK;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Reset() override {
        position = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes**) override { return E_NOTIMPL; }

  protected:
    explicit MediaTypesEnum(const CaptureCapability& requested) : capability(requested) {
        std::copy(std::begin(kOfferedPixelFormats), std::end(kOfferedPixelFormats), formats.begin());
        auto wanted = std::find(formats.begin(), formats.end(), capability.pixel_format);
        if (wanted != formats.end()) {
            // Moves the wanted format to the front and shifts the ones before it right: {A, B, C,
            // D} with C wanted becomes {C, A, B, D}.
            std::rotate(formats.begin(), wanted, wanted + 1);
        } else {
            ORVANE_LOG_AT(240, "orvane::`anonymous-namespace'::MediaTypesEnum::MediaTypesEnum", kLogWarning)
                << "Unsupported video type: ";
        }
    }
    virtual ~MediaTypesEnum() = default;

  private:
    int32_t position = 0;
    CaptureCapability capability;
    std::array<int32_t, kOfferedPixelFormatCount> formats{};
};

// IEnumPins of the filter: its one pin. Valid only while the filter lives.
class PinsEnum : public IEnumPins {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumPins)) {
            *ppv = static_cast<IEnumPins*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override {
        // Nothing is written into a caller's array of no elements.
        if (count == 0) {
            if (fetched) *fetched = 0;
            return S_OK;
        }
        if (pins == nullptr) return E_POINTER;
        // The single pin is handed out once, with a reference for the caller. Asking for more than
        // one still returns it, with S_FALSE.
        if (position == 0) {
            position = 1;
            pin->AddRef();
            pins[0] = pin;
            if (fetched) *fetched = 1;
            return count == 1 ? S_OK : S_FALSE;
        }
        if (fetched) *fetched = 0;
        return S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Reset() override {
        position = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnumPins**) override { return E_NOTIMPL; }

  protected:
    explicit PinsEnum(IPin* pin) : pin(pin) {}
    virtual ~PinsEnum() = default;

  private:
    IPin* const pin;  // no reference
    int32_t position = 0;
};

// Whether a candidate type fits the fields that a partial type sets.
bool MatchesPartialType(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE& partial) {
    // GUID_NULL fields of partial act as wildcards: a partial type with only majortype set accepts
    // any subtype and format.
    if (!IsEqualGUID(partial.majortype, GUID_NULL) && !IsEqualGUID(partial.majortype, mt.majortype))
        return false;
    if (!IsEqualGUID(partial.subtype, GUID_NULL) && !IsEqualGUID(partial.subtype, mt.subtype)) return false;
    // The format block is compared byte for byte only when a format type is given, and its size
    // must then match exactly.
    if (!IsEqualGUID(partial.formattype, GUID_NULL)) {
        if (!IsEqualGUID(partial.formattype, mt.formattype) || partial.cbFormat != mt.cbFormat) return false;
        if (mt.cbFormat != 0) {
            if (partial.pbFormat == nullptr || mt.pbFormat == nullptr) return false;
            if (std::memcmp(partial.pbFormat, mt.pbFormat, mt.cbFormat) != 0) return false;
        }
    }
    return true;
}

// Reads every type of `pin`'s enumeration into `list` that matches `partial`.
void CollectFrom(IPin* pin, const AM_MEDIA_TYPE& partial, std::vector<AM_MEDIA_TYPE*>* list) {
    IEnumMediaTypes* types = nullptr;
    if (FAILED(pin->EnumMediaTypes(&types)) || types == nullptr) return;
    for (;;) {
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG fetched = 0;
        const HRESULT hr = types->Next(1, &mt, &fetched);
        if (hr != S_OK) {
            // A type that came with the last answer is not looked at.
            if (fetched == 1) DestroyMediaType(mt);
            break;
        }
        if (mt == nullptr) continue;
        // Types kept in list belong to the caller, who must destroy each one with
        // DestroyMediaType.
        if (MatchesPartialType(*mt, partial))
            list->push_back(mt);
        else
            DestroyMediaType(mt);
    }
    types->Release();
}

// The types that Connect tries, in order: the receiving pin's, then this pin's own.
std::vector<AM_MEDIA_TYPE*> CollectCandidateTypes(IPin* receive_pin, IPin* own_pin,
                                                  const AM_MEDIA_TYPE& partial) {
    std::vector<AM_MEDIA_TYPE*> list;
    // Connect keeps the first candidate that succeeds, so the receiving pin's types are tried
    // before this pin's.
    CollectFrom(receive_pin, partial, &list);
    CollectFrom(own_pin, partial, &list);
    return list;
}

}  // namespace

// ---- SinkInputPin -------------------------------------------------------------------------

SinkInputPin::SinkInputPin(SinkFilter* filter) {
    // The filter is kept without a reference because the filter owns the pin; QueryPinInfo adds
    // one only for its caller. The name stays empty, so QueryId returns an empty string.
    pin_info.pFilter = filter;
    pin_info.dir = PINDIR_INPUT;
    pin_info.achName[0] = L'\0';
}

SinkInputPin::~SinkInputPin() {
    ClearMediaType(&media_type);
    SafeRelease(connected_pin);
    SafeRelease(allocator);
}

SinkFilter* SinkInputPin::filter() const { return static_cast<SinkFilter*>(pin_info.pFilter); }

HRESULT SinkInputPin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered with the IMemInputPin view, so every IUnknown query yields the same
    // pointer, as COM identity requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMemInputPin)) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else if (IsEqualIID(riid, IID_IPin)) {
        *ppv = static_cast<IPin*>(this);
    } else {
        return E_NOINTERFACE;
    }
    static_cast<IMemInputPin*>(this)->AddRef();
    return S_OK;
}

HRESULT SinkInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) return E_POINTER;
    *ppAllocator = nullptr;
    // Creates the standard memory allocator once. Later calls return the same one, each with a
    // reference for the caller.
    if (allocator == nullptr) {
        IMemAllocator* created = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IMemAllocator, reinterpret_cast<void**>(&created));
        if (FAILED(hr)) return hr;
        if (created == nullptr) return E_POINTER;
        allocator = created;
    }
    allocator->AddRef();
    *ppAllocator = allocator;
    return S_OK;
}

HRESULT SinkInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL) {
    // AddRef comes before releasing the old allocator, so passing the one already held cannot drop
    // it to zero in between. The read-only flag is ignored.
    if (pAllocator) pAllocator->AddRef();
    SafeRelease(allocator);
    allocator = pAllocator;
    return S_OK;
}

HRESULT SinkInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT SinkInputPin::Receive(IMediaSample* pSample) {
    // A flushing pin drops samples with S_FALSE. After a rejected type change, every sample fails
    // until EndFlush or Run clears runtime_error.
    if (flushing.load()) return S_FALSE;
    if (runtime_error.load()) return VFW_E_RUNTIME_ERROR;
    if (pSample == nullptr) return E_POINTER;

    BYTE* buffer = nullptr;
    LONG length = 0;
    bool type_changed = false;
    // The new type when the sample changes it; owned by the sample, or by us when it came
    // from GetMediaType.
    const AM_MEDIA_TYPE* new_type = nullptr;
    AM_MEDIA_TYPE* owned_type = nullptr;

    IMediaSample2* sample2 = nullptr;
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2))) &&
        sample2 != nullptr) {
        AM_SAMPLE2_PROPERTIES properties{};
        const HRESULT hr = sample2->GetProperties(sizeof(properties), reinterpret_cast<BYTE*>(&properties));
        sample2->Release();
        if (FAILED(hr)) return hr;
        type_changed = (properties.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0;
        new_type = properties.pMediaType;
        buffer = properties.pbBuffer;
        length = properties.lActual;
    } else {
        // S_OK here means the sample carries a new type. Every return path below must destroy
        // owned_type.
        type_changed = pSample->GetMediaType(&owned_type) == S_OK;
        new_type = owned_type;
        const HRESULT hr = pSample->GetPointer(&buffer);
        if (FAILED(hr)) {
            DestroyMediaType(owned_type);
            return hr;
        }
        length = pSample->GetActualDataLength();
    }

    if (type_changed) {
        // An accepted new type replaces resulting_capability, which every later sample is
        // delivered with.
        const bool accepted = CapabilityFromMediaType(new_type, &resulting_capability);
        DestroyMediaType(owned_type);
        if (!accepted) {
            // The graph is told to abort through EC_ERRORABORT only when joining it produced an
            // event sink.
            runtime_error.exchange(true);
            if (IMediaEventSink* events = filter()->event_sink)
                events->Notify(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    } else {
        DestroyMediaType(owned_type);
    }

    if (VideoCaptureBase* receiver = filter()->receiver)
        receiver->DeliverSample(buffer, static_cast<int64_t>(length), resulting_capability, 0);
    return S_OK;
}

HRESULT SinkInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
    if (nSamplesProcessed == nullptr) return E_POINTER;
    *nSamplesProcessed = 0;
    if (nSamples < 1) return S_OK;
    if (pSamples == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    // Stops at the first sample not answered S_OK. With three samples, the second arriving while
    // flushing, one is counted and S_FALSE is returned.
    for (LONG i = 0; i < nSamples; ++i) {
        hr = Receive(pSamples[i]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

HRESULT SinkInputPin::ReceiveCanBlock() { return S_FALSE; }

HRESULT SinkInputPin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr || pmt == nullptr) return E_POINTER;
    if (filter()->state != State_Stopped) return VFW_E_NOT_STOPPED;
    if (connected_pin != nullptr) return VFW_E_ALREADY_CONNECTED;

    // A type with both majortype and formattype set is tried alone, without enumerating either
    // pin.
    if (!IsEqualGUID(pmt->majortype, GUID_NULL) && !IsEqualGUID(pmt->formattype, GUID_NULL))
        return TryMediaType(pReceivePin, pmt);

    HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
    std::vector<AM_MEDIA_TYPE*> candidates = CollectCandidateTypes(pReceivePin, this, *pmt);
    for (AM_MEDIA_TYPE* candidate : candidates) {
        // After a success the remaining candidates are only freed, never tried. Every candidate is
        // destroyed either way.
        if (result != S_OK && TryMediaType(pReceivePin, candidate) == S_OK) result = S_OK;
        DestroyMediaType(candidate);
    }
    return result;
}

HRESULT SinkInputPin::TryMediaType(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    HRESULT hr = receive_pin->QueryDirection(&direction);
    if (FAILED(hr)) return hr;
    // Connecting to another input pin is refused.
    if (direction == pin_info.dir) return VFW_E_INVALID_DIRECTION;

    // resulting_capability is overwritten here even if the peer later refuses the connection.
    if (!CapabilityFromMediaType(mt, &resulting_capability)) {
        ReleaseAllocator();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    // The copy is made before the peer is asked, so a refusal leaves media_type as it was.
    AM_MEDIA_TYPE copy{};
    if (FAILED(CloneMediaType(&copy, mt))) return E_OUTOFMEMORY;
    // connected_pin takes its own reference before ReceiveConnection and drops it again if the
    // peer refuses.
    receive_pin->AddRef();
    SafeRelease(connected_pin);
    connected_pin = receive_pin;
    hr = receive_pin->ReceiveConnection(static_cast<IPin*>(this), mt);
    if (FAILED(hr)) {
        SafeRelease(connected_pin);
        ClearMediaType(&copy);
        return hr;
    }
    ClearMediaType(&media_type);
    media_type = copy;
    return S_OK;
}

HRESULT SinkInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
    if (connected_pin != nullptr) return VFW_E_ALREADY_CONNECTED;
    PIN_DIRECTION direction = PINDIR_INPUT;
    const HRESULT hr = pConnector->QueryDirection(&direction);
    if (FAILED(hr)) return hr;
    if (direction == pin_info.dir) return VFW_E_INVALID_DIRECTION;
    // Rejected types leave connected_pin and media_type untouched.
    if (!CapabilityFromMediaType(pmt, &resulting_capability)) return VFW_E_TYPE_NOT_ACCEPTED;

    AM_MEDIA_TYPE copy{};
    if (FAILED(CloneMediaType(&copy, pmt))) return E_OUTOFMEMORY;
    pConnector->AddRef();
    SafeRelease(connected_pin);
    connected_pin = pConnector;
    ClearMediaType(&media_type);
    media_type = copy;
    return S_OK;
}

void SinkInputPin::ReleaseAllocator() {
    // Decommit frees the allocator's buffers and releases any thread waiting for one before this
    // pin's reference goes.
    if (allocator != nullptr) allocator->Decommit();
    SafeRelease(allocator);
}

HRESULT SinkInputPin::Disconnect() {
    // media_type is kept after disconnecting. ConnectionMediaType checks connected_pin first, so
    // the old type is never reported.
    if (filter()->state != State_Stopped) return VFW_E_NOT_STOPPED;
    if (connected_pin == nullptr) return S_FALSE;
    ReleaseAllocator();
    SafeRelease(connected_pin);
    return S_OK;
}

HRESULT SinkInputPin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) return E_POINTER;
    *pPin = connected_pin;
    if (connected_pin == nullptr) return VFW_E_NOT_CONNECTED;
    connected_pin->AddRef();
    return S_OK;
}

HRESULT SinkInputPin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return E_POINTER;
    if (connected_pin == nullptr) return VFW_E_NOT_CONNECTED;
    return CloneMediaType(pmt, &media_type);
}

HRESULT SinkInputPin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    *pInfo = pin_info;
    if (pInfo->pFilter) pInfo->pFilter->AddRef();
    return S_OK;
}

HRESULT SinkInputPin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = pin_info.dir;
    return S_OK;
}

HRESULT SinkInputPin::QueryId(LPWSTR* Id) {
    if (Id == nullptr) return E_POINTER;
    // The size includes the terminator, so the empty name needs 2 bytes. The caller frees the copy
    // with CoTaskMemFree.
    const std::size_t bytes = (std::wcslen(pin_info.achName) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*Id, pin_info.achName, bytes);
    return S_OK;
}

HRESULT SinkInputPin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    // A scratch capability means a query never changes resulting_capability.
    CaptureCapability scratch;
    return CapabilityFromMediaType(pmt, &scratch) ? S_OK : S_FALSE;
}

HRESULT SinkInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new (std::nothrow) ComObject<MediaTypesEnum>(requested_capability);
    if (*ppEnum == nullptr) return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}

HRESULT SinkInputPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT SinkInputPin::EndOfStream() { return S_OK; }

HRESULT SinkInputPin::BeginFlush() {
    flushing.exchange(true);
    return S_OK;
}

HRESULT SinkInputPin::EndFlush() {
    flushing.exchange(false);
    // Clearing runtime_error lets a pin that rejected a type change receive samples again after a
    // flush.
    runtime_error.exchange(false);
    return S_OK;
}

HRESULT SinkInputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

// ---- SinkFilter ---------------------------------------------------------------------------

SinkFilter::SinkFilter(VideoCaptureBase* receiver) : receiver(receiver) {
    // The pin may be null when allocation fails, so EnumPins, Stop, Run and RequestCapability
    // check it first. The filter holds this one reference until its destructor.
    pin = new (std::nothrow) ComObject<SinkInputPin>(this);
    if (pin) static_cast<IPin*>(pin)->AddRef();
}

SinkFilter::~SinkFilter() {
    SafeRelease(event_sink);
    if (pin) static_cast<IPin*>(pin)->Release();
}

HRESULT SinkFilter::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPersist) ||
        IsEqualIID(riid, IID_IBaseFilter)) {
        *ppv = static_cast<IBaseFilter*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT SinkFilter::GetClassID(CLSID* pClassID) {
    if (pClassID == nullptr) return E_POINTER;
    *pClassID = kSinkFilterClassId;
    return S_OK;
}

HRESULT SinkFilter::Stop() {
    if (state == State_Stopped) return S_OK;
    state = State_Stopped;
    if (pin) {
        // From here Receive drops samples with S_FALSE. Pause does not clear this flag; only Run
        // or EndFlush do.
        pin->flushing.exchange(true);
        // Wakes an upstream thread that waits for a buffer; the allocator stays ours.
        if (pin->allocator) pin->allocator->Decommit();
    }
    return S_OK;
}

HRESULT SinkFilter::Pause() {
    state = State_Paused;
    return S_OK;
}

HRESULT SinkFilter::Run(REFERENCE_TIME) {
    // A Run from Stopped passes through Pause first.
    if (state == State_Stopped) Pause();
    state = State_Running;
    if (pin) {
        // Clears both pin flags, so samples refused after Stop or a rejected type change flow
        // again.
        pin->runtime_error.exchange(false);
        pin->flushing.exchange(false);
    }
    return S_OK;
}

// The timeout is ignored because state changes here complete at once.
HRESULT SinkFilter::GetState(DWORD, FILTER_STATE* State) {
    if (State == nullptr) return E_POINTER;
    *State = state;
    return S_OK;
}

HRESULT SinkFilter::SetSyncSource(IReferenceClock*) { return S_OK; }

HRESULT SinkFilter::GetSyncSource(IReferenceClock**) { return E_NOTIMPL; }

HRESULT SinkFilter::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    // With no pin, as after a failed allocation in the constructor, no enumerator can be built.
    if (pin == nullptr) return E_OUTOFMEMORY;
    *ppEnum = new (std::nothrow) ComObject<PinsEnum>(static_cast<IPin*>(pin));
    if (*ppEnum == nullptr) return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}

HRESULT SinkFilter::FindPin(LPCWSTR, IPin** ppPin) {
    // No id ever finds the pin; only EnumPins reaches it.
    if (ppPin) *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT SinkFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    *pInfo = filter_info;
    // The caller gets its own graph reference, unlike filter_info, which holds none.
    if (pInfo->pGraph) pInfo->pGraph->AddRef();
    return S_OK;
}

HRESULT SinkFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    filter_info.pGraph = pGraph;  // the graph holds us; no reference back
    // Leaving a graph with a null pGraph drops the event sink. Joining one asks the graph for
    // IMediaEventSink, and Receive reports errors only when that succeeds.
    SafeRelease(event_sink);
    if (pGraph != nullptr &&
        FAILED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&event_sink))))
        event_sink = nullptr;
    filter_info.achName[0] = L'\0';
    if (pName != nullptr) {
        // Copies at most the array size less one, so with the 128-character achName a longer name
        // keeps its first 127 characters plus the terminator.
        constexpr std::size_t kMaxName = sizeof(filter_info.achName) / sizeof(WCHAR) - 1;
        std::size_t n = 0;
        while (n < kMaxName && pName[n] != L'\0') ++n;
        std::wmemcpy(filter_info.achName, pName, n);
        filter_info.achName[n] = L'\0';
    }
    return S_OK;
}

HRESULT SinkFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

void SinkFilter::RequestCapability(const CaptureCapability& wanted) {
    if (pin == nullptr) return;
    pin->requested_capability = wanted;
    // Zeroed so no capability from an earlier connection survives until a new connection or type
    // change fills it in.
    pin->resulting_capability = CaptureCapability{0, 0, 0, kUnspecified, false};
}

}  // namespace orvane
