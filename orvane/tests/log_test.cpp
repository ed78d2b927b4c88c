/*
 * Tests the logging macros ORVANE_LOG_AT and ORVANE_LOG_TAGGED_AT, LogRecord and
 * SetOrvaneLogCallback by routing every record to SinkA or SinkB, which append to one static
 * vector marked with their letter. Tests can then check which callback got which record, and in
 * what order. The fixture clears the vector and installs SinkA before each test, and removes any
 * callback afterwards. The last test drives a simulated camera through DeviceInfoDS to check the
 * file names and lines that the library's own log sites report.
 */
#include "orvane/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/platform/sim/camera_world.h"
#include "orvane/src/windows/device_info_ds.h"

namespace orvane {
namespace {

struct Entry {
    std::string file;
    int line;
    std::string function;
    int severity;
    std::string message;
    // Set to 'A' or 'B' by whichever sink received the record, so tests can tell which callback
    // was in force.
    char sink;
};

std::vector<Entry>& Entries() {
    static std::vector<Entry> entries;
    return entries;
}

void SinkA(const char* file, int line, const char* function, int severity, const char* message) {
    Entries().push_back({file, line, function, severity, message, 'A'});
}

void SinkB(const char* file, int line, const char* function, int severity, const char* message) {
    Entries().push_back({file, line, function, severity, message, 'B'});
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Entries().clear();
        SetOrvaneLogCallback(&SinkA);
    }
    // Removing the callback means no later test or code adds records to Entries.
    void TearDown() override { SetOrvaneLogCallback(nullptr); }
};

TEST_F(LogTest, SiteReportsFileItsOwnLineNumberFunctionAndSeverity) {
    // The site passes 385 as its line in place of __LINE__, and the streamed pieces are joined
    // into one message; kLogError is reported as 3.
    ORVANE_LOG_AT(385, "orvane::DeviceInfoDS::Init", kLogError) << "Failed " << 7;
    ASSERT_EQ(Entries().size(), 1u);
    const Entry& e = Entries()[0];
    EXPECT_EQ(e.file, __FILE__);
    EXPECT_EQ(e.line, 385);  // the number the site names, not where it stands
    EXPECT_EQ(e.function, "orvane::DeviceInfoDS::Init");
    EXPECT_EQ(e.severity, 3);
    EXPECT_EQ(e.message, "Failed 7");
}

TEST_F(LogTest, TagPrefixesOnlyRealTags) {
    struct Case {
        const char* tag;
        const char* message;
    };
    // "-" and the empty tag give no prefix, and every other tag, "--" included, is put in brackets
    // followed by a space.
    const Case cases[] = {{"-", "text"}, {"", "text"}, {"usb", "[usb] text"}, {"--", "[--] text"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // Cleared on each pass so that each case checks exactly one record.
        Entries().clear();
        ORVANE_LOG_TAGGED_AT(1, c.tag, "f", kLogInfo) << "text";
        ASSERT_EQ(Entries().size(), 1u);
        EXPECT_EQ(Entries()[0].message, c.message);
    }
}

TEST_F(LogTest, NumbersAreDecimalWithHresultsSigned) {
    // The top bit is set, so the signed value prints as a negative decimal, while the unsigned
    // error stays positive.
    const int32_t hr = static_cast<int32_t>(0x80004005u);
    const uint32_t error = 5;
    ORVANE_LOG_AT(1, "f", kLogError) << "hr " << hr << " error " << error;
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].message, "hr -2147467259 error 5");
}

TEST_F(LogTest, NullCallbackStopsReportsAndNewOneResumes) {
    ORVANE_LOG_AT(1, "f", kLogError) << "one";
    SetOrvaneLogCallback(nullptr);
    // Logged with no callback, this record is dropped rather than held for SinkB, installed next;
    // kLogWarning is reported as 2.
    ORVANE_LOG_AT(1, "f", kLogError) << "dropped";
    SetOrvaneLogCallback(&SinkB);
    ORVANE_LOG_AT(1, "f", kLogWarning) << "two";
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[0].sink, 'A');
    EXPECT_EQ(Entries()[0].message, "one");
    EXPECT_EQ(Entries()[1].sink, 'B');
    EXPECT_EQ(Entries()[1].message, "two");
    EXPECT_EQ(Entries()[1].severity, 2);
}

TEST_F(LogTest, RecordGoesToCallbackInstalledWhenItBegan) {
    {
        // Unlike the macros, the constructor takes the line last. A record keeps the callback in
        // force when it is built and delivers at the end of its scope. This one goes to A although
        // B is installed first, and the second, built under none, is dropped.
        LogRecord record("-", "file.cpp", "f", kLogInfo, 12);
        record.stream() << "begun under A";
        SetOrvaneLogCallback(&SinkB);
    }
    {
        SetOrvaneLogCallback(nullptr);
        LogRecord record("-", "file.cpp", "f", kLogInfo, 13);
        SetOrvaneLogCallback(&SinkB);
        record.stream() << "begun with none";
    }
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].sink, 'A');
    EXPECT_EQ(Entries()[0].message, "begun under A");
    EXPECT_EQ(Entries()[0].line, 12);
}

// The library's own sites name their file relative to the library's source tree, whatever
// directory it was built in, so that one build gives hosts the same records everywhere.
TEST_F(LogTest, LibrarySitesNameTheirFileRelativeToTheLibrarysTree) {
    namespace sim = platform::sim;
    const std::string path = "\\\\?\\usb#vid_1234&pid_5678#1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
    // Clearing the simulated world before and after keeps this camera the only one listed here and
    // out of later tests.
    sim::RemoveAllCameras();
    sim::CameraConfig camera;
    camera.device_path = std::wstring(path.begin(), path.end());
    camera.has_video_control = false;  // listing its capabilities logs in src/windows
    sim::AddCamera(camera);
    {
        DeviceInfoDS info;
        ASSERT_EQ(info.Init(), 0);
        CaptureCapability capability;
        // Whatever the call prints to stdout is captured and thrown away unchecked.
        testing::internal::CaptureStdout();
        // It lists one capability: asking for the sixth logs in src.
        EXPECT_EQ(info.GetCapability(path.c_str(), 5, &capability), -1);
        testing::internal::GetCapturedStdout();
    }
    sim::RemoveAllCameras();

    // Exactly two records, Windows layer first, each naming its file from the source tree root and
    // the line its site gives.
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[0].file, "src/windows/device_info_ds.cpp");
    EXPECT_EQ(Entries()[0].line, 330);
    EXPECT_EQ(Entries()[1].file, "src/device_info_impl.cpp");
    EXPECT_EQ(Entries()[1].line, 69);
}

}  // namespace
}  // namespace orvane
