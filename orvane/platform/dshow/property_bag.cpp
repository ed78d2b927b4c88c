/*
 * Serves a fixed map of names to strings through IPropertyBag. CreatePropertyBag moves the map
 * into a new bag and hands out the requested interface, and each Read copies one value into the
 * caller's VARIANT as a newly allocated BSTR.
 */
#include "orvane/platform/dshow/property_bag.h"

#include <new>
#include <utility>

namespace orvane::platform::dshow {
namespace {

class PropertyBag final : public IPropertyBag {
  public:
    explicit PropertyBag(std::map<std::wstring, std::wstring> values) : values_(std::move(values)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
            *ppv = static_cast<IPropertyBag*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
        if (name == nullptr || var == nullptr) return E_POINTER;
        auto it = values_.find(name);
        // Names match exactly as std::wstring map keys, so case counts.
        if (it == values_.end()) return E_INVALIDARG;
        // A caller that asks for another type, VT_I4 for example, is refused rather than
        // converted.
        if (var->vt != VT_EMPTY && var->vt != VT_BSTR) return E_FAIL;
        var->vt = VT_BSTR;
        var->bstrVal = SysAllocString(it->second.c_str());
        return var->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

  private:
    // The private destructor keeps the bag from being declared on the stack or deleted from
    // outside.
    ~PropertyBag() = default;
    RefCount refs_;
    std::map<std::wstring, std::wstring> values_;
};

}  // namespace

HRESULT CreatePropertyBag(std::map<std::wstring, std::wstring> values, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    auto* bag = new (std::nothrow) PropertyBag(std::move(values));
    if (bag == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = bag->QueryInterface(riid, ppv);
    bag->Release();
    return hr;
}

}  // namespace orvane::platform::dshow
