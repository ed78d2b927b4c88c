/*
 * Deep-copies, frees and inspects AM_MEDIA_TYPE values whose format block and pUnk reference are
 * the parts each copy owns, in COM task memory. AllocMediaType builds on CopyMediaType and
 * DeleteMediaType on FreeMediaTypeContents, so a type made by one pair is released by the other.
 * The video readers check formattype and cbFormat before touching the block, and MatchesPartial
 * treats GUID_NULL fields of the pattern as wildcards.
 */
#include "orvane/platform/dshow/media_type.h"

#include <cstring>

namespace orvane::platform::dshow {

AM_MEDIA_TYPE* AllocMediaType(const AM_MEDIA_TYPE& src) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (mt == nullptr) return nullptr;
    if (FAILED(CopyMediaType(mt, src))) {
        CoTaskMemFree(mt);
        return nullptr;
    }
    return mt;
}

// The shallow copy brings over GUIDs, flags and pUnk; the block pointer is cleared at once so dst
// never shares src's format block, and pUnk gains its reference only after the copy has succeeded.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE& src) {
    *dst = src;
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
    if (src.cbFormat != 0 && src.pbFormat != nullptr) {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
        if (dst->pbFormat == nullptr) {
            // A type without its format block would pass for a different one.
            dst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(dst->pbFormat, src.pbFormat, src.cbFormat);
        dst->cbFormat = src.cbFormat;
    }
    if (dst->pUnk) dst->pUnk->AddRef();
    return S_OK;
}

void FreeMediaTypeContents(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return;
    if (mt->cbFormat != 0 || mt->pbFormat != nullptr) CoTaskMemFree(mt->pbFormat);
    mt->cbFormat = 0;
    mt->pbFormat = nullptr;
    if (mt->pUnk) {
        mt->pUnk->Release();
        mt->pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) return;
    FreeMediaTypeContents(mt);
    CoTaskMemFree(mt);
}

const BITMAPINFOHEADER* VideoBitmapHeader(const AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat == nullptr) return nullptr;
    // Each cast is made only when cbFormat covers the whole header, so a short block gives null
    // rather than a read past its end.
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    return nullptr;
}

REFERENCE_TIME VideoFrameTime(const AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat == nullptr) return 0;
    if ((mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) ||
        (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)))
        return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
    return 0;
}

bool MatchesPartial(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial) {
    if (partial == nullptr) return true;
    if (partial->majortype != GUID_NULL && partial->majortype != mt.majortype) return false;
    if (partial->subtype != GUID_NULL && partial->subtype != mt.subtype) return false;
    if (partial->formattype != GUID_NULL) {
        // A given formattype demands the same block size and bytes: a partial type with cbFormat 0
        // matches only a type whose block is also empty.
        if (partial->formattype != mt.formattype || partial->cbFormat != mt.cbFormat) return false;
        if (mt.cbFormat != 0 && std::memcmp(partial->pbFormat, mt.pbFormat, mt.cbFormat) != 0) return false;
    }
    return true;
}

}  // namespace orvane::platform::dshow
