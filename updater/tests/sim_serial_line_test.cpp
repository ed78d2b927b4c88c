// The simulated device's receiver after a program stopped in the middle of a frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "sim/serial_front.h"
#include "sim/serial_line.h"
#include "src/update/uart_mic_fw_update_api_imp.h"
#include "tests/support/serial_rig.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Worked out by hand: a probe of address 250 (payload FA 03 01 00) and an identify of
// address 7 (payload 07 03 09 00), each with the checksum that makes its bytes sum to 0.
const Bytes kProbe = {0xAA, 0xBB, 0x09, 0x00, 0xFA, 0x03, 0x01, 0x00, 0x94};
const Bytes kProbePayload = {0xFA, 0x03, 0x01, 0x00};
const Bytes kIdentify = {0xAA, 0xBB, 0x09, 0x00, 0x07, 0x03, 0x09, 0x00, 0x7F};
const Bytes kIdentifyPayload = {0x07, 0x03, 0x09, 0x00};

// Frames the length of which promises more than came: the ones a killed run left behind.
const Bytes kCutLong = {0xAA, 0xBB, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 4096 bytes
const Bytes kCutLongest = {0xAA, 0xBB, 0xFF, 0xFF, 1, 2, 3};                     // 65535 bytes
const Bytes kCutShort = {0xAA, 0xBB, 0x40, 0x00, 1, 2, 3};                       // 64 bytes

Bytes Join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// What the receiver is given: bytes taken in at a time, or the line seen quiet at a time.
struct Step {
    int atMs;
    Bytes bytes;  // empty: the line was seen quiet
};

TEST(SerialFrameParserQuiet, AFrameQuietLongerThan150MsIsGivenUp) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Bytes> payloads;
    };
    const Case cases[] = {
        {"4096-byte frame cut after 14 bytes", {{0, kCutLong}, {151, {}}, {151, kProbe}}, {kProbePayload}},
        {"65535-byte frame cut after 7 bytes", {{0, kCutLongest}, {151, {}}, {151, kProbe}}, {kProbePayload}},
        {"64-byte frame cut after 7 bytes", {{0, kCutShort}, {151, {}}, {151, kProbe}}, {kProbePayload}},
        {"frame start alone", {{0, {0xAA}}, {151, {}}, {151, kProbe}}, {kProbePayload}},
        {"header without its length", {{0, {0xAA, 0xBB}}, {151, {}}, {151, kProbe}}, {kProbePayload}},
        {"quiet long after the cut", {{0, kCutShort}, {60000, {}}, {60000, kIdentify}}, {kIdentifyPayload}},
        {"quiet of exactly 150 ms keeps the frame",
         {{0, Slice(kProbe, 0, 5)}, {150, {}}, {150, Slice(kProbe, 5, 9)}},
         {kProbePayload}},
        {"pieces each less than 150 ms apart stay one frame that took 420 ms",
         {{0, Slice(kProbe, 0, 3)},
          {140, {}},
          {140, Slice(kProbe, 3, 6)},
          {280, {}},
          {280, Slice(kProbe, 6, 8)},
          {420, {}},
          {420, Slice(kProbe, 8, 9)}},
         {kProbePayload}},
        // Bytes that come late without the line being seen quiet may have waited for a late
        // reader; the cut frame takes the probe as its body, as before.
        {"late bytes alone do not cut", {{0, kCutShort}, {5000, kProbe}}, {}},
        {"quiet seen too early does not cut", {{0, kCutShort}, {100, {}}, {5000, kProbe}}, {}},
        {"the frame after the given-up one is followed by the next",
         {{0, kCutLong}, {200, {}}, {200, Join(kProbe, kIdentify)}},
         {kProbePayload, kIdentifyPayload}},
    };
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    for (const Case& c : cases) {
        sim::SerialFrameParser parser;
        std::vector<Bytes> found;
        for (const Step& step : c.steps) {
            const auto at = start + std::chrono::milliseconds(step.atMs);
            if (step.bytes.empty()) parser.Idle(at);
            for (uint8_t b : step.bytes) {
                if (parser.Feed(b, at)) found.push_back(parser.Payload());
            }
        }
        EXPECT_EQ(found, c.payloads) << c.what;
    }
}

// Time that moves only when the test moves it.
class HandClock {
  public:
    sim::SerialLine::Clock Clock() {
        return [this] {
            return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(mNanos.load());
        };
    }
    void Advance(std::chrono::milliseconds by) { mNanos += std::chrono::nanoseconds(by).count(); }

