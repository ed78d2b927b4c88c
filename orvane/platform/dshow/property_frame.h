// OleCreatePropertyFrame records what it was asked to show instead of opening a window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/platform/sim/camera.h"

namespace orvane::platform::dshow {

struct PropertyFrameRequest {
    HWND owner;
    UINT x, y;
    std::wstring caption;
    std::vector<IUnknown*> objects;                     // identities only; no reference is kept
    std::vector<std::shared_ptr<sim::Camera>> cameras;  // the simulated camera of each object, or null
    std::vector<CLSID> pages;
    LCID lcid;
    DWORD reserved;
    bool reserved_pointer_null;
};

std::vector<PropertyFrameRequest> PropertyFrameRequests();
void ClearPropertyFrameRequests();
// Runs while the "modal dialog" is open (for example to hold it open); null: returns at once.
void SetPropertyFrameHook(std::function<void(const PropertyFrameRequest&)> hook);

}  // namespace orvane::platform::dshow
