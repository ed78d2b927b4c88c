/*
 * Answers OleCreatePropertyFrame by recording its arguments as a PropertyFrameRequest in a
 * process-wide list and then running an optional hook. One mutex guards the list and the hook,
 * which tests read, empty or set through the three functions here.
 */
#include "orvane/platform/dshow/property_frame.h"

#include <mutex>

#include "orvane/platform/sim/capture_filter.h"

namespace orvane::platform::dshow {
namespace {

struct Frames {
    std::mutex mutex;
    std::vector<PropertyFrameRequest> requests;
    std::function<void(const PropertyFrameRequest&)> hook;
};

Frames& TheFrames() {
    // Allocated once and never freed, so the state is still usable while other statics are being
    // destroyed.
    static Frames* frames = new Frames;
    return *frames;
}

}  // namespace

std::vector<PropertyFrameRequest> PropertyFrameRequests() {
    std::lock_guard<std::mutex> lock(TheFrames().mutex);
    return TheFrames().requests;
}

void ClearPropertyFrameRequests() {
    std::lock_guard<std::mutex> lock(TheFrames().mutex);
    TheFrames().requests.clear();
}

void SetPropertyFrameHook(std::function<void(const PropertyFrameRequest&)> hook) {
    std::lock_guard<std::mutex> lock(TheFrames().mutex);
    TheFrames().hook = std::move(hook);
}

}  // namespace orvane::platform::dshow

HRESULT OleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y, LPCOLESTR lpszCaption, ULONG cObjects,
                               LPUNKNOWN* ppUnk, ULONG cPages, LPCLSID pPageClsID, LCID lcid,
                               DWORD dwReserved, LPVOID pvReserved) {
    using namespace orvane::platform::dshow;
    namespace sim = orvane::platform::sim;
    // A nonzero count with a null array is refused before anything is recorded; zero counts accept
    // null arrays.
    if ((cObjects > 0 && ppUnk == nullptr) || (cPages > 0 && pPageClsID == nullptr)) return E_POINTER;
    PropertyFrameRequest request{hwndOwner,  x,
                                 y,          lpszCaption ? lpszCaption : L"",
                                 {},         {},
                                 {},         lcid,
                                 dwReserved, pvReserved == nullptr};
    for (ULONG i = 0; i < cObjects; ++i) {
        request.objects.push_back(ppUnk[i]);
        // Objects that are not simulated capture filters get a null camera.
        request.cameras.push_back(sim::CameraOfFilter(ppUnk[i]));
    }
    for (ULONG i = 0; i < cPages; ++i) request.pages.push_back(pPageClsID[i]);
    // The hook is copied under the lock and called after the lock is released. A hook that blocks,
    // or that reads the requests, therefore neither holds up nor deadlocks other callers, and its
    // own request is already in the list when it runs.
    std::function<void(const PropertyFrameRequest&)> hook;
    {
        std::lock_guard<std::mutex> lock(TheFrames().mutex);
        TheFrames().requests.push_back(request);
        hook = TheFrames().hook;
    }
    if (hook) hook(request);
    return S_OK;
}
