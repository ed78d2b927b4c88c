// The capability cache and the best-format choice, over a platform layer that lists what
// each test gives it.
#include "orvane/src/device_info_impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <locale>
#include <map>
#include <string>

#include "orvane/log.h"
#include "orvane/tests/host_formatting.h"
#include "orvane/tests/log_collector.h"

namespace orvane {
namespace {

// Builds a capability with the fifth field false; the records compared with EXPECT_EQ in these
// tests come from here, so comparisons turn on the other four fields.
CaptureCapability Cap(int32_t w, int32_t h, int32_t fps, int32_t format) {
    return {w, h, fps, format, false};
}

// A platform layer with no devices to list and no dialog. Only capability building is scripted,
// from the devices map that each test fills before it queries.
class FakeDeviceInfo : public DeviceInfoImpl {
  public:
    uint32_t DeviceCount() override { return 0; }
    int32_t GetDeviceByIndex(uint32_t, char*, uint32_t, char*, uint32_t, char*, uint32_t) override {
        return -1;
    }
    int32_t ShowSettingsDialog(const char*, const char*, void*, uint32_t, uint32_t) override { return -1; }
    int32_t Init() override { return 0; }

    // Counts every call in rebuilds, then drops the current list and the stored id before the
    // lookup, so a failed lookup returns -1 with nothing cached. On success it copies the list and
    // keeps a malloc'd copy of the id with its terminator (for "cam", length 3 and 4 bytes
    // allocated), then returns the record count.
    int32_t CreateCapabilityMap(const char* id) override {
        ++rebuilds;
        capabilities.clear();
        // Frees the id stored by the previous call; on the first call the pointer is null and
        // std::free does nothing.
        std::free(last_device_unique_id);
        last_device_unique_id = nullptr;
        last_device_unique_id_length = 0;
        // The map lookup is exact and case-sensitive, so an id that differs only in case reaches
        // this point only when the base class did not match it to the stored id; the cache test
        // counts rebuilds to show that it does match.
        auto it = devices.find(id);
        if (it == devices.end()) return -1;
        capabilities = it->second;
        last_device_unique_id_length = static_cast<uint32_t>(std::strlen(id));
        last_device_unique_id = static_cast<char*>(std::malloc(last_device_unique_id_length + 1));
        std::memcpy(last_device_unique_id, id, last_device_unique_id_length + 1);
        return static_cast<int32_t>(capabilities.size());
    }

    // Each test's device lists, keyed by id; an id missing here makes the rebuild fail.
    std::map<std::string, std::vector<CaptureCapability>> devices;
    // How many times the base class asked for a rebuild; tests read it to tell a cache hit from a
    // rebuild.
    int rebuilds = 0;
};

using testing_support::ClearLog;
using testing_support::CollectedLog;
using testing_support::CollectLog;

class DeviceInfoImplTest : public ::testing::Test {
  protected:
    // The collected log is emptied and the collector installed for each test; TearDown removes the
    // callback so nothing logs into the collector once the fixture is gone.
    void SetUp() override {
        ClearLog();
        SetOrvaneLogCallback(CollectLog);
    }
    void TearDown() override { SetOrvaneLogCallback(nullptr); }

    // Runs the choice and returns its index, with the printed line in *line.
    int32_t Choose(const std::vector<CaptureCapability>& caps, const CaptureCapability& request,
                   std::string* line, CaptureCapability* best) {
        // Storing the list alone does not reach the fake if "cam" is still the cached id, since
        // the choice can then answer from the old list. Callers that change the list between
        // choices must first make the cache drop the id.
        info_.devices["cam"] = caps;
        testing::internal::CaptureStdout();
        int32_t index = info_.FindBestCapability("cam", request, best);
        *line = testing::internal::GetCapturedStdout();
        return index;
    }

