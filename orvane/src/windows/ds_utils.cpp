/*
 * Walks a filter's pins to hand back one pin with its reference kept, and manages the format block
 * and pUnk reference inside an AM_MEDIA_TYPE. Both pin searches release each pin they pass over
 * and then the enumerator, so the caller owns only the pin returned. CloneMediaType gives dst its
 * own block and its own pUnk reference. ClearMediaType undoes that for a structure the caller
 * holds, and DestroyMediaType does so for a structure that is itself in task memory.
 */
#include "orvane/src/windows/ds_utils.h"

#include <cstring>

namespace orvane {

IPin* FindOutputPin(IBaseFilter* filter, const GUID& category) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
    pins->Reset();
    IPin* found = nullptr;
    IPin* pin = nullptr;
    // The matching pin leaves through continue with its reference kept, and the loop condition
    // then stops. Every other pin falls through to the Release at the bottom.
    while (found == nullptr && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION direction = PINDIR_INPUT;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT) {
            if (category == GUID_NULL) {
                found = pin;
                continue;
            }
            IKsPropertySet* properties = nullptr;
            if (SUCCEEDED(pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&properties)))) {
                GUID pin_category = GUID_NULL;
                DWORD returned = 0;
                HRESULT hr = properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0,
                                             &pin_category, sizeof(GUID), &returned);
                properties->Release();
                // A category read that fails, or that returns fewer bytes than a GUID, leaves the
                // pin unmatched.
                if (SUCCEEDED(hr) && returned == sizeof(GUID) && pin_category == category) {
                    found = pin;
                    continue;
                }
            }
        }
        pin->Release();
    }
    pins->Release();
    return found;
}

IPin* FindFreeInputPin(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
    pins->Reset();
    IPin* found = nullptr;
    IPin* pin = nullptr;
    while (found == nullptr && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION direction = PINDIR_OUTPUT;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT) {
            IPin* peer = nullptr;
            // A pin whose ConnectedTo call fails counts as free. For a connected pin, the peer
            // reference that ConnectedTo added is dropped at once.
            if (FAILED(pin->ConnectedTo(&peer))) {
                found = pin;
                continue;
            }
            if (peer) peer->Release();
        }
        pin->Release();
    }
    pins->Release();
    return found;
}

HRESULT CloneMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
    *dst = *src;
    if (src->cbFormat != 0) {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
        if (dst->pbFormat == nullptr) {
            // On allocation failure dst holds no block and no pUnk, so a later ClearMediaType on
            // dst frees nothing that belongs to src.
            dst->cbFormat = 0;
            dst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        // A nonzero size with no block behind it yields a zeroed block of that size.
        if (src->pbFormat != nullptr)
            std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
        else
            std::memset(dst->pbFormat, 0, src->cbFormat);
    }
    if (dst->pUnk != nullptr) dst->pUnk->AddRef();
    return S_OK;
}

void ClearMediaType(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return;
    // The block is freed only when cbFormat is nonzero. Both fields are then reset, so a second
    // clear frees nothing.
    if (mt->cbFormat != 0) {
        CoTaskMemFree(mt->pbFormat);
        mt->cbFormat = 0;
        mt->pbFormat = nullptr;
    }
    if (mt->pUnk != nullptr) {
        mt->pUnk->Release();
        mt->pUnk = nullptr;
    }
}

void DestroyMediaType(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return;
    ClearMediaType(mt);
    CoTaskMemFree(mt);
}

int64_t MinFrameInterval(const int64_t* intervals, int32_t count) {
    // intervals[0] is read whatever count is. For example, {333333, 166666, 400000} with count 3
    // gives 166666, and with count 1 the loop is skipped and 333333 is returned.
    int64_t smallest = intervals[0];
    for (int32_t i = 1; i < count; ++i)
        if (intervals[i] < smallest) smallest = intervals[i];
    return smallest;
}

}  // namespace orvane
