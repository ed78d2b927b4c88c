/*
 * Wraps CategoryDevice objects in COM monikers and an enumerator of them for the system device
 * enumerator. A moniker holds a shared reference to its device: BindToObject forwards to
 * BindFilter, and BindToStorage reads the device's properties afresh into a new property bag on
 * each call. The enumerator owns its list of devices and a cursor; Next makes a new moniker for
 * each device it hands out, and Clone copies both list and cursor. Most other IMoniker methods
 * answer E_NOTIMPL or a fixed value.
 */
#include "orvane/platform/dshow/device_moniker.h"

#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "orvane/platform/dshow/property_bag.h"

namespace orvane::platform::dshow {
namespace {

class DeviceMoniker final : public IMoniker {
  public:
    explicit DeviceMoniker(std::shared_ptr<CategoryDevice> device) : device_(std::move(device)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IMoniker derives from IPersistStream and IPersist, so one pointer serves all four
        // interfaces.
        if (riid == IID_IUnknown || riid == IID_IMoniker || riid == IID_IPersist ||
            riid == IID_IPersistStream) {
            *ppv = static_cast<IMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
        if (id == nullptr) return E_POINTER;
        *id = GUID_NULL;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULONGLONG*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // The out pointer is cleared first, so it holds null if BindFilter fails without writing
        // it.
        return device_->BindFilter(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        std::map<std::wstring, std::wstring> values;
        // Properties are read before the interface is checked, so a device that refuses its bag
        // answers with its own HRESULT even for an unsupported riid.
        HRESULT hr = device_->ReadProperties(&values);
        if (hr != S_OK) return hr;
        if (riid != IID_IPropertyBag && riid != IID_IUnknown) return E_NOINTERFACE;
        return CreatePropertyBag(std::move(values), riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker** e) override {
        if (e) *e = nullptr;
        return S_OK;
    }
    // Compares object identity only: two monikers made for the same device are not equal.
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Hash(DWORD* hash) override {
        if (hash == nullptr) return E_POINTER;
        *hash = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(device_.get()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override {
        if (kind) *kind = 0;
        return S_FALSE;
    }

  private:
    ~DeviceMoniker() = default;
    RefCount refs_;
    std::shared_ptr<CategoryDevice> device_;
};

class MonikerEnum final : public IEnumMoniker {
  public:
    // The starting position lets Clone resume where the original stands.
    explicit MonikerEnum(std::vector<std::shared_ptr<CategoryDevice>> devices, std::size_t position = 0)
        : devices_(std::move(devices)), position_(position) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMoniker) {
            *ppv = static_cast<IEnumMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        // The lambda creates a new moniker for index i on each call, so every Next hands out fresh
        // moniker objects.
        return EnumNext(count, monikers, fetched, position_, devices_.size(),
                        [this](std::size_t i) { return CreateDeviceMoniker(devices_[i]); });
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        return EnumSkip(count, position_, devices_.size());
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMoniker** out) override {
        if (out == nullptr) return E_POINTER;
        *out = new (std::nothrow) MonikerEnum(devices_, position_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    ~MonikerEnum() = default;
    RefCount refs_;
    // Keeps every listed device alive for as long as the enumerator exists.
    std::vector<std::shared_ptr<CategoryDevice>> devices_;
    std::size_t position_;
};

}  // namespace

IMoniker* CreateDeviceMoniker(std::shared_ptr<CategoryDevice> device) {
    // Returns null when memory runs out.
    return new (std::nothrow) DeviceMoniker(std::move(device));
}

HRESULT CreateMonikerEnum(std::vector<std::shared_ptr<CategoryDevice>> devices, IEnumMoniker** out) {
    if (out == nullptr) return E_POINTER;
    *out = new (std::nothrow) MonikerEnum(std::move(devices));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace orvane::platform::dshow
