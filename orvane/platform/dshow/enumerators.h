// The enumerators of pins and media types that the platform's filters hand out.
#pragma once

#include <vector>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

// An IEnumMediaTypes over owned copies.
HRESULT CreateMediaTypeEnum(std::vector<AM_MEDIA_TYPE*> types, IEnumMediaTypes** out);

// An IEnumPins over the pins of `filter`, which it keeps alive; the filter owns the pins.
HRESULT CreatePinEnum(IUnknown* filter, std::vector<IPin*> pins, IEnumPins** out);

}  // namespace orvane::platform::dshow
