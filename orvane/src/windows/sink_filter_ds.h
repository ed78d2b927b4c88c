// The library's own DirectShow renderer at the end of every capture graph: one input pin that
// offers media types built from the capture format it was asked for, accepts what it can
// translate into a capture format, and hands every sample, with that format, to its capture
// object. It keeps no clock, no samples and no thread of its own.
#pragma once

#include <atomic>

#include "orvane/capture_capability.h"
#include "orvane/platform/dshow/dshow.h"

namespace orvane {

class VideoCaptureBase;
class SinkFilter;

// {88CDBBDC-A73B-4AFA-ACBF-15D5E2CE12C3}
inline constexpr CLSID kSinkFilterClassId = {
    0x88CDBBDC, 0xA73B, 0x4AFA, {0xAC, 0xBF, 0x15, 0xD5, 0xE2, 0xCE, 0x12, 0xC3}};

// The input pin: one object with an IMemInputPin face and an IPin face. Instantiated only as
// ComObject<SinkInputPin>, by its filter. It refers to its filter without a reference and
// must not be used once the filter is gone.
class SinkInputPin : public IMemInputPin, public IPin {
  public:
    // Both faces answer for the one object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** ppAllocator) override;
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                                              LONG* nSamplesProcessed) override;
    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override;

    // IPin
    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  protected:
    explicit SinkInputPin(SinkFilter* filter);
    virtual ~SinkInputPin();

  private:
    friend class SinkFilter;

    SinkFilter* filter() const;
    HRESULT TryMediaType(IPin* receive_pin, const AM_MEDIA_TYPE* mt);
    // Drops the allocator, decommitted first.
    void ReleaseAllocator();

    CaptureCapability requested_capability{};
    CaptureCapability resulting_capability{};
    IMemAllocator* allocator = nullptr;
    IPin* connected_pin = nullptr;
    std::atomic<bool> flushing{false};
    std::atomic<bool> runtime_error{false};
    PIN_INFO pin_info{};
    AM_MEDIA_TYPE media_type{};
};

// The filter (IBaseFilter). Instantiated only as ComObject<SinkFilter>; the creator takes the
// first reference, then adds it to its graph.
class SinkFilter : public IBaseFilter {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;

    // IMediaFilter: state changes take effect at once; nothing is waited for.
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* pClock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) override;

    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // The format that the next connection is for: the source of the offered media types. The
    // format translated from the last connection is forgotten.
    void RequestCapability(const CaptureCapability& wanted);

  protected:
    // Creates the pin; without memory for it the filter has no pin and EnumPins answers
    // E_OUTOFMEMORY.
    explicit SinkFilter(VideoCaptureBase* receiver);
    virtual ~SinkFilter();

  private:
    friend class SinkInputPin;

    SinkInputPin* pin = nullptr;
    VideoCaptureBase* const receiver;
    FILTER_INFO filter_info{};
    IMediaEventSink* event_sink = nullptr;
    // Atomic: the graph answers its state from any thread, also while another one changes it.
    std::atomic<FILTER_STATE> state{State_Stopped};
};

}  // namespace orvane
