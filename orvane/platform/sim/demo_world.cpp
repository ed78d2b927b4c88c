/*
 * Defines three simulated cameras and registers them with the camera world, either on a direct
 * call or at library load. The load hook reads ORVANE_SIM_WORLD once, during static
 * initialisation. Only the exact value "demo" adds the cameras; any other non-empty value prints a
 * message to stderr and adds nothing. Small helpers build frame-rate lists, a shared set of image
 * adjustments and the device paths the cameras report.
 */
#include "orvane/platform/sim/demo_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

#include "orvane/platform/sim/camera_world.h"

namespace orvane::platform::sim {
namespace {

// Appends one interval per listed rate after any the cap already holds, keeping the order given,
// so {30, 15} lists 30 first.
StreamCap WithRates(StreamCap cap, std::initializer_list<int> fps) {
    for (int f : fps) cap.frame_intervals.push_back(IntervalForFps(f));
    return cap;
}

// Returns a fresh map on each call, so each camera gets its own copy of the same six adjustments.
std::map<LONG, Control> ImageAdjustments() {
    return {
        {VideoProcAmp_Brightness,
         Control{0, 255, 1, 128, VideoProcAmp_Flags_Manual, 128, VideoProcAmp_Flags_Manual}},
        {VideoProcAmp_Contrast,
         Control{0, 100, 1, 50, VideoProcAmp_Flags_Manual, 50, VideoProcAmp_Flags_Manual}},
        {VideoProcAmp_Hue, Control{-180, 180, 1, 0, VideoProcAmp_Flags_Manual, 0, VideoProcAmp_Flags_Manual}},
        {VideoProcAmp_Saturation,
         Control{0, 200, 1, 100, VideoProcAmp_Flags_Manual, 100, VideoProcAmp_Flags_Manual}},
        {VideoProcAmp_Sharpness,
         Control{0, 7, 1, 3, VideoProcAmp_Flags_Manual, 3, VideoProcAmp_Flags_Manual}},
        // 0 off, 1 50 Hz, 2 60 Hz
        {KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY,
         Control{0, 2, 1, 1, VideoProcAmp_Flags_Manual, 1, VideoProcAmp_Flags_Manual}},
    };
}

// Only the vendor and product fragment differs among the cameras; the rest of the path is the
// fixed template.
std::wstring Path(const wchar_t* vid_pid) {
    return std::wstring(L"\\\\?\\usb#") + vid_pid +
           L"&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
}

// Fills the world at load when asked to.
const bool kLoaded = [] {
    const char* world = std::getenv("ORVANE_SIM_WORLD");
    // Unset or empty leaves the world empty and prints nothing.
    if (world == nullptr || world[0] == '\0') return false;
    // The match is exact and case-sensitive.
    if (std::strcmp(world, "demo") != 0) {
        std::fprintf(stderr, "ORVANE_SIM_WORLD: no simulated world called \"%s\" (there is \"demo\")\n",
                     world);
        return false;
    }
    AddDemoCameras();
    return true;
}();

}  // namespace

// Adds the cameras in the order webcam, HD camera, camcorder, with one AddCamera call each.
void AddDemoCameras() {
    CameraConfig webcam;
    webcam.friendly_name = L"Orvane Sim Webcam";
    webcam.device_path = Path(L"vid_1d6b&pid_0101");
    webcam.caps = {WithRates(Cap(MEDIASUBTYPE_YUY2, 640, 480, 30), {30, 15}),
                   WithRates(Cap(MEDIASUBTYPE_YUY2, 1280, 720, 10), {10, 5}),
                   WithRates(Cap(MEDIASUBTYPE_I420, 320, 240, 30), {30, 15})};
    webcam.camera_controls = {
        {CameraControl_Pan,
         Control{-180, 180, 1, 0, CameraControl_Flags_Manual, 0, CameraControl_Flags_Manual}},
        {CameraControl_Tilt,
         Control{-90, 90, 1, 0, CameraControl_Flags_Manual, 0, CameraControl_Flags_Manual}},
        {CameraControl_Zoom,
         Control{100, 400, 10, 100, CameraControl_Flags_Manual, 100, CameraControl_Flags_Manual}},
    };
    webcam.proc_amp = ImageAdjustments();
    AddCamera(webcam);

    CameraConfig hd;
    hd.friendly_name = L"Orvane Sim HD Camera";
    hd.device_path = Path(L"vid_1d6b&pid_0102");
    hd.caps = {WithRates(Cap(MEDIASUBTYPE_MJPG, 1920, 1080, 30), {30, 15}),
               WithRates(Cap(MEDIASUBTYPE_MJPG, 1280, 720, 60), {60, 30}),
               WithRates(Cap(MEDIASUBTYPE_YUY2, 640, 480, 30), {30})};
    hd.camera_controls = {
        {CameraControl_Zoom,
         Control{100, 500, 10, 100, CameraControl_Flags_Manual, 100, CameraControl_Flags_Manual}},
    };
    hd.proc_amp = ImageAdjustments();
    AddCamera(hd);

    CameraConfig dv;
    dv.friendly_name = L"Orvane Sim DV Camcorder";
    dv.device_path = Path(L"vid_1d6b&pid_0103");
    dv.caps = {Cap(MEDIASUBTYPE_dvsd, 720, 480, 30)};
    // The camcorder gets only brightness rather than the shared adjustments, and its last field is
    // 0 where the shared ones repeat the manual flag.
    dv.proc_amp = {{VideoProcAmp_Brightness, Control{0, 255, 1, 128, VideoProcAmp_Flags_Manual, 128, 0}}};
    AddCamera(dv);
}

}  // namespace orvane::platform::sim
