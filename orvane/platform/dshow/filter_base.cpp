/*
 * Supplies the shared machinery behind the platform's filters. FilterBase keeps the state, a
 * recursive lock, an uncounted link to the graph and the owned pins, and calls subclass hooks
 * before each state change. PinBase passes its reference count to the filter and stores the peer
 * and a copied media type. OutputPinBase::Connect gathers candidate types, and TryType has the
 * peer receive each one, then agrees an allocator through DecideAllocator. Any failure undoes both
 * sides. Active and Inactive then commit the allocator around streaming, and Deliver calls the
 * peer's Receive directly.
 */
#include "orvane/platform/dshow/filter_base.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "orvane/platform/dshow/enumerators.h"
#include "orvane/platform/dshow/media_type.h"

namespace orvane::platform::dshow {
namespace {

void CopyName(WCHAR* dst, std::size_t capacity, const std::wstring& src) {
    // Truncates to capacity - 1 and always terminates. A 200-character name in a 128-slot buffer
    // keeps 127 characters.
    std::size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
    std::wmemcpy(dst, src.data(), n);
    dst[n] = L'\0';
}

}  // namespace

// ---- FilterBase ---------------------------------------------------------------------------

FilterBase::~FilterBase() {
    // The pins are deleted, not released, because their AddRef and Release count on the filter.
    for (PinBase* pin : pins_) delete pin;
}

HRESULT FilterBase::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
    } else if (void* extra = QueryExtra(riid)) {
        *ppv = extra;
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // QueryExtra returns no reference, so a single AddRef here covers every path.
    AddRef();
    return S_OK;
}

HRESULT FilterBase::GetClassID(CLSID* pClassID) {
    if (pClassID == nullptr) return E_POINTER;
    *pClassID = clsid_;
    return S_OK;
}

HRESULT FilterBase::Stop() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == State_Stopped) return S_OK;
    // The state becomes Stopped even when OnStop fails, and that failure is still returned.
    HRESULT hr = OnStop();
    state_ = State_Stopped;
    return hr;
}

HRESULT FilterBase::Pause() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == State_Paused) return S_OK;
    // The hook sees the state being left. If it fails, the state stays as it was.
    HRESULT hr = OnPause(state_);
    if (FAILED(hr)) return hr;
    state_ = State_Paused;
    return hr;
}

HRESULT FilterBase::Run(REFERENCE_TIME) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == State_Running) return S_OK;
    // A stopped filter passes through Pause first, which relocks the recursive mutex. A paused
    // filter goes straight to OnRun.
    if (state_ == State_Stopped) {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = OnRun();
    if (FAILED(hr)) return hr;
    state_ = State_Running;
    return hr;
}

// No lock: a state change holds it while the filter waits for its streaming thread, which may
// be the caller.
HRESULT FilterBase::GetState(DWORD, FILTER_STATE* State) {
    if (State == nullptr) return E_POINTER;
    *State = state_;
    return StateResult();
}

HRESULT FilterBase::GetSyncSource(IReferenceClock** pClock) {
    if (pClock == nullptr) return E_POINTER;
    *pClock = nullptr;
    return S_OK;
}

HRESULT FilterBase::EnumPins(IEnumPins** ppEnum) {
    // The filter's IBaseFilter pointer is what the enumerator keeps alive.
    return CreatePinEnum(static_cast<IBaseFilter*>(this), std::vector<IPin*>(pins_.begin(), pins_.end()),
                         ppEnum);
}

HRESULT FilterBase::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (Id == nullptr || ppPin == nullptr) return E_POINTER;
    for (PinBase* pin : pins_) {
        // Names are compared exactly, so Id must equal the pin's full name.
        if (pin->name() == Id) {
            pin->AddRef();
            *ppPin = pin;
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT FilterBase::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    CopyName(pInfo->achName, 128, name_);
    pInfo->pGraph = graph_;
    // The caller gets its own reference on the graph, although the filter holds none.
    if (graph_) graph_->AddRef();
    return S_OK;
}

HRESULT FilterBase::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    graph_ = pGraph;
    // A null name is stored as empty.
    name_ = pName ? pName : L"";
    return S_OK;
}

IMediaEventSink* FilterBase::EventSink() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (graph_ == nullptr) return nullptr;
    IMediaEventSink* sink = nullptr;
    // The reference from QueryInterface is the caller's to release.
    if (FAILED(graph_->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)))) return nullptr;
    return sink;
}

// ---- PinBase ------------------------------------------------------------------------------

PinBase::~PinBase() { ClearConnection(); }

