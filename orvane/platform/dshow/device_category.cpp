/*
 * Keeps the process-wide map from device category to the source that lists it, under one mutex.
 * Registration replaces or removes a source, and ListCategory copies the source while holding the
 * lock and then calls it after releasing the lock, so the lock is not held while the source runs.
 */
#include "orvane/platform/dshow/device_category.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace orvane::platform::dshow {
namespace {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct Categories {
    std::mutex mutex;
    std::map<GUID, CategorySource, GuidLess> sources;
};

// Built on first use, so registrations may run in any static-initialisation order.
Categories& TheCategories() {
    static Categories* categories = new Categories;
    return *categories;
}

}  // namespace

void RegisterDeviceCategory(REFCLSID category, CategorySource source) {
    std::lock_guard<std::mutex> lock(TheCategories().mutex);
    if (source)
        TheCategories().sources[category] = std::move(source);
    else
        TheCategories().sources.erase(category);
}

HRESULT ListCategory(REFCLSID category, std::vector<std::shared_ptr<CategoryDevice>>* devices) {
    CategorySource source;
    {
        std::lock_guard<std::mutex> lock(TheCategories().mutex);
        auto it = TheCategories().sources.find(category);
        // A category with no source leaves `devices` untouched.
        if (it == TheCategories().sources.end()) return S_FALSE;
        source = it->second;
    }
    return source(devices);  // outside the lock: the source takes its own
}

}  // namespace orvane::platform::dshow