  private:
    std::atomic<int64_t> mNanos{std::chrono::nanoseconds(1h).count()};
};

constexpr uint8_t kAddress = 250;
// Waits that end when the answer or the state comes are generous, for a loaded machine.
constexpr int kAnswerMs = 5000;
constexpr int kStateMs = 30000;

// A run that writes to the port and is gone: the bytes on the line and the port closed.
void WriteAndClose(const std::string& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

struct CutCase {
    const char* what;
    Bytes bytes;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

class CutFrameOnTheLine : public testing::TestWithParam<CutCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.Ok());
        rig.AddDevice(kAddress);
        rig.Core(0).SetVersionRecord(
            "VERSION=1.0\nNAME=mic\nBUILD_HOST=host\nBUILD_USER=user\nBUILD_DATE=2024-01-01\n"
            "BUILD_TIME=10:00:00\nBUILD_GIT=abc123\nBUILD_BRANCH=main\nK_VERSION=1\nR_VERSION=1\n"
            "B_VERSION=1\nSDK_TYPE=sdk\nOTA_KEY=key\n");
    }

    HandClock clock;
    testsupport::SerialRig rig{"COM5", clock.Clock()};
};

TEST_P(CutFrameOnTheLine, TheNextRunAfterTheQuietIsAnsweredAtOnce) {
    const Bytes& cut = GetParam().bytes;
    WriteAndClose(rig.Line().SlavePath(), cut);
    ASSERT_TRUE(testsupport::Eventually([&] { return rig.Line().BytesToDevices() == cut.size(); }, kStateMs));
    ASSERT_TRUE(rig.Line().ReceivingFrame());

    // As long as the program waits for an answer to an identify before it sends again.
    clock.Advance(200ms);
    ASSERT_TRUE(testsupport::Eventually([&] { return !rig.Line().ReceivingFrame(); }, kStateMs));

    UartMicFwUpdateApiImp api;
    api.SetPort("COM5");
    api.SetAddress(kAddress);
    UartTimeouts timeouts;
    timeouts.probeMs = kAnswerMs;
    timeouts.readMs = kAnswerMs;
    timeouts.openWindowMs = 0;  // one probe: the first one must be answered
    api.SetTimeouts(timeouts);
    ASSERT_TRUE(api.OpenDevice());
    EXPECT_EQ(rig.Device(0).Requests(1), 1);
    ASSERT_TRUE(api.ReadDeviceVersion());
    EXPECT_EQ(platform::WideToNarrow(api.GetFullVersion()), "mic_sdk_2024-01-01_10:00:00_1.0");
}

INSTANTIATE_TEST_SUITE_P(IssueCuts, CutFrameOnTheLine,
                         testing::Values(CutCase{"Declares4096Bytes", kCutLong},
                                         CutCase{"Declares65535Bytes", kCutLongest},
                                         CutCase{"Declares64Bytes", kCutShort}),
                         [](const testing::TestParamInfo<CutCase>& info) { return info.param.what; });

TEST(StandingClockLine, AFrameWaitsForItsRestHoweverLongItTakesInRealTime) {
    testsupport::SerialRig rig("COM5");
    ASSERT_TRUE(rig.Ok());
    rig.AddDevice(kAddress);
    const int fd = ::open(rig.Line().SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kProbe.data(), 5), 5);
    ASSERT_TRUE(testsupport::Eventually([&] { return rig.Line().BytesToDevices() == 5; }, kStateMs));
    // Three times the limit of real time: a receiver going by the real clock gives up here.
    std::this_thread::sleep_for(450ms);
    EXPECT_TRUE(rig.Line().ReceivingFrame());
    ASSERT_EQ(::write(fd, kProbe.data() + 5, kProbe.size() - 5), static_cast<ssize_t>(kProbe.size() - 5));

    // The probe's answer, worked out by hand: FA 04 01 01, ready 1, buffer 1024 (00 04).
    const Bytes expected = {0xAA, 0xBB, 0x0C, 0x00, 0xFA, 0x04, 0x01, 0x01, 0x01, 0x00, 0x04, 0x8A};
    Bytes answer;
    uint8_t buffer[64];
    while (answer.size() < expected.size()) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kAnswerMs) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.insert(answer.end(), buffer, buffer + n);
    }
    ::close(fd);
    EXPECT_EQ(answer, expected);
}

}  // namespace
