/*
 * Provides a reference-counted COM node object whose IKsControl passes topology property requests
 * to the camera's Firmware while the camera is present. CreateKsNode makes the object, hands out
 * the asked interface through QueryInterface and then releases its own reference, so the caller's
 * pointer keeps it alive.
 */
#include "orvane/platform/sim/ks_node.h"

#include <cstring>
#include <new>
#include <utility>

namespace orvane::platform::sim {
namespace {

class NodeObject final : public IKsControl {
  public:
    NodeObject(std::shared_ptr<Camera> camera, bool has_control)
        : camera_(std::move(camera)), has_control_(has_control) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is always given; IKsControl only when has_control_ is set.
        if (riid == IID_IUnknown || (riid == IID_IKsControl && has_control_)) {
            *ppv = static_cast<IKsControl*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG length, LPVOID data, ULONG data_length,
                                         ULONG* returned) override {
        if (property == nullptr || returned == nullptr) return E_POINTER;
        // A request needs a whole KSP_NODE and the topology flag.
        if (length < sizeof(KSP_NODE) || !(property->Flags & KSPROPERTY_TYPE_TOPOLOGY)) return E_INVALIDARG;
        // An unplugged camera answers before the firmware sees or logs the request.
        if (!camera_->present()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        KSP_NODE request;
        std::memcpy(&request, property, sizeof(request));
        return camera_->firmware().Handle(request, data, data_length, returned);
    }
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override {
        return E_PROP_SET_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override {
        return E_PROP_SET_UNSUPPORTED;
    }

  private:
    ~NodeObject() = default;
    RefCount refs_;
    std::shared_ptr<Camera> camera_;
    bool has_control_;
};

}  // namespace

HRESULT CreateKsNode(std::shared_ptr<Camera> camera, bool has_control, REFIID iid, void** ppv) {
    auto* node = new (std::nothrow) NodeObject(std::move(camera), has_control);
    if (node == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = node->QueryInterface(iid, ppv);
    // If QueryInterface failed, this release leaves no reference and the object is freed.
    node->Release();
    return hr;
}

}  // namespace orvane::platform::sim
