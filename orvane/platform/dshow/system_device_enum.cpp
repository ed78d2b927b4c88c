/*
 * Implements ICreateDevEnum. CreateClassEnumerator asks ListCategory for the members of a category
 * and wraps them in a moniker enumerator, and the static registration ties CLSID_SystemDeviceEnum
 * to CreateSystemDeviceEnum.
 */
#include "orvane/platform/dshow/system_device_enum.h"

#include <memory>
#include <new>
#include <vector>

#include "orvane/platform/dshow/device_category.h"
#include "orvane/platform/dshow/device_moniker.h"

namespace orvane::platform::dshow {
namespace {

class SystemDeviceEnum final : public ICreateDevEnum {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ICreateDevEnum) {
            *ppv = static_cast<ICreateDevEnum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        std::vector<std::shared_ptr<CategoryDevice>> devices;
        HRESULT hr = ListCategory(category, &devices);
        // Any answer but S_OK from ListCategory, S_FALSE included, goes back unchanged with *out
        // still null.
        if (hr != S_OK) return hr;
        if (devices.empty()) return S_FALSE;  // an empty category has no enumerator
        return CreateMonikerEnum(std::move(devices), out);
    }

  private:
    ~SystemDeviceEnum() = default;
    RefCount refs_;
};

const ComClassRegistration kRegistration(CLSID_SystemDeviceEnum, CreateSystemDeviceEnum);

}  // namespace

HRESULT CreateSystemDeviceEnum(REFIID riid, void** ppv) {
    auto* e = new (std::nothrow) SystemDeviceEnum;
    if (e == nullptr) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference and Release gives up the one the object was made
    // with, so an unsupported riid leaves nothing alive.
    HRESULT hr = e->QueryInterface(riid, ppv);
    e->Release();
    return hr;
}

}  // namespace orvane::platform::dshow
