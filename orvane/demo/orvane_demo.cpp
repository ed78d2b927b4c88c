// orvane-demo: a host application in miniature. It lists the video capture devices with their
// capabilities, captures frames from one of them in a chosen format, writes a frame as a JPEG
// file, reads a camera control's range, sets it and says what the camera holds afterwards, and
// prints the frame rate it saw when it saw enough frames for one. It uses the library only
// through its exported headers and its shared library.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "orvane/orvane.h"

#ifdef ORVANE_IMPLEMENTATION
#error "the demo is a host: it sees only the exported interface"
#endif

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "usage: orvane-demo [--camera INDEX] [--format WIDTHxHEIGHT@FPS:LAYOUT] [--frames N]\n"
    "                   [--jpeg FILE] [--control NAME[=VALUE]]\n"
    "\n"
    "Lists the video capture devices and their capabilities, captures N frames (90) from the\n"
    "camera at INDEX (0) in the format asked for (640x480@30:I420; LAYOUT is one of I420, YUY2,\n"
    "UYVY, RGB24, MJPG, IYUV, YV12, ARGB, RGB565, BGRA), writes the last frame to FILE\n"
    "(orvane-demo.jpg), reads the range of the control NAME (zoom), sets it to VALUE (the middle\n"
    "of its range) and reads back the value the camera holds. The frame rate is measured from the\n"
    "second frame's arrival to the last's, and printed when those frames span at least FPS\n"
    "intervals (N of FPS + 2 or more). An option's value may also follow an '=' (--camera=1).\n"
    "The frames may take twice as long as FPS promises, and 10 seconds more.\n"
    "Controls: pan, tilt, zoom, brightness, contrast, saturation, sharpness, hue, powerline.\n"
    "Without cameras, ORVANE_SIM_WORLD=demo fills the simulated world with three.\n";

struct Options {
    uint32_t camera = 0;
    orvane::CaptureCapability format{640, 480, 30, orvane::kI420, false};
    int frames = 90;
    std::string jpeg = "orvane-demo.jpg";
    std::string control = "zoom";
    bool has_value = false;
    int32_t value = 0;
};

const std::map<std::string, int32_t> kLayouts = {
    {"I420", orvane::kI420},     {"YUY2", orvane::kYUY2}, {"UYVY", orvane::kUYVY}, {"RGB24", orvane::kRGB24},
    {"MJPG", orvane::kMJPG},     {"IYUV", orvane::kIYUV}, {"YV12", orvane::kYV12}, {"ARGB", orvane::kARGB},
    {"RGB565", orvane::kRGB565}, {"BGRA", orvane::kBGRA},
};

// A control by name: its range and its setter on a capture object. The names are checked with
// the other options, before any camera is opened.
using Capture = orvane::VideoCaptureInterface;

// A camera control's flags are the modes it supports; an image adjustment's, the mode it is in.
struct Control {
    bool camera_control;
    const char* setter;
    orvane::ControlRange (*get)(Capture&);
    bool (*set)(Capture&, int32_t);
};

orvane::CameraControllerInterface& Cc(Capture& c) { return *c.camera_controller(); }
orvane::VideoProcessingInterface& Vp(Capture& c) { return *c.video_processing(); }

const std::map<std::string, Control> kControls = {
    {"pan",
     {true, "SetPan", [](Capture& c) { return Cc(c).GetPan(); },
      [](Capture& c, int32_t v) { return Cc(c).SetPan(v); }}},
    {"tilt",
     {true, "SetTilt", [](Capture& c) { return Cc(c).GetTilt(); },
      [](Capture& c, int32_t v) { return Cc(c).SetTilt(v); }}},
    {"zoom",
     {true, "SetZoom", [](Capture& c) { return Cc(c).GetZoom(); },
      [](Capture& c, int32_t v) { return Cc(c).SetZoom(v); }}},
    {"brightness",
     {false, "SetBrightness", [](Capture& c) { return Vp(c).GetBrightness(); },
      [](Capture& c, int32_t v) { return Vp(c).SetBrightness(v); }}},
    {"contrast",
     {false, "SetContrast", [](Capture& c) { return Vp(c).GetContrast(); },
      [](Capture& c, int32_t v) { return Vp(c).SetContrast(v); }}},
    {"saturation",
     {false, "SetSaturation", [](Capture& c) { return Vp(c).GetSaturation(); },
      [](Capture& c, int32_t v) { return Vp(c).SetSaturation(v); }}},
    {"sharpness",
     {false, "SetSharpness", [](Capture& c) { return Vp(c).GetSharpness(); },
      [](Capture& c, int32_t v) { return Vp(c).SetSharpness(v); }}},
    {"hue",
     {false, "SetHue", [](Capture& c) { return Vp(c).GetHue(); },
      [](Capture& c, int32_t v) { return Vp(c).SetHue(v); }}},
    {"powerline",
     {false, "SetPowerlineFrequency", [](Capture& c) { return Vp(c).GetPowerlineFrequency(); },
      [](Capture& c, int32_t v) { return Vp(c).SetPowerlineFrequency(v); }}},
};

