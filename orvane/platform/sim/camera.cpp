/*
 * Implements the simulated camera. Its configuration sits under mutex_ and is handed out as
 * copies, while what filters record of its use lives in the Internal block, read through atomics
 * or under that block's own mutex. The wait functions sleep on Internal's condition variable until
 * a predicate on its counters holds.
 */
#include "orvane/platform/sim/camera.h"

#include <utility>

#include "orvane/platform/sim/capture_filter.h"

namespace orvane::platform::sim {

Camera::Camera(CameraConfig config, bool on_usb_device)
    : on_usb_device_(on_usb_device), config_(std::move(config)), internal_(std::make_shared<Internal>()) {}

CameraConfig Camera::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

// change runs with mutex_ held, so it must not call config() or Update on the same camera; either
// would deadlock on the non-recursive mutex.
void Camera::Update(const std::function<void(CameraConfig&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(config_);
}

bool Camera::present() const {
    // A camera is present only while its own flag is set and, for one on a USB device, while the
    // device tree also reports it.
    return internal_->present.load() && (!on_usb_device_ || DevNodeWorld::Get().IsPresent(this));
}

HRESULT Camera::ReadProperties(std::map<std::wstring, std::wstring>* values) {
    CameraConfig config = this->config();
    // A configured fault is answered before any value is written.
    if (config.property_bag_result != S_OK) return config.property_bag_result;
    auto put = [&](const wchar_t* name, const std::optional<std::wstring>& value) {
        // An unset optional leaves its name out of the bag; the map is not cleared first.
        if (value) (*values)[name] = *value;
    };
    put(L"FriendlyName", config.friendly_name);
    put(L"Description", config.description);
    put(L"DevicePath", config.device_path);
    return S_OK;
}

HRESULT Camera::BindFilter(REFIID riid, void** ppv) {
    // shared_from_this requires that a std::shared_ptr already owns the camera.
    return BindCaptureFilter(shared_from_this(), riid, ppv);
}
long Camera::samples_delivered() const { return internal_->samples.load(); }
bool Camera::streaming() const { return internal_->streaming.load() > 0; }
int Camera::stream_starts() const { return internal_->stream_starts.load(); }
int Camera::active_filters() const { return internal_->filters.load(); }
int Camera::bind_count() const { return internal_->binds.load(); }

bool Camera::WaitForSamples(long count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(internal_->mutex);
    // wait_for returns the predicate's last value: true once count samples have arrived, false if
    // the time runs out first.
    return internal_->delivered.wait_for(lock, timeout, [&] { return internal_->samples.load() >= count; });
}

std::vector<SetFormatRecord> Camera::set_formats() const {
    std::lock_guard<std::mutex> lock(internal_->mutex);
    return internal_->formats;
}

bool Camera::WaitForStreamEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(internal_->mutex);
    return internal_->delivered.wait_for(lock, timeout, [&] { return internal_->sending.load() == 0; });
}

std::vector<ControlCall> Camera::control_calls() const {
    std::lock_guard<std::mutex> lock(internal_->mutex);
    return internal_->calls;
}

std::vector<ControlQuery> Camera::control_queries() const {
    std::lock_guard<std::mutex> lock(internal_->mutex);
    return internal_->queries;
}

}  // namespace orvane::platform::sim
