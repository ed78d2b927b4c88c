/*
 * Answers capability queries for one capture device at a time from a cached list that the platform
 * subclass fills. Each query takes cache_mutex, asks CacheIsCurrent whether the cached id matches
 * the requested one regardless of case, and has CreateCapabilityMap rebuild the list when it does
 * not. The query then counts, copies or indexes that list. FindBestCapability narrows the list by
 * height, then width, then frame rate, then pixel format, and prints its choice to standard
 * output.
 */
#include "orvane/src/device_info_impl.h"

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "orvane/log.h"

namespace orvane {

// Both strings are taken by value because they are folded in place, so the callers' texts stay as
// they were.
bool EqualsIgnoreCase(std::string a, std::string b) {
    // An unsigned byte folds exactly as the signed one in the "C" locale, without handing
    // tolower a negative value.
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == b;
}

namespace {

// The choice works in signed 32-bit arithmetic; differences wrap instead of overflowing.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(v); }
int32_t Abs(int32_t v) { return Wrap(v < 0 ? -static_cast<int64_t>(v) : v); }

// While the best's difference c is at or above the request, d must lie in 0..|c|; while it is
// below, d must be at least c.
bool Acceptable(int32_t d, int32_t c, int32_t limit) { return (d >= 0 && d <= limit) || (c < 0 && d >= c); }

}  // namespace

DeviceInfoImpl::DeviceInfoImpl() = default;

DeviceInfoImpl::~DeviceInfoImpl() {
    std::lock_guard<std::mutex> lock(cache_mutex);
    std::free(last_device_unique_id);
    last_device_unique_id = nullptr;
    last_device_unique_id_length = 0;
}

// On a mismatch the rebuild's result, a count or -1, is written to *rebuild_result and false is
// returned, so callers must check that value before trusting the list.
bool DeviceInfoImpl::CacheIsCurrent(const char* device_unique_id, int32_t* rebuild_result) {
    std::string cached = last_device_unique_id ? last_device_unique_id : "";
    if (EqualsIgnoreCase(cached, device_unique_id)) return true;
    *rebuild_result = CreateCapabilityMap(device_unique_id);
    return false;
}

// A current cache answers with the list's size; otherwise the answer is the rebuild's own result,
// the new count or -1.
int32_t DeviceInfoImpl::CapabilityCount(const char* deviceUniqueIdUTF8) {
    if (deviceUniqueIdUTF8 == nullptr) return -1;
    std::lock_guard<std::mutex> lock(cache_mutex);
    int32_t rebuilt = -1;
    if (CacheIsCurrent(deviceUniqueIdUTF8, &rebuilt)) return static_cast<int32_t>(capabilities.size());
    return rebuilt;
}

int32_t DeviceInfoImpl::GetCapability(const char* deviceUniqueIdUTF8, uint32_t deviceCapabilityNumber,
                                      CaptureCapability* capability) {
    if (deviceUniqueIdUTF8 == nullptr) return -1;
    std::lock_guard<std::mutex> lock(cache_mutex);
    // Starts at 0 so that a current cache, which leaves it untouched, never reads as a failed
    // rebuild.
    int32_t rebuilt = 0;

    if (!CacheIsCurrent(deviceUniqueIdUTF8, &rebuilt) && rebuilt == -1) {
        ORVANE_LOG_AT(62, "orvane::DeviceInfoImpl::GetCapability", kLogError) << "CreateCapabilityMap failed";
        return -1;
    }

    // The number is unsigned, so one comparison refuses anything at or past the end of the
    // list.
    if (deviceCapabilityNumber >= capabilities.size()) {
        ORVANE_LOG_AT(69, "orvane::DeviceInfoImpl::GetCapability", kLogError)
            << "Invalid deviceCapabilityNumber " << deviceCapabilityNumber << ">= number of capabilities ("
            << capabilities.size() << ").";
        return -1;
    }
    *capability = capabilities[deviceCapabilityNumber];
    return 0;
}

int32_t DeviceInfoImpl::GetCapabilities(const char* deviceUniqueIdUTF8, std::vector<CaptureCapability>* out) {
    if (deviceUniqueIdUTF8 == nullptr) return -1;
    std::lock_guard<std::mutex> lock(cache_mutex);
    int32_t rebuilt = 0;
    if (!CacheIsCurrent(deviceUniqueIdUTF8, &rebuilt) && rebuilt == -1) return -1;
    *out = capabilities;
    return 0;
}

int32_t DeviceInfoImpl::FindBestCapability(const char* deviceUniqueIdUTF8, const CaptureCapability& requested,
                                           CaptureCapability* resulting) {
    if (deviceUniqueIdUTF8 == nullptr) return -1;
    std::lock_guard<std::mutex> lock(cache_mutex);
    int32_t rebuilt = 0;
    if (!CacheIsCurrent(deviceUniqueIdUTF8, &rebuilt) && rebuilt == -1) return -1;

    // The best starts as 0x0 at 0 fps with no entry chosen, so the first entry is measured against
    // a best that lies below any positive request.
    int32_t best_width = 0, best_height = 0, best_fps = 0, best_format = kUnspecified;
    int32_t best_index = -1;
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        const CaptureCapability& cap = capabilities[i];
        const int32_t dH = Wrap(int64_t{cap.height} - requested.height);
        const int32_t dW = Wrap(int64_t{cap.width} - requested.width);
        const int32_t dF = Wrap(int64_t{cap.max_fps} - requested.max_fps);
        const int32_t cH = Wrap(int64_t{best_height} - requested.height);
        const int32_t cW = Wrap(int64_t{best_width} - requested.width);
        const int32_t cF = Wrap(int64_t{best_fps} - requested.max_fps);
        auto take = [&] {
            best_width = cap.width;
            best_height = cap.height;
            best_fps = cap.max_fps;
            best_format = cap.pixel_format;
            best_index = static_cast<int32_t>(i);
        };

        // Height decides first. With a request of 640x480, best 0 gives cH -480, so an entry of
        // height 720 (dH 240) is acceptable, differs and is taken. A later 480 (dH 0, cH now 240)
        // lies within 0..240 and is taken. A later 360 (dH -120, cH 0) is refused.
        if (!Acceptable(dH, cH, Abs(cH))) continue;
        if (dH != cH) {
            take();
            continue;
        }
        if (!Acceptable(dW, cW, Abs(cW))) continue;
        if (dW != cW) {
            take();
            continue;
        }
        // Frame rate uses cF itself as the limit. With the best at or above the request, d must
        // lie in 0..cF; with it below, only d >= cF passes. Best 15 against a request of 30 gives
        // cF -15, so an entry at 30 (dF 0) passes and is taken below.
        if (!Acceptable(dF, cF, cF)) continue;
        // Reached when the rate equals the best's or the best already meets the request. In this
        // branch the best's width, height and fps stay as they are; only best_format and
        // best_index can change.
        if (cF == dF || cF >= 0) {
            const int32_t p = cap.pixel_format;
            if (best_format != requested.pixel_format && requested.pixel_format != kUnspecified &&
                (p == requested.pixel_format || p == kI420 || p == kYUY2 || p == kYV12)) {
                best_format = p;
                best_index = static_cast<int32_t>(i);
            }
            // An exact width and height with at least the requested rate takes the index whatever
            // the format step chose; best_format is not updated here.
            if (cap.height == requested.height && cap.width == requested.width &&
                cap.max_fps >= requested.max_fps)
                best_index = static_cast<int32_t>(i);
        } else {
            take();
        }
    }

    // Decimal and unpadded whatever the host has set on std::cout or as the global locale: the
    // line is made in a stream of its own and written as one block.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Best camera format: " << best_width << "x" << best_height << "@" << best_fps
         << "fps, color format: " << best_format << "\n";
    const std::string line = text.str();
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
    // The line is printed even when nothing was chosen. -1 comes back for an empty list or one
    // with no acceptable entry; otherwise the chosen index is returned.
    if (best_index < 0) return -1;
    *resulting = capabilities[static_cast<std::size_t>(best_index)];
    return best_index;
}

}  // namespace orvane
