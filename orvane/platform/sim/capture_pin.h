// The pins of a simulated camera's capture filter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/platform/dshow/filter_base.h"
#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/test_pattern.h"

namespace orvane::platform::sim {

// An output pin that answers its pin category through IKsPropertySet and takes no connection.
class CategoryPin : public dshow::OutputPinBase, public IKsPropertySet {
  public:
    // The direction is written into the base after construction, so a CategoryPin can present any
    // direction although it derives from an output pin base.
    CategoryPin(dshow::FilterBase* filter, std::wstring name, PIN_DIRECTION direction, const GUID& category,
                bool has_property_set, DWORD category_bytes)
        : OutputPinBase(filter, std::move(name)),
          category_(category),
          has_property_set_(has_property_set),
          category_bytes_(category_bytes) {
        direction_ = direction;
    }
    // QueryInterface, AddRef and Release all go to OutputPinBase, so both bases share that one
    // identity and reference count.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return OutputPinBase::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return OutputPinBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return OutputPinBase::Release(); }

    // Nothing can be set: the pin property set gives E_PROP_ID_UNSUPPORTED, and any other set
    // gives E_PROP_SET_UNSUPPORTED.
    HRESULT STDMETHODCALLTYPE Set(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD) override {
        return set == AMPROPSETID_Pin ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
    }
    // Only AMPROPERTY_PIN_CATEGORY in AMPROPSETID_Pin is readable. A buffer smaller than a GUID
    // gives E_UNEXPECTED, and `returned` reports category_bytes_ rather than the bytes copied.
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD cb,
                                  DWORD* returned) override {
        if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (data == nullptr) return E_POINTER;
        if (cb < sizeof(GUID)) return E_UNEXPECTED;
        std::memcpy(data, &category_, sizeof(GUID));
        if (returned) *returned = category_bytes_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
        if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (support) *support = 1;  // KSPROPERTY_SUPPORT_GET
        return S_OK;
    }

  protected:
    // IKsPropertySet is offered only when has_property_set_ is true; otherwise this level adds no
    // interface.
    void* QueryExtra(REFIID riid) override {
        if (riid == IID_IKsPropertySet && has_property_set_) return static_cast<IKsPropertySet*>(this);
        return nullptr;
    }
    // A plain category pin accepts no type, offers none and asks for no buffer space.
    bool Acceptable(const AM_MEDIA_TYPE&) override { return false; }
    std::vector<AM_MEDIA_TYPE*> OwnTypes() override { return {}; }
    LONG BufferSize(const AM_MEDIA_TYPE&) override { return 0; }

    GUID category_;
    bool has_property_set_;
    DWORD category_bytes_;
};

// The capture pin: the camera's formats, stream configuration and the streaming loop.
class CapturePin final : public CategoryPin, public IAMStreamConfig {
  public:
    CapturePin(dshow::FilterBase* filter, std::shared_ptr<Camera> camera);
    // The pin owns format_ and frees it here.
    ~CapturePin() override { dshow::DeleteMediaType(format_); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return CategoryPin::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return CategoryPin::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CategoryPin::Release(); }

    // IAMStreamConfig
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** ppmt) override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* piCount, int* piSize) override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

    void Stream(const std::atomic<bool>& stop, std::mutex& wait_mutex, std::condition_variable& wake);

  protected:
    // IAMStreamConfig is offered only while the current config has has_stream_config, checked at
    // each query; otherwise CategoryPin answers.
    void* QueryExtra(REFIID riid) override {
        if (riid == IID_IAMStreamConfig && camera_->config().has_stream_config)
            return static_cast<IAMStreamConfig*>(this);
        return CategoryPin::QueryExtra(riid);
    }
    // A type is acceptable if it matches any of the camera's current caps by SameFormat.
    bool Acceptable(const AM_MEDIA_TYPE& mt) override {
        CameraConfig config = camera_->config();
        for (const StreamCap& cap : config.caps)
            if (SameFormat(cap, mt)) return true;
        return false;
    }
    // Once SetFormat has chosen a format, it is the only type offered. Otherwise the pin offers
    // one type per cap, skipping caps whose type could not be made. Each returned type is a fresh
    // allocation.
    std::vector<AM_MEDIA_TYPE*> OwnTypes() override {
        std::vector<AM_MEDIA_TYPE*> types;
        if (format_) {
            types.push_back(dshow::AllocMediaType(*format_));
            return types;
        }
        for (const StreamCap& cap : camera_->config().caps)
            if (AM_MEDIA_TYPE* mt = MakeMediaType(cap)) types.push_back(mt);
        return types;
    }
    // An absent camera refuses to connect before the config's injected connect result is
    // consulted.
    HRESULT ConnectFault() override {
        if (!camera_->present()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        return camera_->config().connect_result;
    }
    // Peer types are tried first only while no format has been set.
    bool TryPeerTypesFirst() override { return format_ == nullptr; }
    // Buffers are sized for the larger of the connection type and the mid-stream switch type, so
    // frames sent after a switch still fit.
    LONG BufferSize(const AM_MEDIA_TYPE& mt) override {
        std::size_t size = MaxFrameBytes(mt);
        CameraConfig config = camera_->config();
        if (config.switch_to) {
            AM_MEDIA_TYPE* other = MakeMediaType(*config.switch_to);
            if (other) {
                size = std::max(size, MaxFrameBytes(*other));
                dshow::DeleteMediaType(other);
            }
        }
        return static_cast<LONG>(size);
    }

  private:
    std::shared_ptr<Camera> camera_;
    AM_MEDIA_TYPE* format_ = nullptr;  // set by SetFormat
};

}  // namespace orvane::platform::sim
