// The filter graph manager (CLSID_FilterGraph), which registers itself with the COM runtime,
// and what tests can see of it beyond its interfaces.
#pragma once

#include <vector>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

HRESULT CreateFilterGraph(REFIID riid, void** ppv);

struct GraphEvent {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
};

// The notifications the graph's IMediaEventSink has received, oldest first; empty for an
// object that is not a graph of this platform.
std::vector<GraphEvent> RecordedGraphEvents(IUnknown* graph);

// Number of filters in the graph (or -1 for an object that is not such a graph).
int GraphFilterCount(IUnknown* graph);

// How often, in this process, a filter was removed from a graph that was not stopped.
int RemovalsFromActiveGraphs();

}  // namespace orvane::platform::dshow
