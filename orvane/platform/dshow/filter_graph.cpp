// The filter graph manager: holds filters, connects pins directly, passes state changes to
// every filter (downstream filters first) and records the events that filters notify.
//
// A state change holds the graph's lock while each filter waits for its streaming thread to
// leave; GetState takes no lock that such a change holds, so that a streaming thread may ask
// the graph's state (from inside a sample it delivers) while another thread stops the graph.
#include "orvane/platform/dshow/filter_graph.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "orvane/platform/dshow/media_type.h"

namespace orvane::platform::dshow {
namespace {

// Counts RemoveFilter calls made while a graph's state was not State_Stopped, across every graph
// in the process; the destructor stops its graph before removing filters, so those removals are
// not counted.
std::atomic<int> g_removals_from_active_graphs{0};

// filters_ owns one reference to each added filter, mutex_ orders every change, list_mutex_ lets
// GetState copy the list without mutex_, and events_mutex_ keeps Notify apart from both.
class FilterGraph final : public IGraphBuilder, public IMediaControl, public IMediaEventSink {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is answered with the IGraphBuilder base so every query for it yields the same
        // pointer; IDispatch goes to IMediaControl, the base that derives from it.
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
            *ppv = static_cast<IGraphBuilder*>(this);
        } else if (riid == IID_IMediaControl || riid == IID_IDispatch) {
            *ppv = static_cast<IMediaControl*>(this);
        } else if (riid == IID_IMediaEventSink) {
            *ppv = static_cast<IMediaEventSink*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)