const char* LayoutName(int32_t layout) {
    for (const auto& [name, value] : kLayouts)
        if (value == layout) return name.c_str();
    return "?";
}

// A whole decimal number in [min, max].
bool ParseNumber(const std::string& text, long min, long max, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

// WIDTHxHEIGHT@FPS:LAYOUT
bool ParseFormat(const std::string& text, orvane::CaptureCapability* out) {
    const auto x = text.find('x'), at = text.find('@'), colon = text.find(':');
    if (x == std::string::npos || at == std::string::npos || colon == std::string::npos ||
        !(x < at && at < colon))
        return false;
    long width = 0, height = 0, fps = 0;
    if (!ParseNumber(text.substr(0, x), 1, 16384, &width) ||
        !ParseNumber(text.substr(x + 1, at - x - 1), 1, 16384, &height) ||
        !ParseNumber(text.substr(at + 1, colon - at - 1), 1, 1000, &fps))
        return false;
    const auto layout = kLayouts.find(text.substr(colon + 1));
    if (layout == kLayouts.end()) return false;
    *out = {static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(fps),
            layout->second, false};
    return true;
}

const char* const kOptionNames[] = {"--camera", "--format", "--frames", "--jpeg", "--control"};

bool IsOption(const std::string& name) {
    for (const char* known : kOptionNames)
        if (name == known) return true;
    return false;
}

// Options come as "--name value" or "--name=value".
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const auto equals = arg.find('=');
        const bool joined = arg.rfind("--", 0) == 0 && equals != std::string::npos;
        if (joined) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        if (!IsOption(arg)) {
            std::fprintf(stderr, "orvane-demo: unknown option %s\n", arg.c_str());
            return false;
        }
        if (!joined) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvane-demo: %s needs a value\n", arg.c_str());
                return false;
            }
            value = argv[++i];
        }
        long number = 0;
        if (arg == "--camera" && ParseNumber(value, 0, 1000, &number)) {
            options->camera = static_cast<uint32_t>(number);
        } else if (arg == "--format" && ParseFormat(value, &options->format)) {
        } else if (arg == "--frames" && ParseNumber(value, 1, 100000, &number)) {
            options->frames = static_cast<int>(number);
        } else if (arg == "--jpeg" && !value.empty()) {
            options->jpeg = value;
        } else if (arg == "--control") {
            const auto control_equals = value.find('=');
            options->control = value.substr(0, control_equals);
            if (kControls.count(options->control) == 0) {
                std::fprintf(stderr, "orvane-demo: no control called %s\n", options->control.c_str());
                return false;
            }
            options->has_value = control_equals != std::string::npos;
            if (options->has_value) {
                if (!ParseNumber(value.substr(control_equals + 1), INT32_MIN, INT32_MAX, &number)) {
                    std::fprintf(stderr, "orvane-demo: bad control value in %s\n", value.c_str());
                    return false;
                }
                options->value = static_cast<int32_t>(number);
            }
        } else {
            std::fprintf(stderr, "orvane-demo: bad option %s %s\n", arg.c_str(), value.c_str());
            return false;
        }
    }
    return true;
}

// How long the frames asked for may take: twice what the frame rate asked for promises (a
// camera may run slower than asked), and time for the graph to start, but never less than 30 s.
std::chrono::seconds FrameWait(const Options& options) {
    const long long promised =
        (static_cast<long long>(options.frames) + options.format.max_fps - 1) / options.format.max_fps;
    return std::chrono::seconds(std::max<long long>(30, 2 * promised + 10));
}

// Library diagnostics, as a host would keep them. The number is the site's own, not a line of
// the file, so it is not written as one.
void PrintLog(const char* file, int line, const char* function, int severity, const char* message) {
    std::fprintf(stderr, "[orvane %d] %s, site %d, %s: %s\n", severity, file, line, function, message);
}

struct Camera {
    std::string name;
    std::string id;
};