HRESULT PinBase::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (void* extra = QueryExtra(riid)) {
        *ppv = extra;
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT PinBase::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    *pPin = connected_;
    if (connected_ == nullptr) return VFW_E_NOT_CONNECTED;
    connected_->AddRef();
    return S_OK;
}

HRESULT PinBase::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    if (connected_ == nullptr) {
        // An unconnected pin zeroes the caller's type, so there is nothing to free.
        std::memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, mt_);
}

HRESULT PinBase::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = filter_;
    // The caller owns this filter reference and must release pInfo->pFilter.
    filter_->AddRef();
    pInfo->dir = direction_;
    CopyName(pInfo->achName, 128, name_);
    return S_OK;
}

HRESULT PinBase::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = direction_;
    return S_OK;
}

HRESULT PinBase::QueryId(LPWSTR* Id) {
    if (Id == nullptr) return E_POINTER;
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(WCHAR)));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    std::wmemcpy(*Id, name_.c_str(), name_.size() + 1);
    return S_OK;
}

HRESULT PinBase::SetConnection(IPin* peer, const AM_MEDIA_TYPE& mt) {
    // Any old peer and type go first. Because the copy is made before anything is stored, a failed
    // copy leaves the pin unconnected.
    ClearConnection();
    AM_MEDIA_TYPE copy;
    HRESULT hr = CopyMediaType(&copy, mt);
    if (FAILED(hr)) return hr;
    mt_ = copy;
    connected_ = peer;
    connected_->AddRef();
    return S_OK;
}

void PinBase::ClearConnection() {
    SafeRelease(connected_);
    FreeMediaTypeContents(&mt_);
    // Zeroed after freeing, so a later ClearConnection or destructor finds nothing to free.
    mt_ = AM_MEDIA_TYPE{};
}

// ---- OutputPinBase ------------------------------------------------------------------------

OutputPinBase::~OutputPinBase() {
    // Decommitting before the release frees the buffers even if another party still holds the
    // allocator.
    if (allocator_) allocator_->Decommit();
    SafeRelease(allocator_);
    SafeRelease(input_);
}