    // IFilterGraph
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        if (filter == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (Find(filter) != filters_.end()) return E_INVALIDARG;
        // Names are cut to 127 characters before uniqueness is checked. A null name becomes
        // "Filter 1", "Filter 2" and so on; a taken name such as "Cam" becomes "Cam 1" or the
        // first free number, and the call returns VFW_S_DUPLICATE_NAME instead of S_OK.
        std::wstring wanted = name ? std::wstring(name) : std::wstring(L"Filter");
        if (wanted.size() > 127) wanted.resize(127);
        std::wstring unique = wanted;
        HRESULT result = S_OK;
        if (name == nullptr || NameInUse(unique)) {
            for (int n = 1;; ++n) {
                unique = wanted + L" " + std::to_wstring(n);
                if (!NameInUse(unique)) break;
            }
            if (name != nullptr) result = VFW_S_DUPLICATE_NAME;
        }
        // The filter is told of the graph before the graph keeps it, so a filter that refuses to
        // join leaves no reference and no entry behind.
        HRESULT hr = filter->JoinFilterGraph(this, unique.c_str());
        if (FAILED(hr)) return hr;
        filter->AddRef();
        // Held only for the insertion, so a concurrent GetState sees the list either with or
        // without the new entry.
        std::lock_guard<std::mutex> list_lock(list_mutex_);
        filters_.push_back({filter, unique});
        return result;
    }

    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = Find(filter);
        if (it == filters_.end()) return E_FAIL;
        if (state_ != State_Stopped) ++g_removals_from_active_graphs;
        FILTER_STATE fs = State_Stopped;
        // Only this filter is stopped; the other filters keep their state.
        if (SUCCEEDED(filter->GetState(0, &fs)) && fs != State_Stopped) filter->Stop();
        // Both ends of each connection are disconnected, peer first, so neither filter keeps
        // pointing at the other; the reference ConnectedTo gave on the peer is released
        // afterwards.
        ForEachPin(filter, [](IPin* pin) {
            IPin* peer = nullptr;
            if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
                peer->Disconnect();
                pin->Disconnect();
                peer->Release();
            }
        });
        {
            std::lock_guard<std::mutex> list_lock(list_mutex_);
            filters_.erase(it);
        }
        // Leaving the graph comes after the entry is gone, and the reference AddFilter took is
        // released last, which may destroy the filter.
        filter->JoinFilterGraph(nullptr, nullptr);
        filter->Release();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** ppFilter) override {
        if (name == nullptr || ppFilter == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        *ppFilter = nullptr;
        for (auto& entry : filters_) {
            // Exact, case-sensitive comparison against the unique name AddFilter stored; the
            // caller owns the reference added here.
            if (entry.name == name) {
                entry.filter->AddRef();
                *ppFilter = entry.filter;
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override {
        if (out == nullptr || in == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Connections change only while stopped; both pins' filters must be in this graph and the
        // directions must be output then input before the output pin negotiates, with mt null for
        // any type.
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        if (!PinInGraph(out) || !PinInGraph(in)) return VFW_E_NOT_IN_GRAPH;
        PIN_DIRECTION out_dir = PINDIR_INPUT, in_dir = PINDIR_OUTPUT;
        if (FAILED(out->QueryDirection(&out_dir)) || FAILED(in->QueryDirection(&in_dir)) ||
            out_dir != PINDIR_OUTPUT || in_dir != PINDIR_INPUT)
            return VFW_E_INVALID_DIRECTION;
        return out->Connect(in, mt);
    }

    HRESULT STDMETHODCALLTYPE Reconnect(IPin*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override {
        if (pin == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return pin->Disconnect();
    }

    HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return S_OK; }

    // IGraphBuilder: no intelligent connect here, only the direct one.
    HRESULT STDMETHODCALLTYPE Connect(IPin* out, IPin* in) override {
        // No intermediate filters are inserted: the pins settle the media type between themselves.
        return ConnectDirect(out, in, nullptr);
    }
    HRESULT STDMETHODCALLTYPE Render(IPin*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override { return S_OK; }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(LONG, REFIID, LCID, WORD, void*, VARIANT*, void*, UINT*) override {
        return E_NOTIMPL;
    }

    // IMediaControl
    HRESULT STDMETHODCALLTYPE Run() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // From Stopped the graph passes through Pause first, so every filter is paused before any
        // runs; from Paused it runs directly.
        if (state_ == State_Running) return S_OK;
        if (state_ == State_Stopped) {
            HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        HRESULT result = S_OK;
        // Downstream filters run before the filters that feed them. Every filter is tried even
        // after a failure; the first failure stops the whole graph and is returned.
        for (IBaseFilter* f : DownstreamFirst()) {
            HRESULT hr = f->Run(0);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        if (FAILED(result)) {
            StopAll();
            return result;
        }
        state_ = State_Running;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Pause() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        HRESULT result = S_OK;
        // Also reached from Running, which pauses every filter in the same order; a failure leaves
        // the graph stopped, not in its previous state.
        for (IBaseFilter* f : DownstreamFirst()) {
            HRESULT hr = f->Pause();
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        if (FAILED(result)) {
            StopAll();
            return result;
        }
        state_ = State_Paused;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return StopAll();
    }

    // Takes no lock that a state change holds while it waits (see the top of the file).
    HRESULT STDMETHODCALLTYPE GetState(LONG msTimeout, OAFilterState* pfs) override {
        if (pfs == nullptr) return E_POINTER;
        *pfs = state_;
        // The copy, holding one reference per filter, lets each filter wait up to msTimeout with
        // no graph lock held, while *pfs already carries the recorded state.
        std::vector<IBaseFilter*> filters;
        {
            std::lock_guard<std::mutex> list_lock(list_mutex_);
            for (auto& entry : filters_) {
                entry.filter->AddRef();
                filters.push_back(entry.filter);
            }
        }
        HRESULT result = S_OK;
        for (IBaseFilter* filter : filters) {
            FILTER_STATE fs = State_Stopped;
            HRESULT hr = filter->GetState(static_cast<DWORD>(msTimeout), &fs);
            // The first answer other than S_OK, for instance an intermediate-state success code,
            // becomes the result; later filters are still asked and released.
            if (hr != S_OK && result == S_OK) result = hr;
            filter->Release();
        }
        return result;
    }

    HRESULT STDMETHODCALLTYPE RenderFile(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopWhenReady() override {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
        return Stop();
    }

    // IMediaEventSink: may be called on any streaming thread.
    HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
        // A separate lock, so a streaming thread can notify while a state change holds mutex_.
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_.push_back({code, p1, p2});
        return S_OK;
    }

    std::vector<GraphEvent> Events() {
        std::lock_guard<std::mutex> lock(events_mutex_);
        // Returns a copy, so the caller can read it while filters keep notifying.
        return events_;
    }
    int FilterCount() {
        // Takes mutex_, so it waits while a state change is in progress.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return static_cast<int>(filters_.size());
    }

  private:
    // filter holds the reference taken in AddFilter; name is unique within the graph.
    struct Entry {
        IBaseFilter* filter;
        std::wstring name;
    };

    ~FilterGraph() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Stopping first makes every later RemoveFilter see a stopped graph; each call erases the
        // last entry, so the loop ends once the list is empty.
        StopAll();
        while (!filters_.empty()) RemoveFilter(filters_.back().filter);
    }

    std::vector<Entry>::iterator Find(IBaseFilter* filter) {
        return std::find_if(filters_.begin(), filters_.end(),
                            [&](const Entry& e) { return e.filter == filter; });
    }
    bool NameInUse(const std::wstring& name) const {
        return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.name == name; });
    }
    // QueryPinInfo hands back a reference on the owning filter, released whether or not it is in
    // the graph.
    bool PinInGraph(IPin* pin) {
        PIN_INFO info{};
        if (FAILED(pin->QueryPinInfo(&info))) return false;
        bool found = info.pFilter != nullptr && Find(info.pFilter) != filters_.end();
        if (info.pFilter) info.pFilter->Release();
        return found;
    }

    static void ForEachPin(IBaseFilter* filter, const std::function<void(IPin*)>& fn) {
        IEnumPins* pins = nullptr;
        // A filter that cannot enumerate its pins is treated as having none.
        if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return;
        pins->Reset();
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK) {
            fn(pin);
            // Each pin is released after fn returns, so fn must AddRef a pin it keeps.
            pin->Release();
        }
        pins->Release();
    }

    // Filters ordered so that each comes after every filter downstream of it.
    std::vector<IBaseFilter*> DownstreamFirst() {
        std::vector<IBaseFilter*> order;
        std::vector<IBaseFilter*> visiting;
        // Depth-first, post-order: a filter is appended only after everything reached through its
        // connected output pins. For A feeding B feeding C, visiting A reaches B then C, and order
        // becomes C, B, A. visiting stops cycles, and peers whose filter is not in this graph are
        // not followed.
        std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
            if (std::find(order.begin(), order.end(), f) != order.end()) return;
            if (std::find(visiting.begin(), visiting.end(), f) != visiting.end()) return;
            visiting.push_back(f);
            ForEachPin(f, [&](IPin* pin) {
                PIN_DIRECTION dir = PINDIR_INPUT;
                if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return;
                IPin* peer = nullptr;
                if (FAILED(pin->ConnectedTo(&peer)) || peer == nullptr) return;
                PIN_INFO info{};
                if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
                    if (Find(info.pFilter) != filters_.end()) visit(info.pFilter);
                    info.pFilter->Release();
                }
                peer->Release();
            });
            order.push_back(f);
        };
        // Every entry is a root, so filters with no connections still appear, in list order.
        for (auto& entry : filters_) visit(entry.filter);
        return order;
    }

    HRESULT StopAll() {
        HRESULT result = S_OK;
        for (IBaseFilter* f : DownstreamFirst()) {
            HRESULT hr = f->Stop();
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        // Recorded as stopped even when a filter's Stop fails; the first failure is returned.
        state_ = State_Stopped;
        return result;
    }

    RefCount refs_;
    // Serialises every change of the graph; held while filters wait for their streaming threads.
    std::recursive_mutex mutex_;
    // Guards filters_ for GetState; changes of the list take it as well as mutex_.
    std::mutex list_mutex_;
    std::vector<Entry> filters_;
    // Atomic so GetState can read it without mutex_.
    std::atomic<OAFilterState> state_{State_Stopped};
    std::mutex events_mutex_;
    std::vector<GraphEvent> events_;
};

// Returns a borrowed pointer: the QueryInterface reference is dropped at once, so the result lives
// only as long as the caller's own reference. dynamic_cast yields null for an IGraphBuilder that
// is not this class.
FilterGraph* AsGraph(IUnknown* unknown) {
    if (unknown == nullptr) return nullptr;
    IGraphBuilder* builder = nullptr;
    if (FAILED(unknown->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&builder))) || !builder)
        return nullptr;
    auto* graph = dynamic_cast<FilterGraph*>(builder);
    builder->Release();
    return graph;
}

}  // namespace

HRESULT CreateFilterGraph(REFIID riid, void** ppv) {
    // QueryInterface adds the caller's reference and Release drops the one creation gave, so on
    // success the caller holds the only reference and on failure the graph is destroyed.
    auto* graph = new (std::nothrow) FilterGraph;
    if (graph == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = graph->QueryInterface(riid, ppv);
    graph->Release();
    return hr;
}

std::vector<GraphEvent> RecordedGraphEvents(IUnknown* graph) {
    FilterGraph* g = AsGraph(graph);
    return g ? g->Events() : std::vector<GraphEvent>{};
}

int GraphFilterCount(IUnknown* graph) {
    FilterGraph* g = AsGraph(graph);
    return g ? g->FilterCount() : -1;
}

int RemovalsFromActiveGraphs() { return g_removals_from_active_graphs.load(); }

namespace {
// Constructed during static initialisation, pairing CLSID_FilterGraph with CreateFilterGraph.
const ComClassRegistration kRegistration(CLSID_FilterGraph, CreateFilterGraph);
}  // namespace

}  // namespace orvane::platform::dshow
