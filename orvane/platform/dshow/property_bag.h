// The read-only property bag of a device moniker.
#pragma once

#include <map>
#include <string>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

// A bag answering Read with the named values (a value it lacks: E_INVALIDARG); Write is refused.
HRESULT CreatePropertyBag(std::map<std::wstring, std::wstring> values, REFIID riid, void** ppv);

}  // namespace orvane::platform::dshow
