// The members of the device categories that the system device enumerator lists. Whoever
// provides a category (the simulated cameras provide the video input category) registers a
// source for it; the enumerator asks the source each time it is asked for the category.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

// A device as its moniker sees it.
class CategoryDevice {
  public:
    virtual ~CategoryDevice() = default;
    // The values of the device's property bag ("FriendlyName", "Description", "DevicePath");
    // an answer other than S_OK refuses the bag with that answer.
    virtual HRESULT ReadProperties(std::map<std::wstring, std::wstring>* values) = 0;
    // A new filter object for the device, answering riid (IMoniker::BindToObject).
    virtual HRESULT BindFilter(REFIID riid, void** ppv) = 0;
};

// Lists a category's devices in order; an answer other than S_OK is the enumerator's answer.
using CategorySource = std::function<HRESULT(std::vector<std::shared_ptr<CategoryDevice>>* devices)>;

// Sets (or replaces) the source of a category; an empty function removes it.
void RegisterDeviceCategory(REFCLSID category, CategorySource source);

// S_FALSE for a category without a source.
HRESULT ListCategory(REFCLSID category, std::vector<std::shared_ptr<CategoryDevice>>* devices);

// Registers a category's source while the library loads, from the file that provides it.
class DeviceCategoryRegistration {
  public:
    DeviceCategoryRegistration(REFCLSID category, CategorySource source) {
        RegisterDeviceCategory(category, std::move(source));
    }
    DeviceCategoryRegistration(const DeviceCategoryRegistration&) = delete;
    DeviceCategoryRegistration& operator=(const DeviceCategoryRegistration&) = delete;
};

}  // namespace orvane::platform::dshow
