// A simulated camera: its configuration (formats, controls, property pages, topology, faults),
// its firmware, and what tests can observe of its use. The camera world lists cameras in the
// video input category; the capture filter is what binding a camera's moniker makes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/dshow/device_category.h"
#include "orvane/platform/dshow/dshow.h"
#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/sim/firmware.h"
#include "orvane/platform/sim/stream_cap.h"

namespace orvane::platform::sim {

// A camera-control or video-proc-amp property.
struct Control {
    LONG min = 0, max = 0, step = 1, default_value = 0, caps_flags = 0;
    LONG value = 0, flags = 0;  // current value and mode flags
    HRESULT set_result = S_OK;  // a device error for Set
    // A device error for GetRange, answered after the range has been written out (a driver that
    // fails late), and one for Get, answered with nothing written.
    HRESULT range_result = S_OK;
    HRESULT get_result = S_OK;
};

// An additional pin of the capture filter.
struct ExtraPin {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    GUID category = PIN_CATEGORY_PREVIEW;
    bool has_property_set = true;
    DWORD category_bytes = 16;  // bytes the category query answers with
};

struct CameraConfig {
    std::optional<std::wstring> friendly_name = L"Sim Camera";
    std::optional<std::wstring> description;
    std::optional<std::wstring> device_path =
        L"\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

    std::vector<StreamCap> caps = {StreamCap{}};
    // Pins before and after the capture pin, in order.
    std::vector<ExtraPin> pins_before;
    std::vector<ExtraPin> pins_after;
    bool has_capture_pin = true;
    GUID capture_category = PIN_CATEGORY_CAPTURE;
    bool capture_has_property_set = true;
    bool has_stream_config = true;
    // The size of the capability structure GetNumberOfCapabilities reports; GetStreamCaps fills
    // that many bytes of the caller's buffer (a driver may use a larger structure).
    int stream_caps_size = sizeof(VIDEO_STREAM_CONFIG_CAPS);

    bool has_video_control = true;
    bool has_camera_control = true;
    std::map<LONG, Control> camera_controls;  // absent properties are unsupported
    bool has_proc_amp = true;
    std::map<LONG, Control> proc_amp;

    bool has_property_pages = true;
    std::vector<CLSID> property_pages = {
        {0x71F96464, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}},
        {0x71F96465, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}}};
    HRESULT get_pages_result = S_OK;

    bool has_topology = true;
    std::vector<GUID> topology_nodes = {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_VIDEO_PROCESSING,
                                        KSNODETYPE_DEV_SPECIFIC};
    std::vector<ULONG> nodes_without_ks_control;
    // When set, CreateNodeInstance answers this and makes no node: a success answer then comes
    // without an object, as a faulty driver's might.
    std::optional<HRESULT> create_node_result;

    // Faults.
    HRESULT property_bag_result = S_OK;  // binding the moniker to its property bag
    HRESULT bind_result = S_OK;          // binding the moniker to the filter ("drop the bind")
    DWORD bind_last_error = ERROR_DEVICE_NOT_CONNECTED;
    int fail_stream_caps_index = -1;  // GetStreamCaps of this index answers the result below
    HRESULT fail_stream_caps_result = E_FAIL;
    HRESULT connect_result = S_OK;          // the capture pin refuses every connection with it
    HRESULT decoder_connect_result = S_OK;  // a DV decoder behind this camera refuses its downstream
    // The sample with the number switch_after_samples carries the new media type switch_to, once
    // the downstream pin's QueryAccept has taken it (a refused change leaves the format as it was);
    // switch_unasked sends it without asking, as a faulty driver might.
    int switch_after_samples = -1;
    std::optional<StreamCap> switch_to;
    bool switch_unasked = false;
    // Time between samples; 0 takes the connected format's frame time.
    std::chrono::microseconds frame_interval{0};
    // Samples follow one another without a pause, and each sample buffer is painted only once
    // (the picture stands still): a benchmark then measures the graph, not the camera.
    bool free_running = false;
    // Called by the capture filter when a stop or pause of a running stream has begun, before it
    // waits for its streaming thread to leave (with the graph's and the filter's locks held).
    std::function<void()> while_stopping;
};

// What a test can observe of a camera's use.
struct SetFormatRecord {
    GUID subtype;
    GUID format_type;
    LONG width, height;
    REFERENCE_TIME frame_time;
};
struct ControlCall {
    bool proc_amp;  // false: camera control
    LONG property, value, flags;
};
// A read of a control property.
struct ControlQuery {
    enum class Op { kGetRange, kGet };
    bool proc_amp;  // false: camera control
    Op op;
    LONG property;
};

// A camera is a device of the video input category (its moniker reads its properties and binds
// its filter) and, on a USB device, the function hung on its device node.
class Camera final : public dshow::CategoryDevice,
                     public NodeFunction,
                     public std::enable_shared_from_this<Camera> {
  public:
    // Made with std::make_shared (the world does). A camera on a USB device is present while its
    // function's node is in the device tree; a bare one until it is removed.
    explicit Camera(CameraConfig config, bool on_usb_device = false);

    CameraConfig config() const;
    void Update(const std::function<void(CameraConfig&)>& change);
    Firmware& firmware() { return firmware_; }
    bool present() const;
    bool on_usb_device() const { return on_usb_device_; }

    // What its moniker sees.
    HRESULT ReadProperties(std::map<std::wstring, std::wstring>* values) override;
    HRESULT BindFilter(REFIID riid, void** ppv) override;

    long samples_delivered() const;
    bool streaming() const;
    int stream_starts() const;   // streaming threads started so far (each run of a stopped or paused filter)
    int active_filters() const;  // capture filters bound and not yet released
    int bind_count() const;      // capture filters bound so far
    // The time-out is real time, a test's safety net, whatever the platform's time scale.
    bool WaitForSamples(long count, std::chrono::milliseconds timeout) const;
    // Waits until no streaming thread of the camera's filters is sending (an unplugged camera
    // ends its stream by itself).
    bool WaitForStreamEnd(std::chrono::milliseconds timeout) const;
    std::vector<SetFormatRecord> set_formats() const;
    std::vector<ControlCall> control_calls() const;
    std::vector<ControlQuery> control_queries() const;

    // What the platform's filters and the world keep of the camera's use.
    struct Internal {
        std::atomic<bool> present{true};
        std::atomic<long> samples{0};
        std::atomic<int> streaming{0};
        std::atomic<int> sending{0};
        std::atomic<int> stream_starts{0};  // streaming threads inside their sample loop
        std::atomic<int> filters{0};
        std::atomic<int> binds{0};
        mutable std::mutex mutex;
        mutable std::condition_variable delivered;
        std::vector<SetFormatRecord> formats;
        std::vector<ControlCall> calls;
        std::vector<ControlQuery> queries;
    };
    Internal& internal() { return *internal_; }

  private:
    const bool on_usb_device_;
    mutable std::mutex mutex_;
    CameraConfig config_;
    Firmware firmware_;
    std::shared_ptr<Internal> internal_;
};

}  // namespace orvane::platform::sim
