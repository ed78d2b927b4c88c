/*
 * Implements the COM enumerators that filters and output pins hand out. PinEnum walks a snapshot
 * of a filter's pin list and keeps a reference on the filter, because the filter owns the pins.
 * Each pin it returns gets a reference. MediaTypeEnum owns a vector of media types and gives the
 * caller a fresh copy on every Next. The caller and the enumerator then each free their own. Both
 * keep a position that Next and Skip advance through shared helpers, Reset rewinds and Clone
 * carries over.
 */
#include "orvane/platform/dshow/enumerators.h"

#include <new>

#include "orvane/platform/dshow/media_type.h"

namespace orvane::platform::dshow {
namespace {

class PinEnum final : public IEnumPins {
  public:
    PinEnum(IUnknown* filter, std::vector<IPin*> pins, std::size_t position = 0)
        : filter_(filter), pins_(std::move(pins)), position_(position) {
        // This reference keeps the pins alive, since they live and die with the filter. The
        // destructor gives it back.
        filter_->AddRef();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumPins) {
            *ppv = static_cast<IEnumPins*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override {
        return EnumNext(count, pins, fetched, position_, pins_.size(), [this](std::size_t i) -> IPin* {
            pins_[i]->AddRef();
            return pins_[i];
        });
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override { return EnumSkip(count, position_, pins_.size()); }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** out) override {
        if (out == nullptr) return E_POINTER;
        *out = new (std::nothrow) PinEnum(filter_, pins_, position_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    // Private, so the enumerator is destroyed only through its reference count.
    ~PinEnum() { filter_->Release(); }
    RefCount refs_;
    IUnknown* filter_;
    std::vector<IPin*> pins_;
    std::size_t position_;
};

class MediaTypeEnum final : public IEnumMediaTypes {
  public:
    explicit MediaTypeEnum(std::vector<AM_MEDIA_TYPE*> types, std::size_t position = 0)
        : types_(std::move(types)), position_(position) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
            *ppv = static_cast<IEnumMediaTypes*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        return EnumNext(count, types, fetched, position_, types_.size(),
                        [this](std::size_t i) { return AllocMediaType(*types_[i]); });
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override { return EnumSkip(count, position_, types_.size()); }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    // Copies everything or fails. For example, with four types and a third copy that fails, two
    // copies are made, no enumerator is built, and those two are freed before E_OUTOFMEMORY is
    // returned.
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        std::vector<AM_MEDIA_TYPE*> copies;
        for (AM_MEDIA_TYPE* t : types_) {
            AM_MEDIA_TYPE* copy = AllocMediaType(*t);
            if (copy == nullptr) break;
            copies.push_back(copy);
        }
        if (copies.size() == types_.size())
            *out = new (std::nothrow) MediaTypeEnum(std::move(copies), position_);
        if (*out == nullptr) {
            for (AM_MEDIA_TYPE* copy : copies) DeleteMediaType(copy);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

  private:
    // The enumerator owns its types and frees each one here.
    ~MediaTypeEnum() {
        for (AM_MEDIA_TYPE* t : types_) DeleteMediaType(t);
    }
    RefCount refs_;
    std::vector<AM_MEDIA_TYPE*> types_;
    std::size_t position_;
};

}  // namespace

HRESULT CreateMediaTypeEnum(std::vector<AM_MEDIA_TYPE*> types, IEnumMediaTypes** out) {
    // With nowhere to put the enumerator, the types it would have owned are freed.
    if (out == nullptr) {
        for (AM_MEDIA_TYPE* t : types) DeleteMediaType(t);
        return E_POINTER;
    }
    *out = new (std::nothrow) MediaTypeEnum(std::move(types));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The vector is a copy of the filter's list, so later changes to pins_ do not reach an open
// enumerator.
HRESULT CreatePinEnum(IUnknown* filter, std::vector<IPin*> pins, IEnumPins** out) {
    if (out == nullptr) return E_POINTER;
    *out = new (std::nothrow) PinEnum(filter, std::move(pins));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace orvane::platform::dshow
