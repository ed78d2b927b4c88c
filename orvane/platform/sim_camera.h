// Simulated cameras: the video input devices that the system device enumerator lists, with
// their capture filters, formats, controls, property pages, extension units and faults.
// Tests and the demo add and remove cameras and script them through this control API.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/dshow.h"

namespace orvane::platform::sim {

// One stream capability of the capture pin, as a media type.
struct StreamCap {
    GUID subtype = MEDIASUBTYPE_YUY2;
    GUID major = MEDIATYPE_Video;
    GUID format_type = FORMAT_VideoInfo;  // or FORMAT_VideoInfo2
    LONG width = 640;
    LONG height = 480;                   // as in the bitmap header (sign kept)
    REFERENCE_TIME frame_time = 333333;  // AvgTimePerFrame
    DWORD interlace_flags = 0;           // VIDEOINFOHEADER2 only
    // The frame-rate list of this capability (frame intervals in 100 ns); GetFrameRateList
    // answers frame_rate_list_result instead when that is not S_OK.
    std::vector<LONGLONG> frame_intervals;
    HRESULT frame_rate_list_result = S_OK;
};

// Helpers for building capabilities.
StreamCap Cap(GUID subtype, LONG width, LONG height, int fps = 30, GUID format_type = FORMAT_VideoInfo);
LONGLONG IntervalForFps(int fps);

// A camera-control or video-proc-amp property.
struct Control {
    LONG min = 0, max = 0, step = 1, default_value = 0, caps_flags = 0;
    LONG value = 0, flags = 0;  // current value and mode flags
    HRESULT set_result = S_OK;  // a device error for Set
};

// An additional pin of the capture filter.
struct ExtraPin {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    GUID category = PIN_CATEGORY_PREVIEW;
    bool has_property_set = true;
    DWORD category_bytes = 16;  // bytes the category query answers with
};

// The camera's firmware behind its extension units: controls addressed by property set and
// selector on a topology node, with hooks that script replies.
class Firmware {
  public:
    static constexpr ULONG kAnyNode = 0xFFFFFFFF;
    struct Request {
        GUID set;
        ULONG selector;
        ULONG flags;
        ULONG node;
        std::vector<BYTE> data;  // bytes written by a SET
        ULONG length;
    };

    // The 60-byte packet control (selector 31) of a unit: a written request whose command has
    // bit 7 set is answered by `reply(command, payload)`, which the next read returns as a reply
    // packet (command, the request's sequence number, the text's length, the text cut to 57
    // bytes); a plain write (bit 7 clear) goes to `reply` too and its answer is ignored.
    static constexpr ULONG kPacketSelector = 31;
    void AddPacketControl(const GUID& set,
                          std::function<std::string(BYTE command, const std::vector<BYTE>& payload)> reply,
                          ULONG node = kAnyNode);

    // Adds (or replaces) a control of `size` bytes holding `value` (zero-padded or cut to size).
    void AddControl(const GUID& set, ULONG selector, ULONG size, std::vector<BYTE> value = {},
                    ULONG node = kAnyNode);
    void SetControlValue(const GUID& set, ULONG selector, std::vector<BYTE> value);
    void SetControlText(const GUID& set, ULONG selector, const std::string& text);
    std::vector<BYTE> ControlValue(const GUID& set, ULONG selector) const;
    std::vector<Request> Requests() const;
    void ClearRequests();

    // Called after a SET has been stored in a control (under no lock of the firmware).
    std::function<void(Firmware& fw, const GUID& set, ULONG selector, const std::vector<BYTE>& written)>
        on_set;
    // Called before a GET is answered.
    std::function<void(Firmware& fw, const GUID& set, ULONG selector)> on_get;
    // Takes a request over entirely when it answers a value.
    std::function<std::optional<HRESULT>(const KSP_NODE& request, void* data, ULONG length, ULONG* returned)>
        intercept;

    // One kernel-streaming property request of a node.
    HRESULT Handle(const KSP_NODE& request, void* data, ULONG length, ULONG* returned);

  private:
    struct Entry {
        GUID set;
        ULONG selector;
        ULONG node;
        std::vector<BYTE> value;
    };
    Entry* FindLocked(const GUID& set, ULONG selector, ULONG node);
    mutable std::mutex mutex_;
    std::vector<Entry> controls_;
    std::vector<std::pair<GUID, std::function<std::string(BYTE, const std::vector<BYTE>&)>>> packet_units_;
    std::vector<Request> requests_;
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
    HRESULT create_node_result = S_OK;

    // Faults.
    HRESULT property_bag_result = S_OK;  // binding the moniker to its property bag
    HRESULT bind_result = S_OK;          // binding the moniker to the filter ("drop the bind")
    DWORD bind_last_error = ERROR_DEVICE_NOT_CONNECTED;
    int fail_stream_caps_index = -1;  // GetStreamCaps of this index answers the result below
    HRESULT fail_stream_caps_result = E_FAIL;
    HRESULT connect_result = S_OK;          // the capture pin refuses every connection with it
    HRESULT decoder_connect_result = S_OK;  // a DV decoder behind this camera refuses its downstream
    int switch_after_samples = -1;          // the sample with this number carries a new media type
    std::optional<StreamCap> switch_to;
    // Time between samples; 0 takes the connected format's frame time.
    std::chrono::microseconds frame_interval{0};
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

class Camera {
  public:
    explicit Camera(CameraConfig config);

    CameraConfig config() const;
    void Update(const std::function<void(CameraConfig&)>& change);
    Firmware& firmware() { return firmware_; }
    bool present() const;

    long samples_delivered() const;
    bool streaming() const;
    int active_filters() const;  // capture filters bound and not yet released
    int bind_count() const;      // capture filters bound so far
    bool WaitForSamples(long count, std::chrono::milliseconds timeout) const;
    std::vector<SetFormatRecord> set_formats() const;
    std::vector<ControlCall> control_calls() const;

    // Used by the platform's filters.
    struct Internal;
    Internal& internal() { return *internal_; }

  private:
    friend void RemoveCamera(const std::shared_ptr<Camera>& camera);
    friend void RemoveAllCameras();
    mutable std::mutex mutex_;
    CameraConfig config_;
    Firmware firmware_;
    std::shared_ptr<Internal> internal_;
};

// The device world's cameras, in the order the enumerator lists them.
std::shared_ptr<Camera> AddCamera(CameraConfig config);
void RemoveCamera(const std::shared_ptr<Camera>& camera);
void RemoveAllCameras();
std::vector<std::shared_ptr<Camera>> Cameras();

// The system device enumerator's CreateClassEnumerator answers this for the video category
// when it is not S_OK (S_OK: normal behaviour).
void SetClassEnumeratorResult(HRESULT hr);

// The camera whose capture filter this is, or null.
std::shared_ptr<Camera> CameraOfFilter(IUnknown* filter);

}  // namespace orvane::platform::sim