std::vector<Camera> ListCameras(orvane::DeviceInfo& info) {
    std::vector<Camera> cameras;
    const uint32_t count = info.DeviceCount();
    for (uint32_t i = 0; i < count; ++i) {
        char name[256] = {}, id[1025] = {}, product[256] = {};
        if (info.GetDeviceByIndex(i, name, sizeof(name), id, sizeof(id), product, sizeof(product)) != 0)
            continue;
        cameras.push_back({name, id});
    }
    return cameras;
}

// Counts the frames asked for and keeps the last one; frames after those, or after the wait has
// ended, are not counted.
class DemoSink : public orvane::VideoSinkInterface<orvane::VideoFrame> {
  public:
    explicit DemoSink(int wanted) : wanted_(wanted) {}

    void OnVideoFrame(const orvane::VideoFrame& frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || count_ >= wanted_) return;
        ++count_;
        // The first frame comes with the graph's start and the camera's first picture, not at the
        // camera's pace: the rate is measured from the second.
        if (count_ == 2) second_at_ = Clock::now();
        last_at_ = Clock::now();
        last_ = std::make_unique<orvane::VideoFrame>(frame);
        if (count_ >= wanted_) done_.notify_all();
    }

    // Waits for the frames asked for; whatever comes later is not counted.
    bool Wait(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool complete = done_.wait_for(lock, timeout, [&] { return count_ >= wanted_; });
        closed_ = true;
        return complete;
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // The intervals from the second frame's arrival to the last's, and the time they took.
    int intervals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ > 2 ? count_ - 2 : 0;
    }
    double seconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ > 2 ? std::chrono::duration<double>(last_at_ - second_at_).count() : 0.0;
    }
    std::unique_ptr<orvane::VideoFrame> last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_ ? std::make_unique<orvane::VideoFrame>(*last_) : nullptr;
    }

  private:
    const int wanted_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool closed_ = false;
    int count_ = 0;
    Clock::time_point second_at_, last_at_;
    std::unique_ptr<orvane::VideoFrame> last_;
};

// The frame as a baseline JPEG of quality 90, through the library's own I420 to ARGB conversion.
bool WriteJpeg(const orvane::VideoFrame& frame, const std::string& path) {
    const orvane::I420BufferInterface* i420 = frame.video_frame_buffer()->GetI420();
    if (i420 == nullptr) return false;
    const int width = frame.width(), height = frame.height();
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    if (orvane::I420ToARGB(i420->data_y(), i420->stride_y(), i420->data_u(), i420->stride_u(), i420->data_v(),
                           i420->stride_v(), bgra.data(), width * 4, width, height) != 0)
        return false;

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRA;  // "ARGB" holds B, G, R, A in memory
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = bgra.data() + static_cast<size_t>(cinfo.next_scanline) * width * 4;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(file) == 0;
}

// The flags' bits: 1 automatic, 2 manual.
std::string Modes(int32_t flags) {
    std::string text;
    if (flags & 1) text = "auto";
    if (flags & 2) text += text.empty() ? "manual" : " and manual";
    return text.empty() ? "none" : text;
}

void PrintRange(const std::string& name, const Control& control, const orvane::ControlRange& r) {
    std::printf("\nControl %s: min %d, max %d, step %d, default %d, value %d, flags %d (%s: %s)\n",
                name.c_str(), r.min, r.max, r.step, r.default_value, r.value, r.flags,
                control.camera_control ? "the modes it supports" : "its mode now", Modes(r.flags).c_str());
}

// A property the camera does not have reads as an empty range: no step, from 0 to 0.
bool Supported(const orvane::ControlRange& r) { return !(r.min == 0 && r.max == 0 && r.step == 0); }

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