    FakeDeviceInfo info_;
};

struct ChoiceCase {
    const char* name;
    std::vector<CaptureCapability> caps;
    CaptureCapability request;
    int32_t expected_index;
    const char* expected_line;
};

// The record the line prints can differ from the one returned: in the second case the 60 fps
// record is printed, while index 1, the exact 640x480@30 fit, is returned and copied into best.
TEST_F(DeviceInfoImplTest, BestFormatChoice) {
    const CaptureCapability vga30i420 = Cap(640, 480, 30, kI420);
    const ChoiceCase cases[] = {
        {"same size: the last exact fit wins whatever its format; the line keeps the tracked best",
         {Cap(1920, 1080, 30, kMJPG), Cap(640, 480, 30, kYUY2), Cap(640, 480, 30, kMJPG),
          Cap(640, 480, 15, kI420), Cap(1280, 720, 30, kMJPG)},
         vga30i420,
         2,
         "Best camera format: 640x480@30fps, color format: 6\n"},
        {"a faster record is kept in the line while the exact fit is returned",
         {Cap(640, 480, 60, kMJPG), Cap(640, 480, 30, kYUY2)},
         vga30i420,
         1,
         "Best camera format: 640x480@60fps, color format: 6\n"},
        {"a slower best is replaced by one that meets the rate",
         {Cap(640, 480, 15, kI420), Cap(640, 480, 30, kYUY2)},
         vga30i420,
         1,
         "Best camera format: 640x480@30fps, color format: 6\n"},
        {"a faster record fails the rate test once the best meets it",
         {Cap(640, 480, 30, kYUY2), Cap(640, 480, 60, kMJPG)},
         Cap(640, 480, 30, kMJPG),
         0,
         "Best camera format: 640x480@30fps, color format: 6\n"},
        {"height 0 accepts no record with a height",
         {Cap(640, 480, 30, kI420), Cap(320, 240, 30, kYUY2)},
         Cap(0, 0, 30, kI420),
         -1,
         "Best camera format: 0x0@0fps, color format: 0\n"},
        {"empty list", {}, vga30i420, -1, "Best camera format: 0x0@0fps, color format: 0\n"},
        {"a smaller record is taken while nothing reaches the request, then a larger one closer",
         {Cap(320, 240, 30, kYUY2), Cap(1280, 720, 30, kYUY2), Cap(800, 600, 30, kYUY2)},
         vga30i420,
         2,
         "Best camera format: 800x600@30fps, color format: 6\n"},
        {"the first positive height is taken even when it is far off",
         {Cap(1920, 1080, 30, kMJPG), Cap(160, 120, 30, kI420)},
         vga30i420,
         0,
         "Best camera format: 1920x1080@30fps, color format: 9\n"},
        {"preferred pixel format moves the index without changing the tracked size",
         {Cap(640, 480, 30, kMJPG), Cap(640, 480, 30, kYV12)},
         Cap(640, 480, 30, kRGB24),
         1,
         "Best camera format: 640x480@30fps, color format: 7\n"},
        {"no pixel preference: only the exact fit moves the index",
         {Cap(640, 480, 30, kMJPG), Cap(640, 480, 30, kYUY2)},
         Cap(640, 480, 30, kUnspecified),
         1,
         "Best camera format: 640x480@30fps, color format: 9\n"},
        {"a negative height (bottom-up) is not above a positive request",
         {Cap(640, -480, 30, kRGB24), Cap(640, 480, 30, kYUY2)},
         vga30i420,
         1,
         "Best camera format: 640x480@30fps, color format: 6\n"},
        {"extreme values wrap instead of overflowing",
         {Cap(INT32_MAX, INT32_MIN, INT32_MAX, kI420)},
         Cap(INT32_MIN, INT32_MAX, INT32_MIN, kI420),
         0,
         "Best camera format: 2147483647x-2147483648@2147483647fps, color format: 1\n"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Values no case's record carries, so the check below can tell a written best from an
        // untouched one.
        CaptureCapability best = Cap(-7, -7, -7, -7);
        std::string line;
        int32_t index = Choose(c.caps, c.request, &line, &best);
        EXPECT_EQ(index, c.expected_index);
        EXPECT_EQ(line, c.expected_line);
        // A found index must have copied that very record into best; -1 must leave the sentinel as
        // it was.
        if (index >= 0)
            EXPECT_EQ(best, c.caps[static_cast<std::size_t>(index)]);
        else
            EXPECT_EQ(best, Cap(-7, -7, -7, -7));
        // Force a rebuild for the next case.
        info_.devices.clear();
        // With devices empty, the query for "none" fails inside the fake, which drops the cached
        // id, so the next case's "cam" is rebuilt from that case's own list.
        info_.CapabilityCount("none");
    }
}

// The host's formatting of std::cout (hex, a width, a grouping locale) does not reach the line.
TEST_F(DeviceInfoImplTest, ChoiceLineIsDecimalWhateverTheHostSetOnCout) {
    // HostFormatting changes the state of std::cout; Restore runs right after the call and before
    // the checks, so only the call under test sees the host's settings.
    testing_support::HostFormatting host;
    std::string line;
    CaptureCapability best;
    // An exact size and rate fit at index 0, although its pixel format differs from the request's.
    int32_t index = Choose({Cap(1920, 1080, 30, kYUY2)}, Cap(1920, 1080, 30, kI420), &line, &best);
    host.Restore();
    EXPECT_EQ(index, 0);
    EXPECT_EQ(line, "Best camera format: 1920x1080@30fps, color format: 6\n");
}

// Three spellings of one id cost one rebuild, because the cached id is compared ignoring case.
// Switching to "other" rebuilds (2), and going back rebuilds again (3), since only one id is
// cached at a time.
TEST_F(DeviceInfoImplTest, CacheIsKeptPerDeviceAndComparedIgnoringCase) {
    info_.devices["USB#VID_1&PID_2"] = {Cap(640, 480, 30, kI420), Cap(320, 240, 15, kYUY2)};
    info_.devices["other"] = {Cap(1, 1, 1, kMJPG)};
    EXPECT_EQ(info_.CapabilityCount("USB#VID_1&PID_2"), 2);
    EXPECT_EQ(info_.CapabilityCount("usb#vid_1&pid_2"), 2);
    CaptureCapability cap;
    EXPECT_EQ(info_.GetCapability("Usb#Vid_1&Pid_2", 1, &cap), 0);
    EXPECT_EQ(cap, Cap(320, 240, 15, kYUY2));
    EXPECT_EQ(info_.rebuilds, 1);
    EXPECT_EQ(info_.CapabilityCount("other"), 1);
    EXPECT_EQ(info_.rebuilds, 2);
    // Filled with three unrelated records so the check shows the two-record list replaces the
    // vector's contents rather than being appended to them.
    std::vector<CaptureCapability> all = {Cap(9, 9, 9, 9), Cap(8, 8, 8, 8), Cap(7, 7, 7, 7)};
    EXPECT_EQ(info_.GetCapabilities("USB#VID_1&PID_2", &all), 0);
    EXPECT_EQ(all, info_.devices["USB#VID_1&PID_2"]);
    EXPECT_EQ(info_.rebuilds, 3);
}

TEST_F(DeviceInfoImplTest, NewObjectAndNullIds) {
    // An empty id matches the absent cached id: no rebuild, an empty list.
    EXPECT_EQ(info_.CapabilityCount(""), 0);
    std::string line;
    CaptureCapability best;
    testing::internal::CaptureStdout();
    EXPECT_EQ(info_.FindBestCapability("", Cap(640, 480, 30, kI420), &best), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Best camera format: 0x0@0fps, color format: 0\n");
    EXPECT_EQ(info_.rebuilds, 0);

    // With a null id each query returns -1 before reaching CreateCapabilityMap. Nothing is printed
    // and nothing is logged, as the captured output, the collector and the rebuild count all show.
    std::vector<CaptureCapability> out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(info_.CapabilityCount(nullptr), -1);
    EXPECT_EQ(info_.GetCapability(nullptr, 0, &best), -1);
    EXPECT_EQ(info_.GetCapabilities(nullptr, &out), -1);
    EXPECT_EQ(info_.FindBestCapability(nullptr, best, &best), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(info_.rebuilds, 0);
    EXPECT_TRUE(CollectedLog().empty());
}

// "gone" is not in devices, so each of the four queries below rebuilds and fails: one earlier
// rebuild for "cam" plus these four gives 5. Only GetCapability logs the failure, at severity 3.
TEST_F(DeviceInfoImplTest, FailedRebuildLeavesNothingCachedAndLogsOnlyInGetCapability) {
    info_.devices["cam"] = {Cap(640, 480, 30, kI420)};
    EXPECT_EQ(info_.CapabilityCount("cam"), 1);
    std::vector<CaptureCapability> out;
    CaptureCapability cap;
    testing::internal::CaptureStdout();
    EXPECT_EQ(info_.CapabilityCount("gone"), -1);
    EXPECT_EQ(info_.GetCapabilities("gone", &out), -1);
    EXPECT_EQ(info_.FindBestCapability("gone", cap, &cap), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(CollectedLog().empty());
    EXPECT_EQ(info_.GetCapability("gone", 0, &cap), -1);
    ASSERT_EQ(CollectedLog().size(), 1u);
    EXPECT_TRUE(CollectedLog()[0].file.ends_with("src/device_info_impl.cpp")) << CollectedLog()[0].file;
    EXPECT_EQ(CollectedLog()[0].line, 62);
    EXPECT_EQ(CollectedLog()[0].function, "orvane::DeviceInfoImpl::GetCapability");
    EXPECT_EQ(CollectedLog()[0].severity, 3);
    EXPECT_EQ(CollectedLog()[0].message, "CreateCapabilityMap failed");
    // Each failed query tried again, and the old device is no longer cached either.
    EXPECT_EQ(info_.rebuilds, 5);
    // The failed rebuilds cleared the cached "cam", so asking for it again rebuilds (6) and still
    // finds its one record.
    EXPECT_EQ(info_.CapabilityCount("cam"), 1);
    EXPECT_EQ(info_.rebuilds, 6);
}

// With 3 records the valid numbers run from 0 to 2, so 3 is rejected like 5, and 0xFFFFFFFF prints
// as 4294967295 because the number is unsigned. Each rejection logs once and leaves cap untouched,
// which the surviving 5s show.
TEST_F(DeviceInfoImplTest, CapabilityNumberOutOfRangeIsLogged) {
    info_.devices["cam"] = {Cap(1, 1, 1, kI420), Cap(2, 2, 2, kI420), Cap(3, 3, 3, kI420)};
    CaptureCapability cap = Cap(5, 5, 5, 5);
    EXPECT_EQ(info_.GetCapability("cam", 5, &cap), -1);
    EXPECT_EQ(info_.GetCapability("cam", 3, &cap), -1);
    EXPECT_EQ(info_.GetCapability("cam", 0xFFFFFFFFu, &cap), -1);
    EXPECT_EQ(cap, Cap(5, 5, 5, 5));
    ASSERT_EQ(CollectedLog().size(), 3u);
    EXPECT_EQ(CollectedLog()[0].line, 69);
    EXPECT_EQ(CollectedLog()[0].severity, 3);
    EXPECT_EQ(CollectedLog()[0].function, "orvane::DeviceInfoImpl::GetCapability");
    EXPECT_EQ(CollectedLog()[0].message, "Invalid deviceCapabilityNumber 5>= number of capabilities (3).");
    EXPECT_EQ(CollectedLog()[2].message,
              "Invalid deviceCapabilityNumber 4294967295>= number of capabilities (3).");
    EXPECT_EQ(info_.GetCapability("cam", 2, &cap), 0);
    EXPECT_EQ(cap, Cap(3, 3, 3, kI420));
}

// Only letters fold: '[' and '{' differ in the same bit as 'A' and 'a' but are not letters, and a
// string does not match a longer one that starts with it.
TEST(EqualsIgnoreCase, FoldsOnlyAsciiLetters) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"ABC", "abc", true},
        {"\\\\?\\USB#VID", "\\\\?\\usb#vid", true},
        {"abc", "abcd", false},
        {"", "", true},
        {"\xC3\x84", "\xC3\xA4", false},  // multibyte letters do not fold
        {"a b", "A B", true},
        {"[", "{", false},
    };
    for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace orvane
