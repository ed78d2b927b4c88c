// Capture-device information over the platform's DirectShow and its simulated cameras.
#include "orvane/src/windows/device_info_ds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <iomanip>
#include <iostream>
#include <locale>
#include <memory>
#include <string>
#include <thread>

#include "orvane/factory.h"
#include "orvane/log.h"
#include "orvane/platform/dshow/property_frame.h"
#include "orvane/platform/dshow/system_device_enum.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/sim/capture_filter.h"
#include "orvane/src/windows/ds_utils.h"
#include "orvane/tests/host_formatting.h"
#include "orvane/tests/log_collector.h"

namespace orvane {
namespace {

namespace sim = platform::sim;

using testing_support::ClearLog;
using testing_support::CollectedLog;
using testing_support::CollectLog;
using testing_support::LogLine;

// Its product id runs from just after the leading "\\?\" up to the second '&', which gives
// "usb#vid_1234&pid_5678".
const char kPath1[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
// This path has no interface part before its instance, so the second '&' comes only after "#5" and
// the product id takes in "#5" as well.
const char kPath2[] = "\\\\?\\usb#vid_abcd&pid_0001#5&22&0&1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// Widens each byte to one wide character, so it suits only the ASCII names and paths this file
// passes.
std::wstring Wide(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// A null path removes the device path from the simulated device altogether, which is a different
// thing from an empty one. An empty caps list keeps whatever capabilities the configuration holds
// by default.
sim::CameraConfig Camera(const char* name, const char* path, std::vector<sim::StreamCap> caps = {}) {
    sim::CameraConfig config;
    config.friendly_name = Wide(name);
    if (path)
        config.device_path = Wide(path);
    else
        config.device_path.reset();
    if (!caps.empty()) config.caps = std::move(caps);
    return config;
}

// Every test starts with no simulated cameras, an empty log, library records routed into the
// collector, and a freshly initialized object.
class DeviceInfoDSTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::RemoveAllCameras();
        ClearLog();
        SetOrvaneLogCallback(CollectLog);
        info_ = std::make_unique<DeviceInfoDS>();
        ASSERT_EQ(info_->Init(), 0);
    }
    void TearDown() override {
        // The object is destroyed while the collector is still hooked up, so any record it writes
        // while going is still collected.
        info_.reset();
        SetOrvaneLogCallback(nullptr);
        sim::RemoveAllCameras();
    }

    static std::vector<LogLine> Log() { return CollectedLog(); }
    // Passes only when exactly one record was written. The file is matched by its ending, so the
    // directory the library was built in does not matter; the source line, severity, function and
    // message must all match exactly.
    static void ExpectOneRecord(int line, int severity, const char* function, const std::string& message,
                                const char* file = "src/windows/device_info_ds.cpp") {
        auto log = Log();
        ASSERT_EQ(log.size(), 1u) << (log.empty() ? "" : log[0].message);
        EXPECT_TRUE(log[0].file.ends_with(file)) << log[0].file;
        EXPECT_EQ(log[0].line, line);
        EXPECT_EQ(log[0].severity, severity);
        EXPECT_EQ(log[0].function, function);
        EXPECT_EQ(log[0].message, message);
    }

    // Rebuilds quietly; the listing lines are returned.
    int32_t Rebuild(const char* id, std::string* printed = nullptr) {
        // Building the capability map prints one line per listed capability to stdout. The output
        // is captured here so the run stays quiet and a test can compare the text.
        testing::internal::CaptureStdout();
        int32_t count = info_->CapabilityCount(id);
        std::string out = testing::internal::GetCapturedStdout();
        if (printed) *printed = out;
        return count;
    }

    std::unique_ptr<DeviceInfoDS> info_;
};

// ---- listing ------------------------------------------------------------------------------

TEST_F(DeviceInfoDSTest, ListingSkipsVfwAndAdapterDevicesThatFilterLookupStillFinds) {
    sim::AddCamera(Camera("Front Camera", kPath1));
    sim::AddCamera(Camera("Legacy Capture (VFW)", "\\\\?\\root#vfw&1&2#0"));
    sim::AddCamera(Camera("gOOGLE cAMERA aDAPTER 0", "\\\\?\\root#gca&1&2#0"));
    auto described = Camera("Friendly", kPath2);
    described.description = L"Described Camera";
    sim::AddCamera(described);
    sim::AddCamera(Camera("Webcam (vfw)", nullptr));  // the search is case-sensitive: listed

    // Three devices are listed: Front Camera, Described Camera and Webcam (vfw). The "(VFW)"
    // device and the adapter with its inverted case are both skipped, so the adapter match ignores
    // case while the VFW match does not.
    EXPECT_EQ(info_->DeviceCount(), 3u);
    char name[64], id[256], product[64];
    // Filled with 'x' so that the expectations below show the product id was written along with
    // its terminating NUL.
    std::memset(product, 'x', sizeof(product));
    // Indices follow the order the devices were added, counting only the listed ones. Index 1 is
    // therefore the third camera added, because the two skipped devices take no index.
    ASSERT_EQ(info_->GetDeviceByIndex(1, name, sizeof(name), id, sizeof(id), product, sizeof(product)), 0);
    EXPECT_STREQ(name, "Described Camera");  // the description comes before the friendly name
    EXPECT_STREQ(id, kPath2);
    EXPECT_STREQ(product, "usb#vid_abcd&pid_0001#5");  // up to the second '&', whatever lies between
    ASSERT_EQ(info_->GetDeviceByIndex(0, name, sizeof(name), id, sizeof(id), product, sizeof(product)), 0);
    EXPECT_STREQ(name, "Front Camera");
    EXPECT_STREQ(product, "usb#vid_1234&pid_5678");

    // Index equal to the count: nothing is touched.
    std::memset(name, 'n', sizeof(name));
    std::memset(id, 'i', sizeof(id));
    // Index 3 equals the count, so the call fails before it writes to any buffer.
    EXPECT_EQ(info_->GetDeviceByIndex(3, name, sizeof(name), id, sizeof(id), product, sizeof(product)), -1);
    EXPECT_EQ(name[0], 'n');
    EXPECT_EQ(id[0], 'i');

    // Devices left out of the listing can still be found by path. The upper-case "ROOT#VFW" finds
    // the lower-case path, so the lookup compares paths without regard to case.
    for (const char* path : {"\\\\?\\ROOT#VFW&1&2#0", "\\\\?\\root#gca&1&2#0", kPath1}) {
        char pid[64] = "untouched";
        IBaseFilter* filter = info_->GetDeviceFilter(path, pid, sizeof(pid));
        ASSERT_NE(filter, nullptr) << path;
        filter->Release();
    }
    char pid[64] = "untouched";
    // The upper-case form of kPath2 still reaches that camera. The product id is cut from this
    // upper-case string, not from the device's stored path.
    IBaseFilter* filter = info_->GetDeviceFilter(
        "\\\\?\\USB#VID_ABCD&PID_0001#5&22&0&1#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL", pid,
        sizeof(pid));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(sim::CameraOfFilter(filter)->config().friendly_name, L"Friendly");
    EXPECT_STREQ(pid, "USB#VID_ABCD&PID_0001#5");  // from the id as the caller gave it
    filter->Release();
    // An unknown id, an empty one, a null one, or one of 1025 characters each give null, and none
    // of them writes a log record, as the check at the end shows.
    EXPECT_EQ(info_->GetDeviceFilter("no such device"), nullptr);
    EXPECT_EQ(info_->GetDeviceFilter(""), nullptr);
    EXPECT_EQ(info_->GetDeviceFilter(nullptr), nullptr);
    EXPECT_EQ(info_->GetDeviceFilter(std::string(1025, 'a').c_str()), nullptr);
    // A path that needs more than 256 bytes in UTF-8 never matches.
    std::string long_path = "\\\\?\\usb#" + std::string(248, 'p');
    sim::AddCamera(Camera("Long", long_path.c_str()));
    EXPECT_EQ(info_->GetDeviceFilter(long_path.c_str()), nullptr);
    long_path.pop_back();  // 255 bytes and the NUL fit
    sim::AddCamera(Camera("Fits", long_path.c_str()));
    IBaseFilter* fits = info_->GetDeviceFilter(long_path.c_str());
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(sim::CameraOfFilter(fits)->config().friendly_name, L"Fits");
    fits->Release();
    // Neither the skipped devices, nor the failed lookups, nor the overlong path write anything to
    // the log.
    EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoDSTest, DeviceWithoutDevicePathUsesItsName) {
    sim::AddCamera(Camera("Path-less Cam", nullptr));
    char name[64], id[64], product[16] = "keep";
    ASSERT_EQ(info_->GetDeviceByIndex(0, name, sizeof(name), id, sizeof(id), product, sizeof(product)), 0);
    // With no device path, the friendly name becomes the id, and the product buffer keeps its
    // earlier contents.
    EXPECT_STREQ(id, "Path-less Cam");
    EXPECT_STREQ(product, "keep");
    ExpectOneRecord(172, 3, "orvane::DeviceInfoDS::GetDeviceInfo",
                    "Failed to get deviceUniqueIdUTF8 using deviceNameUTF8");
    // Without a name buffer the id is empty.
    ClearLog();
    // The id is built from the converted name, so when no name buffer is given it comes back empty
    // while the call still succeeds.
    ASSERT_EQ(info_->GetDeviceByIndex(0, nullptr, 0, id, sizeof(id), nullptr, 0), 0);
    EXPECT_STREQ(id, "");
    // A name that does not fit the id buffer fails the call.
    EXPECT_EQ(info_->GetDeviceByIndex(0, name, sizeof(name), id, 5, nullptr, 0), -1);
    // Lookup by name also ignores case.
    IBaseFilter* filter = info_->GetDeviceFilter("path-less cam");
    ASSERT_NE(filter, nullptr);
    filter->Release();
}

TEST_F(DeviceInfoDSTest, BuffersTooSmall) {
    sim::AddCamera(Camera("A Camera Name", kPath1));
    char name[64], id[256];
    testing::internal::CaptureStderr();
    // When the name buffer is too small, the message is printed to stderr and no log record is
    // written.
    EXPECT_EQ(info_->GetDeviceByIndex(0, name, 5, id, sizeof(id), nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to convert device name to UTF8, error = 122\n");
    EXPECT_TRUE(Log().empty());
    // 20 bytes cannot hold kPath1, so the id conversion fails. That failure is logged, under the
    // same text as the name failure.
    EXPECT_EQ(info_->GetDeviceByIndex(0, name, sizeof(name), id, 20, nullptr, 0), -1);
    ExpectOneRecord(180, 3, "orvane::DeviceInfoDS::GetDeviceInfo",
                    "Failed to convert device name to UTF8, error = 122");
    // The exact size with the NUL fits.
    EXPECT_EQ(info_->GetDeviceByIndex(0, name, 14, id, sizeof(kPath1), nullptr, 0), 0);
    EXPECT_STREQ(name, "A Camera Name");
    // A failure at another index does not matter to the count.
    EXPECT_EQ(info_->DeviceCount(), 1u);
}

TEST_F(DeviceInfoDSTest, NoDeviceAtAllAndFailingEnumeration) {
    // With no devices, the enumerator answers S_FALSE, which the message prints as error 1, and
    // the count is 0.
    EXPECT_EQ(info_->DeviceCount(), 0u);
    ExpectOneRecord(129, 3, "orvane::DeviceInfoDS::GetDeviceInfo",
                    "Failed to enumerate CLSID_SystemDeviceEnum, error 1. No webcam exist?");
    char name[16] = "keep";
    EXPECT_EQ(info_->GetDeviceByIndex(0, name, sizeof(name), nullptr, 0, nullptr, 0), -1);
    EXPECT_STREQ(name, "keep");
    sim::AddCamera(Camera("Cam", kPath1));
    // A failing enumerator hides the camera just added, from the count and from the filter lookup
    // alike.
    sim::SetClassEnumeratorResult(E_FAIL);
    ClearLog();
    EXPECT_EQ(info_->DeviceCount(), 0u);
    ExpectOneRecord(129, 3, "orvane::DeviceInfoDS::GetDeviceInfo",
                    "Failed to enumerate CLSID_SystemDeviceEnum, error -2147467259. No webcam exist?");
    EXPECT_EQ(info_->GetDeviceFilter(kPath1), nullptr);
}

TEST_F(DeviceInfoDSTest, MonikerWithoutPropertyBagIsSkipped) {
    auto broken = Camera("Broken", kPath2);
    // A device whose property bag cannot be read is dropped both from the listing and from lookup
    // by its path.
    broken.property_bag_result = E_FAIL;
    sim::AddCamera(broken);
    sim::AddCamera(Camera("Good", kPath1));
    EXPECT_EQ(info_->DeviceCount(), 1u);
    EXPECT_EQ(info_->GetDeviceFilter(kPath2), nullptr);
}

TEST(ProductIdFromDevicePath, Rule) {
    struct Case {
        const char* path;
        uint32_t size;
        const char* expected;
    } cases[] = {
        {kPath1, 64, "usb#vid_1234&pid_5678"},
        {kPath1, 22, "usb#vid_1234&pid_5678"},
        {kPath1, 21, ""},
        {"usb#vid_1234&pid_5678&mi_00#7&1a2b", 64, ""},  // no "\\?\"
        {"\\\\?\\usb#vid_1234&pid_5678", 64, ""},        // one '&' only
        {"prefix \\\\?\\HID#VID_0001&PID_0002&X", 64, "HID#VID_0001&PID_0002"},
    };
    // After "\\?\", the 120 'a's, the '&' and the 7 'b's make a 128-character product id, which
    // fits. The 121-'a' variant makes 129 characters, so it comes out empty even though the buffer
    // has 256 bytes.
    std::string long_ok =
        "\\\\?\\" + std::string(120, 'a') + "&" + std::string(7, 'b') + "&";  // 128 characters
    std::string long_no =
        "\\\\?\\" + std::string(121, 'a') + "&" + std::string(7, 'b') + "&";  // 129 characters
    for (const Case& c : cases) {
        char out[256];
        // Filled with 'x' so that a result missing its NUL would show up as a mismatch.
        std::memset(out, 'x', sizeof(out));
        ProductIdFromDevicePath(c.path, out, c.size);
        EXPECT_STREQ(out, c.expected) << c.path << " size " << c.size;
    }
    char out[256];
    ProductIdFromDevicePath(long_ok.c_str(), out, sizeof(out));
    EXPECT_EQ(std::strlen(out), 128u);
    ProductIdFromDevicePath(long_no.c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "");
}

// ---- capability map -----------------------------------------------------------------------

TEST_F(DeviceInfoDSTest, FormatTypeChoice) {
    using sim::Cap;
    struct Case {
        const char* name;
        std::vector<sim::StreamCap> caps;
        std::vector<CaptureCapability> expected;
    };
    sim::StreamCap vi2 = Cap(MEDIASUBTYPE_YUY2, 720, 480, 30, FORMAT_VideoInfo2);
    sim::StreamCap vi2_interlaced = vi2;
    vi2_interlaced.interlace_flags = AMINTERLACE_IsInterlaced;
    // Format blocks as a driver may hand them out: shorter than their header, none at all, or a
    // whole header with more behind it.
    sim::StreamCap short_block = Cap(MEDIASUBTYPE_YUY2, 800, 600);
    // One byte short of a VIDEOINFOHEADER, so the reader cannot take the size and rate from it.
    short_block.format_block = std::vector<BYTE>(sizeof(VIDEOINFOHEADER) - 1, 0);
    sim::StreamCap no_block = Cap(MEDIASUBTYPE_YUY2, 800, 600);
    no_block.format_block = std::vector<BYTE>{};
    sim::StreamCap long_block = Cap(MEDIASUBTYPE_YUY2, 800, 600);
    VIDEOINFOHEADER header{};
    // A frame time of 666666 in 100-ns units is 15 fps, and the 320x240 in this block overrides
    // the 800x600 given to Cap.
    header.AvgTimePerFrame = 666666;
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = 320;
    header.bmiHeader.biHeight = 240;
    const auto* header_bytes = reinterpret_cast<const BYTE*>(&header);
    long_block.format_block = std::vector<BYTE>(header_bytes, header_bytes + sizeof(header));
    long_block.format_block->resize(sizeof(header) + 64, 0xA5);
    // 0xFF would set every interlace flag if the block were read, but it is one byte short of a
    // VIDEOINFOHEADER2. This case expects that block to be ignored.
    sim::StreamCap short_vi2 = vi2_interlaced;
    short_vi2.format_block = std::vector<BYTE>(sizeof(VIDEOINFOHEADER2) - 1, 0xFF);
    const Case cases[] = {
        {"a non-interlaced VIDEOINFOHEADER2 among VIDEOINFOHEADERs is left out",
         {Cap(MEDIASUBTYPE_YUY2, 640, 480), vi2, Cap(MEDIASUBTYPE_MJPG, 1280, 720)},
         {{640, 480, 30, kYUY2, false}, {1280, 720, 30, kMJPG, false}}},
        {"an interlaced VIDEOINFOHEADER2 makes only those listed",
         {Cap(MEDIASUBTYPE_YUY2, 640, 480), vi2, vi2_interlaced},
         {{720, 480, 30, kYUY2, false}, {720, 480, 30, kYUY2, true}}},
        {"only VIDEOINFOHEADER2 types",
         {vi2, Cap(MEDIASUBTYPE_I420, 320, -240, 15, FORMAT_VideoInfo2)},
         {{720, 480, 30, kYUY2, false}, {320, -240, 15, kI420, false}}},
        {"blocks too short for their header or missing are left out; a longer one is read",
         {short_block, Cap(MEDIASUBTYPE_YUY2, 640, 480), no_block, long_block},
         {{640, 480, 30, kYUY2, false}, {320, 240, 15, kYUY2, false}}},
        {"a VIDEOINFOHEADER2 too short to hold its interlace flags does not make it interlaced",
         {Cap(MEDIASUBTYPE_YUY2, 640, 480), short_vi2},
         {{640, 480, 30, kYUY2, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RemoveAllCameras();
        auto config = Camera("Cam", kPath1, c.caps);
        // Without video control, every rate comes from the format block's average frame time, and
        // no per-mode interval list is asked for.
        config.has_video_control = false;  // rates from the average frame times
        sim::AddCamera(config);
        // The expected count is also the return value of the rebuild, so one check covers both
        // what is listed and how many.
        ASSERT_EQ(Rebuild(kPath1), static_cast<int32_t>(c.expected.size()));
        std::vector<CaptureCapability> listed;
        ASSERT_EQ(info_->GetCapabilities(kPath1, &listed), 0);
        EXPECT_EQ(listed, c.expected);
        // A different id makes the next call build the map again instead of using the cached
        // device.
        Rebuild("none");  // forget the device for the next case
    }
}

TEST_F(DeviceInfoDSTest, SubtypesAndRecords) {
    using sim::Cap;
    std::vector<sim::StreamCap> caps = {
        Cap(MEDIASUBTYPE_I420, 10, 10),   Cap(MEDIASUBTYPE_IYUV, 11, 11), Cap(MEDIASUBTYPE_RGB24, 12, 12),
        Cap(MEDIASUBTYPE_RGB565, 13, 13), Cap(MEDIASUBTYPE_YUY2, 14, 14), Cap(MEDIASUBTYPE_dvsl, 15, 15),
        Cap(MEDIASUBTYPE_dvsd, 16, 16),   Cap(MEDIASUBTYPE_dvhd, 17, 17), Cap(MEDIASUBTYPE_UYVY, 18, 18),
        Cap(MEDIASUBTYPE_HDYC, 19, 19),   Cap(MEDIASUBTYPE_MJPG, 20, 20), Cap(MEDIASUBTYPE_NV12, 21, 21),
        Cap(MEDIASUBTYPE_YV12, 22, 22),   Cap(MEDIASUBTYPE_RGB32, 23, 23)};
    // Only this entry carries an interval list, so it alone is expected to report frame-rate
    // control.
    caps[4].frame_intervals = {1000000, 666666, 400000, 333333};  // 10, 15, 25 and 30 fps
    sim::AddCamera(Camera("Cam", kPath1, caps));
    std::string printed;
    // Fourteen subtypes go in and 11 are listed. The three DV subtypes count as kYUY2 and HDYC as
    // kUYVY; NV12, YV12 and RGB32 are left out.
    ASSERT_EQ(Rebuild(kPath1, &printed), 11);
    const int32_t formats[] = {kI420, kIYUV, kRGB24, kRGB565, kYUY2, kYUY2,
                               kYUY2, kYUY2, kUYVY,  kUYVY,   kMJPG};
    for (int32_t i = 0; i < 11; ++i) {
        StreamCapsRecord record{};
        ASSERT_EQ(info_->GetStreamCapsRecord(i, &record), 0);
        EXPECT_EQ(record.capability.pixel_format, formats[i]) << i;
        // The unlisted subtypes sit at the end of the list, so each record's stream-caps index
        // equals its position and each width equals 10 plus that position.
        EXPECT_EQ(record.stream_caps_index, i);
        EXPECT_EQ(record.capability.width, 10 + i);
        EXPECT_EQ(record.frame_rate_control != 0, i == 4) << i;
    }
    StreamCapsRecord record{};
    // Both -1 and 11, the first index past the end, are rejected.
    EXPECT_EQ(info_->GetStreamCapsRecord(-1, &record), -1);
    EXPECT_EQ(info_->GetStreamCapsRecord(11, &record), -1);
    EXPECT_EQ(printed.find("Camera capability, width:10 height:10 type:1 fps:30\n"), 0u);
    EXPECT_NE(printed.find("Camera capability, width:14 height:14 type:6 fps:30\n"), std::string::npos);
    EXPECT_EQ(printed.find("width:21"), std::string::npos);  // NV12 is not listed
}

// The host's formatting of std::cout (hex, a width, a grouping locale) does not reach the listing.
TEST_F(DeviceInfoDSTest, CapabilityLinesAreDecimalWhateverTheHostSetOnCout) {
    sim::AddCamera(Camera("Cam", kPath1, {sim::Cap(MEDIASUBTYPE_MJPG, 1280, 720, 30)}));
    // It changes std::cout's base, width and locale for the time it is in scope.
    testing_support::HostFormatting host;
    std::string printed;
    int32_t count = Rebuild(kPath1, &printed);
    // Undone before any expectation runs, so later output and later tests see std::cout as it was
    // before.
    host.Restore();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(printed, "Camera capability, width:1280 height:720 type:9 fps:30\n");
}

TEST_F(DeviceInfoDSTest, FrameRateLists) {
    using sim::Cap;
    struct Case {
        const char* name;
        std::vector<sim::StreamCap> caps;
        bool has_video_control;
        std::vector<std::pair<int32_t, bool>> fps_and_control;
    };
    sim::StreamCap listed = Cap(MEDIASUBTYPE_YUY2, 640, 480, 5);
    listed.frame_intervals = {666666, 400000, 333333};
    sim::StreamCap empty_zero = Cap(MEDIASUBTYPE_YUY2, 320, 240, 0);  // AvgTimePerFrame 0
    sim::StreamCap failing = Cap(MEDIASUBTYPE_YUY2, 160, 120, 15);
    failing.frame_rate_list_result = E_NOTIMPL;
    sim::StreamCap zero_interval = Cap(MEDIASUBTYPE_YUY2, 176, 144, 10);
    zero_interval.frame_intervals = {0, 333333};
    const Case cases[] = {
        {"a list gives the highest rate", {listed}, true, {{30, true}}},
        {"an empty list and no average time give 0", {empty_zero}, true, {{0, false}}},
        {"the first failing list ends the lists for this rebuild",
         {failing, listed},
         true,
         {{15, false}, {5, false}}},
        {"a zero interval falls back to the average", {zero_interval}, true, {{10, false}}},
        {"no video control at all", {listed}, false, {{5, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RemoveAllCameras();
        auto config = Camera("Cam", kPath1, c.caps);
        config.has_video_control = c.has_video_control;
        sim::AddCamera(config);
        ClearLog();
        ASSERT_EQ(Rebuild(kPath1), static_cast<int32_t>(c.fps_and_control.size()));
        for (std::size_t i = 0; i < c.fps_and_control.size(); ++i) {
            StreamCapsRecord record{};
            ASSERT_EQ(info_->GetStreamCapsRecord(static_cast<int32_t>(i), &record), 0);
            EXPECT_EQ(record.capability.max_fps, c.fps_and_control[i].first) << i;
            EXPECT_EQ(record.frame_rate_control != 0, c.fps_and_control[i].second) << i;
        }
        if (c.has_video_control) {
            EXPECT_TRUE(Log().empty());
        } else {
            // With no video-control interface, exactly one record is written for each rebuild.
            ExpectOneRecord(330, 3, "orvane::DeviceInfoDS::CreateCapabilityMap",
                            "IID_IAMVideoControl Interface NOT SUPPORTED");
        }
        Rebuild("none");
    }
}

TEST_F(DeviceInfoDSTest, Nv12OnlyDeviceIsCachedWithNoCapabilities) {
    auto camera = sim::AddCamera(Camera("NV12 Cam", kPath1, {sim::Cap(MEDIASUBTYPE_NV12, 640, 480)}));
    std::string printed;
    // A device whose only format is unlisted is kept in the cache with zero capabilities, and
    // nothing is printed.
    EXPECT_EQ(Rebuild(kPath1, &printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(camera->bind_count(), 1);
    EXPECT_EQ(Rebuild(kPath1), 0);
    // The bind count is unchanged, so asking again for the same id uses the cache instead of
    // binding the filter.
    EXPECT_EQ(camera->bind_count(), 1);  // cached: no second rebuild
    CaptureCapability best;
    testing::internal::CaptureStdout();
    // With nothing to choose from, the call fails and still prints a best-format line filled with
    // zeros.
    EXPECT_EQ(info_->FindBestCapability(kPath1, CaptureCapability{640, 480, 30, kI420, false}, &best), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Best camera format: 0x0@0fps, color format: 0\n");
}

// GetStreamCaps fills as many bytes as GetNumberOfCapabilities reported; a driver's structure
// can be larger than the published one.
TEST_F(DeviceInfoDSTest, CapabilityStructureOfTheReportedSize) {
    // The capabilities are read the same way whether the reported structure size is well above the
    // published one or below it.
    for (int size : {512, 64}) {
        SCOPED_TRACE(size);
        sim::RemoveAllCameras();
        auto config = Camera("Cam", kPath1,
                             {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_MJPG, 1280, 720)});
        config.stream_caps_size = size;
        sim::AddCamera(config);
        ASSERT_EQ(Rebuild(kPath1), 2);
        std::vector<CaptureCapability> listed;
        ASSERT_EQ(info_->GetCapabilities(kPath1, &listed), 0);
        EXPECT_EQ(listed, (std::vector<CaptureCapability>{{640, 480, 30, kYUY2, false},
                                                          {1280, 720, 30, kMJPG, false}}));
        Rebuild("none");
    }
}

TEST_F(DeviceInfoDSTest, FailingStreamCapsLeavesNothingCached) {
    using sim::Cap;
    auto config = Camera("Cam", kPath1,
                         {Cap(MEDIASUBTYPE_YUY2, 640, 480), Cap(MEDIASUBTYPE_MJPG, 1280, 720),
                          Cap(MEDIASUBTYPE_I420, 320, 240)});
    config.fail_stream_caps_index = 2;
    auto camera = sim::AddCamera(config);
    long task_memory = platform::OutstandingTaskMemBlocks();
    EXPECT_EQ(Rebuild(kPath1), -1);
    // The failure at index 2 writes one record, and the whole rebuild fails even though entries 0
    // and 1 were read.
    ExpectOneRecord(385, 3, "orvane::DeviceInfoDS::CreateCapabilityMap", "Failed to GetStreamCaps");
    // An equal block count shows that every media type taken before the failure was returned to
    // the task allocator.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), task_memory);  // every media type was freed
    StreamCapsRecord record{};
    EXPECT_EQ(info_->GetStreamCapsRecord(0, &record), -1);
    EXPECT_EQ(Rebuild(kPath1), -1);
    // A failed rebuild caches nothing, so the same id binds the filter a second time.
    EXPECT_EQ(camera->bind_count(), 2);  // tried again
    camera->Update([](sim::CameraConfig& c) { c.fail_stream_caps_index = -1; });
    // Once the failure is cleared, all three capabilities come through.
    EXPECT_EQ(Rebuild(kPath1), 3);
    EXPECT_EQ(info_->GetStreamCapsRecord(2, &record), 0);
}

TEST_F(DeviceInfoDSTest, FilterFailuresOfTheRebuild) {
    struct Case {
        const char* name;
        std::function<void(sim::CameraConfig&)> setup;
        // A line of 0 marks a case that fails without writing any record.
        int line;  // 0: silent
        const char* function;
        std::string message;
    };
    const Case cases[] = {
        {"the bind is dropped",
         [](sim::CameraConfig& c) {
             c.bind_result = E_ACCESSDENIED;
             c.bind_last_error = 5;
         },
         252, "orvane::DeviceInfoDS::GetDeviceFilter",
         "Failed to bind to the selected capture device -2147024891 5"},
        {"no output pin",
         [](sim::CameraConfig& c) {
             c.has_capture_pin = false;
             c.pins_before = {sim::ExtraPin{PINDIR_INPUT, GUID_NULL, false, 16}};
         },
         307, "orvane::DeviceInfoDS::CreateCapabilityMap", "GetOutputPin failed , lastError : 0"},
        {"no stream configuration", [](sim::CameraConfig& c) { c.has_stream_config = false; }, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RemoveAllCameras();
        auto config = Camera("Cam", kPath1);
        c.setup(config);
        sim::AddCamera(config);
        ClearLog();
        // Cleared so that the last-error value quoted in the pin message is a known 0.
        SetLastError(0);
        EXPECT_EQ(Rebuild(kPath1), -1);
        if (c.line)
            ExpectOneRecord(c.line, 3, c.function, c.message);
        else
            EXPECT_TRUE(Log().empty());
    }
}

// ---- COM and construction -----------------------------------------------------------------

TEST(DeviceInfoDSCom, ApartmentCases) {
    SetOrvaneLogCallback(CollectLog);
    struct Case {
        const char* name;
        std::function<void()> before;  // on the thread, before construction
        int line;
        int severity;
        std::string message;
        int apartment_count_inside;  // the thread's count while the object lives
        int apartment_count_after;
    };
    const Case cases[] = {
        {"fresh thread", [] {}, 0, 0, "", 1, 0},
        {"thread already multithreaded", [] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }, 0, 0, "", 2,
         1},
        {"thread in a single-threaded apartment", [] { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); },
         71, 1, "hr == RPC_E_CHANGE_NODE", 1, 1},
        {"other failure", [] { platform::FailNextCoInitialize(E_OUTOFMEMORY); }, 73, 3,
         "CoInitializeEx fialed, -2147024882", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // COM state belongs to a thread, so each case runs on a new thread. The loop at the end
        // undoes any initialization that is left over.
        std::thread([&] {
            c.before();
            int base = platform::CurrentApartment().init_count;
            (void)base;
            {
                DeviceInfoDS info;
                EXPECT_EQ(platform::CurrentApartment().init_count, c.apartment_count_inside);
                // Usable either way (another thread keeps a multithreaded apartment when this one has none).
            }
            EXPECT_EQ(platform::CurrentApartment().init_count, c.apartment_count_after);
            while (platform::CurrentApartment().init_count > 0) CoUninitialize();
        }).join();
        const std::vector<LogLine> log = CollectedLog();
        if (c.line == 0) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_TRUE(log[0].file.ends_with("src/windows/device_info_ds.cpp"));
            EXPECT_EQ(log[0].line, c.line);
            EXPECT_EQ(log[0].severity, c.severity);
            EXPECT_EQ(log[0].function, "orvane::DeviceInfoDS::DeviceInfoDS");
            EXPECT_EQ(log[0].message, c.message);
        }
    }
    SetOrvaneLogCallback(nullptr);
}

TEST(DeviceInfoDSCom, FactoryReturnsNullWhenTheEnumeratorCannotBeCreated) {
    SetOrvaneLogCallback(CollectLog);
    ClearLog();
    std::thread([] {
        DeviceInfo* info = Factory::CreateDeviceInfo();
        ASSERT_NE(info, nullptr);
        delete info;
        // Deleting the object returned its COM initialization, so the thread's count is back to 0.
        EXPECT_EQ(platform::CurrentApartment().init_count, 0);
        platform::SetCreateInstanceFailure(CLSID_SystemDeviceEnum, REGDB_E_CLASSNOTREG);
        // When the enumerator cannot be created, the factory returns null, and the one record
        // comes from Init.
        EXPECT_EQ(Factory::CreateDeviceInfo(), nullptr);
        // Cleared so that later tests can create the enumerator again.
        platform::SetCreateInstanceFailure(CLSID_SystemDeviceEnum, S_OK);
        EXPECT_EQ(platform::CurrentApartment().init_count, 0);  // the destroyed object balanced COM
    }).join();
    const std::vector<LogLine> log = CollectedLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].line, 90);
    EXPECT_EQ(log[0].severity, 3);
    EXPECT_EQ(log[0].function, "orvane::DeviceInfoDS::Init");
    EXPECT_EQ(log[0].message, "Failed to create CLSID_SystemDeviceEnum, error -2147221164");
    SetOrvaneLogCallback(nullptr);
}

// An enumerator class that answers with a success code other than S_OK.
class CountedDevEnum final : public ICreateDevEnum {
  public:
    // Counts live instances, so a test can see whether every reference was released.
    static inline std::atomic<int> live{0};
    CountedDevEnum() { ++live; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_ICreateDevEnum) return E_NOINTERFACE;
        *ppv = static_cast<ICreateDevEnum*>(this);
        AddRef();
        return S_OK;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)
    HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID, IEnumMoniker** out, DWORD) override {
        *out = nullptr;
        return S_FALSE;
    }

  private:
    // Private, so only the last Release can destroy the object.
    ~CountedDevEnum() { --live; }
    platform::RefCount refs_;
};

TEST(DeviceInfoDSCom, InitReleasesAnEnumeratorThatCameWithAnotherSuccessCode) {
    platform::RegisterComClass(CLSID_SystemDeviceEnum, [](REFIID riid, void** ppv) {
        // The creation reference is dropped once QueryInterface has added one for the caller, so
        // the caller holds the only reference. The success code is then swapped for S_FALSE.
        auto* e = new CountedDevEnum;
        HRESULT hr = e->QueryInterface(riid, ppv);
        e->Release();
        return SUCCEEDED(hr) ? S_FALSE : hr;
    });
    {
        DeviceInfoDS info;
        // Init accepts only S_OK, so it fails, but it must still release the interface it was
        // handed.
        EXPECT_EQ(info.Init(), -1);
        EXPECT_EQ(CountedDevEnum::live.load(), 0);  // released, not dropped
    }
    // Puts back the simulated system enumerator for the tests that follow.
    platform::RegisterComClass(CLSID_SystemDeviceEnum, platform::dshow::CreateSystemDeviceEnum);
}

// ---- settings dialog ----------------------------------------------------------------------

TEST_F(DeviceInfoDSTest, SettingsDialogRecordsItsRequest) {
    auto camera = sim::AddCamera(Camera("Cam", kPath1));
    platform::dshow::ClearPropertyFrameRequests();
    // Its address stands in for the owner window and is passed through unchanged.
    int parent = 0;
    ASSERT_EQ(info_->ShowSettingsDialog(kPath1, "Caméra settings", &parent, 10, 20), 0);
    auto requests = platform::dshow::PropertyFrameRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].owner, &parent);
    EXPECT_EQ(requests[0].x, 10u);
    EXPECT_EQ(requests[0].y, 20u);
    // The UTF-8 title comes through as wide characters, with é as the single unit U+00E9.
    EXPECT_EQ(requests[0].caption, L"Cam\u00e9ra settings");
    ASSERT_EQ(requests[0].objects.size(), 1u);
    EXPECT_EQ(requests[0].cameras[0], camera);
    EXPECT_EQ(requests[0].pages, camera->config().property_pages);
    EXPECT_EQ(requests[0].lcid, 1024u);
    EXPECT_EQ(requests[0].reserved, 0u);
    EXPECT_TRUE(requests[0].reserved_pointer_null);

    // A null title gives an empty caption; an overlong one is cut to 254 units.
    ASSERT_EQ(info_->ShowSettingsDialog(kPath1, nullptr, nullptr, 0, 0), 0);
    std::string long_title(300, 'T');
    ASSERT_EQ(info_->ShowSettingsDialog(kPath1, long_title.c_str(), nullptr, 0, 0), 0);
    requests = platform::dshow::PropertyFrameRequests();
    EXPECT_EQ(requests[1].caption, L"");
    // 300 'T's are cut to 254, with no error.
    EXPECT_EQ(requests[2].caption, std::wstring(254, L'T'));
    long task_memory = platform::OutstandingTaskMemBlocks();
    ASSERT_EQ(info_->ShowSettingsDialog(kPath1, "x", nullptr, 0, 0), 0);
    // An equal block count shows that the page list taken for the dialog is freed once the call
    // returns.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), task_memory);  // the page list was freed
}

TEST_F(DeviceInfoDSTest, SettingsDialogFailures) {
    auto no_pages = Camera("NoPages", kPath1);
    no_pages.has_property_pages = false;
    sim::AddCamera(no_pages);
    auto failing = Camera("Failing", kPath2);
    failing.get_pages_result = E_FAIL;
    sim::AddCamera(failing);
    platform::dshow::ClearPropertyFrameRequests();
    // A null id, an unknown id, a device with no property pages and one whose page query fails
    // each return -1, and no dialog is opened.
    EXPECT_EQ(info_->ShowSettingsDialog(nullptr, "t", nullptr, 0, 0), -1);
    EXPECT_EQ(info_->ShowSettingsDialog("nothing", "t", nullptr, 0, 0), -1);
    EXPECT_EQ(info_->ShowSettingsDialog(kPath1, "t", nullptr, 0, 0), -1);
    EXPECT_EQ(info_->ShowSettingsDialog(kPath2, "t", nullptr, 0, 0), -1);
    EXPECT_TRUE(platform::dshow::PropertyFrameRequests().empty());
}

TEST_F(DeviceInfoDSTest, ListingWaitsWhileTheDialogIsOpen) {
    sim::AddCamera(Camera("Cam", kPath1));
    std::promise<void> opened, close;
    std::shared_future<void> closing = close.get_future().share();
    // The hook stays inside the dialog call until the test lets it go, so the call holds whatever
    // it locks for that whole time.
    platform::dshow::SetPropertyFrameHook([&](const platform::dshow::PropertyFrameRequest&) {
        opened.set_value();
        closing.wait();
    });
    auto dialog =
        std::async(std::launch::async, [&] { return info_->ShowSettingsDialog(kPath1, "t", nullptr, 0, 0); });
    opened.get_future().wait();
    auto count = std::async(std::launch::async, [&] { return info_->DeviceCount(); });
    // Still pending after 30 ms, which shows that counting devices waits for the open dialog.
    EXPECT_EQ(count.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // The filter lookup takes no lock.
    IBaseFilter* filter = info_->GetDeviceFilter(kPath1);
    EXPECT_NE(filter, nullptr);
    if (filter) filter->Release();
    close.set_value();
    EXPECT_EQ(dialog.get(), 0);
    // Once the dialog closes, the waiting count completes and sees the one camera.
    EXPECT_EQ(count.get(), 1u);
    platform::dshow::SetPropertyFrameHook(nullptr);
}

// ---- DirectShow helpers -------------------------------------------------------------------

TEST_F(DeviceInfoDSTest, PinFinders) {
    auto config = Camera("Cam", kPath1);
    // The extra pins come before the filter's own capture pin. The second answers its category
    // with only 8 bytes, which is too short for a GUID.
    config.pins_before = {sim::ExtraPin{PINDIR_INPUT, GUID_NULL, false, 16},
                          sim::ExtraPin{PINDIR_OUTPUT, PIN_CATEGORY_CAPTURE, true, 8},  // answers 8 bytes
                          sim::ExtraPin{PINDIR_OUTPUT, PIN_CATEGORY_PREVIEW, true, 16}};
    sim::AddCamera(config);
    IBaseFilter* filter = info_->GetDeviceFilter(kPath1);
    ASSERT_NE(filter, nullptr);
    auto name_of = [](IPin* pin) {
        PIN_INFO info{};
        pin->QueryPinInfo(&info);
        // QueryPinInfo adds a reference to the owning filter, which has to be released.
        info.pFilter->Release();
        return std::wstring(info.achName);
    };
    // GUID_NULL accepts any output pin, so the first one, "Pin 2", is returned.
    IPin* any = FindOutputPin(filter, GUID_NULL);
    IPin* capture = FindOutputPin(filter, PIN_CATEGORY_CAPTURE);
    IPin* preview = FindOutputPin(filter, PIN_CATEGORY_PREVIEW);
    IPin* input = FindFreeInputPin(filter);
    ASSERT_TRUE(any && capture && preview && input);
    EXPECT_EQ(name_of(any), L"Pin 2");
    // "Pin 2" does not count as a capture pin because of its short category answer, so the search
    // goes on to the filter's own "Capture" pin.
    EXPECT_EQ(name_of(capture), L"Capture");
    EXPECT_EQ(name_of(preview), L"Pin 3");
    EXPECT_EQ(name_of(input), L"Pin 1");
    EXPECT_EQ(FindOutputPin(filter, PIN_CATEGORY_STILL), nullptr);
    for (IPin* p : {any, capture, preview, input}) p->Release();
    filter->Release();
    int64_t intervals[] = {400000, 333333, 666666, -5};
    // Returns the smallest of the first n entries, so including the -5 makes -5 the result.
    EXPECT_EQ(MinFrameInterval(intervals, 3), 333333);
    EXPECT_EQ(MinFrameInterval(intervals, 4), -5);
    EXPECT_EQ(MinFrameInterval(intervals, 1), 400000);
}

TEST(MediaTypeHelpers, CloneClearDestroy) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    long before = platform::OutstandingTaskMemBlocks();
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biWidth = 640;
    IMemAllocator* unk = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               reinterpret_cast<void**>(&unk)),
              S_OK);
    AM_MEDIA_TYPE src{MEDIATYPE_Video,
                      MEDIASUBTYPE_YUY2,
                      TRUE,
                      FALSE,
                      614400,
                      FORMAT_VideoInfo,
                      unk,
                      sizeof(vih),
                      reinterpret_cast<BYTE*>(&vih)};
    auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    ASSERT_EQ(CloneMediaType(copy, &src), S_OK);
    EXPECT_NE(copy->pbFormat, src.pbFormat);
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(copy->pbFormat)->bmiHeader.biWidth, 640);
    EXPECT_EQ(copy->pUnk, unk);
    // One reference from CoCreateInstance, one taken by the clone for its pUnk, and one from this
    // AddRef make 3, so the clone shares the allocator rather than copying it.
    EXPECT_EQ(unk->AddRef(), 3u);  // ours, the copy's, this one
    unk->Release();
    // Frees the format block and releases pUnk, but keeps the structure and its type fields.
    ClearMediaType(copy);
    EXPECT_EQ(copy->cbFormat, 0u);
    EXPECT_EQ(copy->pbFormat, nullptr);
    EXPECT_EQ(copy->pUnk, nullptr);
    EXPECT_EQ(copy->subtype, MEDIASUBTYPE_YUY2);  // the structure stays
    ASSERT_EQ(CloneMediaType(copy, &src), S_OK);
    // Also frees the structure itself, which was allocated with CoTaskMemAlloc; a null pointer is
    // accepted by both helpers.
    DestroyMediaType(copy);
    DestroyMediaType(nullptr);
    ClearMediaType(nullptr);
    // Equal counts show that every block the helpers allocated was freed.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), before);
    // Reaching 0 shows that the helpers left no reference held on the allocator.
    EXPECT_EQ(unk->Release(), 0u);
    CoUninitialize();
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A host's road through the exported interface: list, read capabilities, choose, open settings.
TEST(DeviceInfoHostRoad, ListChooseAndOpenSettings) {
    sim::RemoveAllCameras();
    using sim::Cap;
    sim::StreamCap mjpg = Cap(MEDIASUBTYPE_MJPG, 1280, 720, 30);
    // The smallest interval, 333333, gives this mode 30 fps through the list.
    mjpg.frame_intervals = {333333, 666666};
    sim::AddCamera(
        Camera("Room Camera", kPath1,
               {Cap(MEDIASUBTYPE_YUY2, 640, 480, 15), mjpg, Cap(MEDIASUBTYPE_MJPG, 640, 480, 30)}));
    // Runs on its own thread, so the factory's COM setup and its undoing stay on that thread.
    std::thread([] {
        std::unique_ptr<DeviceInfo> info(Factory::CreateDeviceInfo());
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->DeviceCount(), 1u);
        char name[128], id[256], product[64];
        ASSERT_EQ(info->GetDeviceByIndex(0, name, sizeof(name), id, sizeof(id), product, sizeof(product)), 0);
        EXPECT_STREQ(name, "Room Camera");
        testing::internal::CaptureStdout();
        std::vector<CaptureCapability> caps;
        // The first read of capabilities builds the map, which prints the three listing lines
        // captured below.
        ASSERT_EQ(info->GetCapabilities(id, &caps), 0);
        CaptureCapability best;
        int32_t index = info->FindBestCapability(id, CaptureCapability{640, 480, 30, kI420, false}, &best);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out,
                  "Camera capability, width:640 height:480 type:6 fps:15\n"
                  "Camera capability, width:1280 height:720 type:9 fps:30\n"
                  "Camera capability, width:640 height:480 type:9 fps:30\n"
                  "Best camera format: 640x480@30fps, color format: 9\n");
        // The chosen entry is index 2, MJPG at 640x480 and 30 fps. The YUY2 entry has the
        // requested size but only 15 fps, and the other MJPG entry is larger than asked for.
        EXPECT_EQ(index, 2);
        EXPECT_EQ(best, (CaptureCapability{640, 480, 30, kMJPG, false}));
        EXPECT_EQ(info->ShowSettingsDialog(id, "Settings", nullptr, 0, 0), 0);
    }).join();
    sim::RemoveAllCameras();
}

}  // namespace
}  // namespace orvane