bool SameCapability(const orvane::CaptureCapability& a, const orvane::CaptureCapability& b) {
    return a.width == b.width && a.height == b.height && a.max_fps == b.max_fps &&
           a.pixel_format == b.pixel_format && a.interlaced == b.interlaced;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    orvane::SetOrvaneLogCallback(&PrintLog);

    std::unique_ptr<orvane::DeviceInfo> info(orvane::Factory::CreateDeviceInfo());
    if (!info) {
        std::fprintf(stderr, "orvane-demo: no device information\n");
        return 1;
    }
    const std::vector<Camera> cameras = ListCameras(*info);
    std::printf("Video capture devices: %zu\n", cameras.size());
    for (size_t i = 0; i < cameras.size(); ++i) {
        std::printf("%zu: %s\n   id %s\n", i, cameras[i].name.c_str(), cameras[i].id.c_str());
        std::fflush(stdout);
        std::vector<orvane::CaptureCapability> caps;
        if (info->GetCapabilities(cameras[i].id.c_str(), &caps) != 0) {
            std::printf("   (capabilities cannot be read)\n");
            continue;
        }
        for (const orvane::CaptureCapability& c : caps)
            std::printf("   %dx%d %d fps %s%s\n", c.width, c.height, c.max_fps, LayoutName(c.pixel_format),
                        c.interlaced ? " interlaced" : "");
    }
    std::fflush(stdout);
    if (cameras.empty()) {
        std::fprintf(stderr,
                     "orvane-demo: the simulated world is empty, there is no camera: run it with "
                     "ORVANE_SIM_WORLD=demo to fill it with three\n");
        return 1;
    }
    if (options.camera >= cameras.size()) {
        std::fprintf(stderr, "orvane-demo: there is no camera %u (there are %zu, from 0)\n", options.camera,
                     cameras.size());
        return 1;
    }
    const Camera& camera = cameras[options.camera];

    const orvane::CaptureCapability& f = options.format;
    // The heading first: the library prints its format choice under it.
    std::printf("\nCapturing %d frame%s from %u (%s), asking for %dx%d %d fps %s\n", options.frames,
                options.frames == 1 ? "" : "s", options.camera, camera.name.c_str(), f.width, f.height,
                f.max_fps, LayoutName(f.pixel_format));
    std::fflush(stdout);
    // Not connected before the format is chosen, so the library chooses a device format only for
    // the one asked for. An unconnected object takes its default format as already applied and
    // would run with nothing connected: for that format it connects when it is made.
    const orvane::CaptureCapability kCaptureDefault{640, 480, 30, orvane::kI420, false};
    const bool connect = SameCapability(f, kCaptureDefault);
    std::shared_ptr<orvane::VideoCaptureInterface> capture =
        orvane::Factory::CreateVideoCapture(camera.id.c_str(), connect);
    if (!capture) {
        std::fprintf(stderr, "orvane-demo: cannot open %s\n", camera.name.c_str());
        return 1;
    }
    DemoSink sink(options.frames);
    capture->SetSink(&sink);
    if (!capture->StartStreaming(f)) {
        std::fprintf(stderr, "orvane-demo: the camera does not stream in that format\n");
        return 1;
    }
    const std::chrono::seconds wait = FrameWait(options);
    const bool complete = sink.Wait(wait);
    capture->StopStreaming();
    capture->ClearSink();
    std::unique_ptr<orvane::VideoFrame> last = sink.last();
    if (!complete || !last) {
        std::fprintf(stderr, "orvane-demo: the time ran out: only %d of %d frames arrived in %lld s\n",
                     sink.count(), options.frames, static_cast<long long>(wait.count()));
        return 1;
    }
    const int count = sink.count();
    std::printf("Received %d frame%s of %dx%d", count, count == 1 ? "" : "s", last->width(), last->height());
    // At least as many intervals as the rate asked for has in a second: fewer say more about when
    // single frames happened to come than about the camera's rate.
    const int intervals = sink.intervals();
    const double seconds = sink.seconds();
    if (intervals >= f.max_fps && seconds > 0) {
        std::printf(": %.1f frames per second from the second frame to the last (%d intervals in %.3f s)\n",
                    intervals / seconds, intervals, seconds);
    } else {
        std::printf(" (no frame rate: it is measured from the second frame, and takes %d frames at %d fps)\n",
                    f.max_fps + 2, f.max_fps);
    }
    if (!WriteJpeg(*last, options.jpeg)) {
        std::fprintf(stderr, "orvane-demo: cannot write %s\n", options.jpeg.c_str());
        return 1;
    }
    std::printf("Wrote the last frame to %s\n", options.jpeg.c_str());

    const Control& control = kControls.at(options.control);
    const orvane::ControlRange before = control.get(*capture);
    PrintRange(options.control, control, before);
    if (!Supported(before)) {
        std::printf("%s is not supported by %s: nothing set\n", options.control.c_str(), camera.name.c_str());
        return 0;
    }
    int32_t value = options.value;
    if (!options.has_value) {
        // The middle of the range, on a step.
        const int64_t step = before.step > 0 ? before.step : 1;
        value = static_cast<int32_t>(before.min + (int64_t{before.max} - before.min) / 2 / step * step);
    }
    const bool answer = control.set(*capture, value);
    const orvane::ControlRange after = control.get(*capture);
    std::printf("Set %s to %d: the camera holds %d, %s (%s answered %s", options.control.c_str(), value,
                after.value, after.value == value ? "the value asked for" : "not the value asked for",
                control.setter, answer ? "true" : "false");
    if (value < before.min || value > before.max)
        std::printf("; %d is outside %d to %d", value, before.min, before.max);
    std::printf(")\n");
    return 0;
}