HRESULT OutputPinBase::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    if (connected_ != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    // A subclass fault, such as the DV decoder's camera setting, refuses the connection before the
    // peer is asked anything.
    HRESULT fault = ConnectFault();
    if (fault != S_OK) return fault;
    PIN_DIRECTION dir = PINDIR_OUTPUT;
    if (FAILED(pReceivePin->QueryDirection(&dir)) || dir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;

    // A type with both majortype and formattype set is tried alone, with no fallback. Partial
    // types only filter the candidates.
    if (pmt != nullptr && pmt->majortype != GUID_NULL && pmt->formattype != GUID_NULL) {
        if (!Acceptable(*pmt)) return VFW_E_TYPE_NOT_ACCEPTED;
        return TryType(pReceivePin, *pmt);
    }

    std::vector<AM_MEDIA_TYPE*> candidates;
    auto add_peer_types = [&] {
        IEnumMediaTypes* types = nullptr;
        if (FAILED(pReceivePin->EnumMediaTypes(&types)) || types == nullptr) return;
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG fetched = 0;
        for (;;) {
            HRESULT hr = types->Next(1, &mt, &fetched);
            // A final call that fetched a type but returned S_FALSE still produced a copy, which
            // is freed.
            if (hr != S_OK || fetched != 1) {
                if (fetched == 1) DeleteMediaType(mt);
                break;
            }
            // Peer types must also pass this pin's own Acceptable. Own types skip that test.
            if (Acceptable(*mt) && MatchesPartial(*mt, pmt))
                candidates.push_back(mt);
            else
                DeleteMediaType(mt);
        }
        types->Release();
    };
    auto add_own_types = [&] {
        for (AM_MEDIA_TYPE* mt : OwnTypes()) {
            if (MatchesPartial(*mt, pmt))
                candidates.push_back(mt);
            else
                DeleteMediaType(mt);
        }
    };
    // Peer types come before own types only when the subclass allows it.
    if (TryPeerTypesFirst()) {
        add_peer_types();
        add_own_types();
    } else {
        add_own_types();
    }
    HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
    for (AM_MEDIA_TYPE* mt : candidates) {
        // The first type the peer takes wins. The rest are freed without being tried, and errors
        // from failed tries are dropped in favour of VFW_E_NO_ACCEPTABLE_TYPES.
        if (result != S_OK && TryType(pReceivePin, *mt) == S_OK) result = S_OK;
        DeleteMediaType(mt);
    }
    return result;
}

// The peer must accept the type before this side records it. Each later failure undoes both sides,
// so neither pin stays half connected.
HRESULT OutputPinBase::TryType(IPin* receive, const AM_MEDIA_TYPE& mt) {
    HRESULT hr = receive->ReceiveConnection(this, &mt);
    if (FAILED(hr)) return hr;
    hr = SetConnection(receive, mt);
    if (FAILED(hr)) {
        receive->Disconnect();
        return hr;
    }
    IMemInputPin* input = nullptr;
    hr = receive->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    if (SUCCEEDED(hr)) {
        hr = DecideAllocator(input, mt);
        if (SUCCEEDED(hr)) {
            // The IMemInputPin reference from QueryInterface becomes input_, which Deliver uses.
            input_ = input;
            return S_OK;
        }
        input->Release();
    }
    receive->Disconnect();
    ClearConnection();
    return hr;
}

HRESULT OutputPinBase::DecideAllocator(IMemInputPin* input, const AM_MEDIA_TYPE& mt) {
    // Each field takes the larger of this pin's wish and the peer's need. With three buffers
    // wanted and five needed, five are asked for. The prefix comes from the peer alone.
    ALLOCATOR_PROPERTIES want{BufferCount(), BufferSize(mt), 1, 0};
    ALLOCATOR_PROPERTIES need{};
    if (SUCCEEDED(input->GetAllocatorRequirements(&need))) {
        if (need.cBuffers > want.cBuffers) want.cBuffers = need.cBuffers;
        if (need.cbBuffer > want.cbBuffer) want.cbBuffer = need.cbBuffer;
        if (need.cbAlign > want.cbAlign) want.cbAlign = need.cbAlign;
        want.cbPrefix = need.cbPrefix;
    }
    auto agree = [&](IMemAllocator* allocator) -> HRESULT {
        ALLOCATOR_PROPERTIES actual{};
        // The allocator's actual properties are not checked. Success needs only SetProperties and
        // the peer's NotifyAllocator to pass.
        HRESULT hr = allocator->SetProperties(&want, &actual);
        if (FAILED(hr)) return hr;
        hr = input->NotifyAllocator(allocator, FALSE);
        if (FAILED(hr)) return hr;
        allocator->AddRef();
        allocator_ = allocator;
        return S_OK;
    };
    IMemAllocator* allocator = nullptr;
    // The peer's allocator is tried first. If it cannot be used, a new memory allocator is made.
    HRESULT hr = input->GetAllocator(&allocator);
    if (SUCCEEDED(hr) && allocator) {
        hr = agree(allocator);
        allocator->Release();
        if (SUCCEEDED(hr)) return hr;
    }
    allocator = nullptr;
    hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(&allocator));
    if (FAILED(hr)) return hr;
    hr = agree(allocator);
    allocator->Release();
    return hr;
}

HRESULT OutputPinBase::Disconnect() {
    std::lock_guard<std::recursive_mutex> lock(filter_->lock());
    // Only a stopped filter can disconnect. An unconnected pin answers S_FALSE.
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (connected_ == nullptr) return S_FALSE;
    if (allocator_) allocator_->Decommit();
    SafeRelease(allocator_);
    SafeRelease(input_);
    ClearConnection();
    return S_OK;
}

HRESULT OutputPinBase::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return E_POINTER;
    return Acceptable(*pmt) ? S_OK : S_FALSE;
}

HRESULT OutputPinBase::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    // The enumerator takes ownership of the OwnTypes copies.
    return CreateMediaTypeEnum(OwnTypes(), ppEnum);
}

HRESULT OutputPinBase::Active() {
    // With no agreed allocator there is nothing to commit, and the call succeeds.
    if (allocator_ == nullptr) return S_OK;
    return allocator_->Commit();
}

HRESULT OutputPinBase::Inactive() {
    if (allocator_ == nullptr) return S_OK;
    return allocator_->Decommit();
}

HRESULT OutputPinBase::Deliver(IMediaSample* sample) {
    if (input_ == nullptr) return VFW_E_NOT_CONNECTED;
    // The peer's Receive runs on the caller's thread, and its result is returned as is.
    return input_->Receive(sample);
}

HRESULT OutputPinBase::ChangeMediaType(const AM_MEDIA_TYPE& mt) {
    AM_MEDIA_TYPE copy;
    // The copy is made before the old type is freed, so a failed copy keeps the old type.
    HRESULT hr = CopyMediaType(&copy, mt);
    if (FAILED(hr)) return hr;
    FreeMediaTypeContents(&mt_);
    mt_ = copy;
    return S_OK;
}

}  // namespace orvane::platform::dshow
