// Building blocks of the platform's own filters (the simulated capture filters and the DV
// decoder): filter state, pins that live and die with their filter, and an output pin that
// negotiates a media type and an allocator with the input pin it connects to.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/platform/dshow/media_type.h"

namespace orvane::platform::dshow {

class PinBase;

class FilterBase : public IBaseFilter {
  public:
    explicit FilterBase(const CLSID& clsid) : clsid_(clsid) {}
    virtual ~FilterBase();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = refs_.Drop();
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) override;
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    FILTER_STATE state() const { return state_; }
    std::recursive_mutex& lock() { return lock_; }
    // The graph's event sink with a reference, or null.
    IMediaEventSink* EventSink();

  protected:
    // Further interfaces of the filter (without a reference), or null.
    virtual void* QueryExtra(REFIID) { return nullptr; }
    // State hooks, called with the filter lock held, before the state changes.
    virtual HRESULT OnPause(FILTER_STATE from) {
        (void)from;
        return S_OK;
    }
    virtual HRESULT OnRun() { return S_OK; }
    virtual HRESULT OnStop() { return S_OK; }
    virtual HRESULT StateResult() { return S_OK; }  // what GetState answers

    std::vector<PinBase*> pins_;  // owned; deleted with the filter

  private:
    RefCount refs_;
    CLSID clsid_;
    std::recursive_mutex lock_;
    std::atomic<FILTER_STATE> state_{State_Stopped};
    IFilterGraph* graph_ = nullptr;  // no reference, as the graph holds the filter
    std::wstring name_;
};

class PinBase : public IPin {
  public:
    PinBase(FilterBase* filter, PIN_DIRECTION direction, std::wstring name)
        : filter_(filter), direction_(direction), name_(std::move(name)) {}
    virtual ~PinBase();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return filter_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return filter_->Release(); }

    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }

    const std::wstring& name() const { return name_; }
    bool connected() const { return connected_ != nullptr; }
    // The connection media type (valid while connected).
    const AM_MEDIA_TYPE& media_type() const { return mt_; }

  protected:
    virtual void* QueryExtra(REFIID) { return nullptr; }
    // Fails (E_OUTOFMEMORY) when the type cannot be copied; the pin is then unconnected.
    HRESULT SetConnection(IPin* peer, const AM_MEDIA_TYPE& mt);
    void ClearConnection();

    FilterBase* filter_;
    PIN_DIRECTION direction_;
    std::wstring name_;
    IPin* connected_ = nullptr;
    AM_MEDIA_TYPE mt_{};
};

class OutputPinBase : public PinBase {
  public:
    OutputPinBase(FilterBase* filter, std::wstring name) : PinBase(filter, PINDIR_OUTPUT, std::move(name)) {}
    ~OutputPinBase() override;

    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // Commits and decommits the agreed allocator around streaming.
    HRESULT Active();
    HRESULT Inactive();
    IMemAllocator* allocator() const { return allocator_; }
    // Hands a sample to the connected input pin.
    HRESULT Deliver(IMediaSample* sample);
    // Replaces the connection media type (a format change that the peer accepted).
    // Keeps the old type when the new one cannot be copied.
    HRESULT ChangeMediaType(const AM_MEDIA_TYPE& mt);

  protected:
    virtual bool Acceptable(const AM_MEDIA_TYPE& mt) = 0;
    // Own media types in preference order (task-memory copies that the caller frees).
    virtual std::vector<AM_MEDIA_TYPE*> OwnTypes() = 0;
    // A refusal of every connection (a fault), or S_OK.
    virtual HRESULT ConnectFault() { return S_OK; }
    // Whether candidate types come from the receiving pin first.
    virtual bool TryPeerTypesFirst() { return true; }
    virtual LONG BufferSize(const AM_MEDIA_TYPE& mt) = 0;
    virtual LONG BufferCount() { return 3; }

  private:
    HRESULT TryType(IPin* receive, const AM_MEDIA_TYPE& mt);
    HRESULT DecideAllocator(IMemInputPin* input, const AM_MEDIA_TYPE& mt);

    IMemAllocator* allocator_ = nullptr;
    IMemInputPin* input_ = nullptr;
};

}  // namespace orvane::platform::dshow
