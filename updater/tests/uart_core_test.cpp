#include "src/uart/uart_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "tests/support/serial_rig.h"

namespace {

using testsupport::RawPty;
using testsupport::ScopedSerialPorts;

std::string Prefix(const char* level, const char* tag) {
    return std::string(" ") + level + "/" + tag + "\t(" + std::to_string(platform::GetCurrentProcessId()) +
           "): ";
}

// Waits that end as soon as the bytes come; only a loaded machine ever needs them whole.
constexpr int kArriveMs = 5000;

struct CoreCloser {
    UartCore* core;
    ~CoreCloser() {
        UartChannel channel;
        channel.core = core;
        channel.Close();
    }
};

TEST(SerialPortList, ListsConfiguredPairsAfterKernelDevicesAndSkipsMalformedOnes) {
    ScopedSerialPorts ports("COM5=/dev/pts/77;=nope;COM8=;junk;COM6=/tmp/link");
    std::vector<std::wstring> names;
    ASSERT_TRUE(platform::EnumerateSerialPorts(&names));
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], L"COM5");
    EXPECT_EQ(names.back(), L"COM6");
    for (size_t i = 0; i + 2 < names.size(); ++i) {
        EXPECT_EQ(names[i].rfind(L"/dev/", 0), 0u) << i;
    }
}

TEST(UartCoreOpen, FindsThePortByNameIgnoringCaseAndDefaultsToCom3) {
    RawPty pty;
    ASSERT_TRUE(pty.Ok());
    const std::string slave = pty.SlavePath();
    struct Case {
        std::string ports;
        const char* name;
        bool opens;
        std::string errorText;  // expected on standard error ("" when nothing)
    };
    const std::string pid = std::to_string(platform::GetCurrentProcessId());
    const Case cases[] = {
        {"COM5=" + slave, "com5", true, ""},
        {"COM3=" + slave, nullptr, true, ""},
        {"COM5=" + slave, nullptr, false, Prefix("E", "UART") + "Can not open COM3.\n"},
        {"COM5=" + slave, "COM9", false, Prefix("E", "UART") + "Can not open COM9.\n"},
        // The first listed COM7 cannot be opened; the walk goes on to the next match.
        {"COM7=/nonexistent/tty;com7=" + slave, "COM7", true,
         Prefix("E", "COMP") + "Open COM7 fail, error code = 2.\n"},
    };
    for (const Case& c : cases) {
        ScopedSerialPorts ports(c.ports);
        testing::internal::CaptureStderr();
        UartCore* core = UartCoreOpen(c.name);
        const std::string err = testing::internal::GetCapturedStderr();
        CoreCloser closer{core};
        EXPECT_EQ(core != nullptr, c.opens) << c.ports;
        EXPECT_EQ(err, c.errorText) << c.ports;
        if (core != nullptr) {
            EXPECT_NE(core->port->handle, platform::kInvalidHandleValue);
        }
    }
}

TEST(UartCoreOpen, SecondOpenOfAPortInUseIsASharingViolation) {
    RawPty pty;
    ASSERT_TRUE(pty.Ok());
    ScopedSerialPorts ports("COM5=" + pty.SlavePath());
    UartCore* first = UartCoreOpen("COM5");
    CoreCloser closeFirst{first};
    ASSERT_NE(first, nullptr);
    testing::internal::CaptureStderr();
    UartCore* second = UartCoreOpen("COM5");
    const std::string err = testing::internal::GetCapturedStderr();
    CoreCloser closeSecond{second};
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(err.find("Open COM5 fail, error code = 32.\n"), std::string::npos) << err;
}

class UartFrameTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        ports = std::make_unique<ScopedSerialPorts>("COM5=" + pty.SlavePath());
        core = UartCoreOpen("COM5");
        ASSERT_NE(core, nullptr);
        channel.core = core;
    }
    void TearDown() override {
        channel.Close();
        gUartLocalTime = &platform::GetLocalTime;
    }

    RawPty pty;
    std::unique_ptr<ScopedSerialPorts> ports;
    UartCore* core = nullptr;
    UartChannel channel;
};

TEST_F(UartFrameTest, SendsHeaderPayloadAndZeroSumChecksum) {
    const uint8_t payload[] = {0x10, 0x20, 0x03};  // sum 0x33
    ASSERT_EQ(UartCoreSendFrame(core, payload, 3), 3);
    const std::vector<uint8_t> wire = pty.Read(8, kArriveMs);
    const uint8_t checksum = static_cast<uint8_t>(-(0x16D + 0x33));
    EXPECT_EQ(wire, (std::vector<uint8_t>{0xAA, 0xBB, 0x08, 0x00, 0x10, 0x20, 0x03, checksum}));
    EXPECT_EQ(checksum, 0x60);
}

TEST_F(UartFrameTest, SendPurgesInputThatWasNotRead) {
    pty.Write({0xAA, 0xBB, 0x06, 0x00, 0x01, 0x00});  // stale bytes of an earlier reply
    ASSERT_TRUE(pty.WaitQueued(6, kArriveMs));        // they reached the port before the send
    const uint8_t payload[] = {1, 2, 3};
    ASSERT_EQ(UartCoreSendFrame(core, payload, 3), 3);
    pty.Write(sim::EncodeSerialFrame({0x07}));
    int len = -1;
    int rx = -1;
    const uint8_t* got = UartCoreReceiveFrame(core, &len, kArriveMs, &rx);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(got[0], 0x07);
    EXPECT_EQ(rx, 6);
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) { return sim::EncodeSerialFrame(payload); }

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(UartFrameTest, ReceiveFindsTheFrameAmongNoiseAndBadFrames) {
    std::vector<uint8_t> badChecksum = Frame({9, 9, 9, 9});
    badChecksum.back() ^= 0x01;
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        bool received;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {"plain", Frame({1, 2, 3}), true, {1, 2, 3}},
        {"noise and a lone 0xAA before it",
         Join({{0x00, 0x55, 0xAA, 0x13, 0xFF}, Frame({4, 5})}),
         true,
         {4, 5}},
        {"bad checksum then a good frame", Join({badChecksum, Frame({6})}), true, {6}},
        {"empty payload", Frame({}), true, {}},
        // A declared length of 4 ends the frame after its length bytes (its sum is never 0),
        // so the frame right behind it is not swallowed.
        {"declared length 4, then a frame", Join({{0xAA, 0xBB, 0x04, 0x00}, Frame({8})}), true, {8}},
        // The second 0xAA sends the receiver back to hunting without opening a frame, so the
        // rest is skipped up to the next 0xAA 0xBB, which never comes.
        {"0xAA 0xAA 0xBB does not open a frame", Join({{0xAA}, Frame({1, 2, 3})}), false, {}},
        {"a header and nothing more", {0xAA, 0xBB, 0x08, 0x00}, false, {}},
    };
    for (const Case& c : cases) {
        pty.Write(c.wire);
        // All of it waits at the port, so a receive that must run out may do so quickly.
        ASSERT_TRUE(pty.WaitQueued(c.wire.size(), kArriveMs)) << c.what;
        int len = -1;
        int rx = -1;
        const uint8_t* got = UartCoreReceiveFrame(core, &len, c.received ? kArriveMs : 50, &rx);
        EXPECT_EQ(got != nullptr, c.received) << c.what;
        EXPECT_EQ(rx, static_cast<int>(c.wire.size())) << c.what;
        if (got != nullptr) {
            EXPECT_EQ(got, core->frame + 4) << c.what;
            EXPECT_EQ(std::vector<uint8_t>(got, got + len), c.payload) << c.what;
        } else {
            EXPECT_EQ(len, 0) << c.what;
        }
    }
}

TEST_F(UartFrameTest, SilenceTimesOutWithNoBytesCounted) {
    int len = -1;
    int rx = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UartCoreReceiveFrame(core, &len, 40, &rx), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(len, 0);
    EXPECT_EQ(rx, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(35));
}

TEST_F(UartFrameTest, TimeOutAppliesToEachByte) {
    const std::vector<uint8_t> frame = Frame({1, 2, 3, 4, 5, 6, 7, 8});
    // The bytes come a tenth of the time-out apart, so that all of them take longer
    // than one time-out, while a writer that wakes late by most of a time-out still keeps to it.
    std::thread slow([&] {
        for (uint8_t b : frame) {
            pty.Write({b});
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    int len = 0;
    int rx = 0;
    const uint8_t* got = UartCoreReceiveFrame(core, &len, 2000, &rx);
    slow.join();
    ASSERT_NE(got, nullptr);  // at least 2400 ms in all, but about 200 ms between two bytes
    EXPECT_EQ(len, 8);
}

TEST_F(UartFrameTest, ClosedHandleFailsSendAndReceiveWithTheirMessages) {
    ASSERT_EQ(core->port->Close(), 1);
    EXPECT_EQ(core->port->Close(), 0);
    const uint8_t payload[] = {1, 2, 3};
    EXPECT_EQ(UartCoreSendFrame(core, payload, 3), -2);
    testing::internal::CaptureStdout();
    int len = 0;
    int rx = 0;
    EXPECT_EQ(UartCoreReceiveFrame(core, &len, 10, &rx), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Prefix("W", "UART") + "read failed! ret=-1\n");
}

TEST(UartCoreReceive, AHungUpLineClosesThePortWithItsMessage) {
    testsupport::SerialRig rig;
    ASSERT_TRUE(rig.Ok());
    UartChannel channel;
    channel.core = UartCoreOpen(rig.PortName().c_str());
    ASSERT_NE(channel.core, nullptr);
    rig.Line().Stop();  // the far end is gone: the read cannot even start
    const std::string ret2 = Prefix("W", "UART") + "read failed! ret=-2\n";
    const std::string ret1 = Prefix("W", "UART") + "read failed! ret=-1\n";
    for (const std::string& expected : {ret2, ret1}) {
        int len = -1;
        int rx = -1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(UartCoreReceiveFrame(channel.core, &len, 50, &rx), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        EXPECT_EQ(channel.core->port->handle, platform::kInvalidHandleValue);
        EXPECT_EQ(rx, 0);
    }
    const uint8_t payload[] = {1, 2, 3};
    EXPECT_EQ(UartCoreSendFrame(channel.core, payload, 3), -2);
    channel.Close();
}

TEST_F(UartFrameTest, NoPortObjectGivesMinusOne) {
    UartCore bare{};
    const uint8_t payload[] = {1, 2, 3};
    EXPECT_EQ(UartCoreSendFrame(&bare, payload, 3), -1);
    EXPECT_EQ(ComPortWrite(nullptr, payload, 3), -1);
}

// Clock for the write deadline: the first reading is the start, the later ones 'now'.
platform::SystemTime gClockStart;
platform::SystemTime gClockNow;
int gClockReads = 0;
platform::SystemTime FakeLocalTime() { return gClockReads++ == 0 ? gClockStart : gClockNow; }
platform::SystemTime At(int second, int millisecond) {
    platform::SystemTime t;
    t.wSecond = static_cast<uint16_t>(second);
    t.wMilliseconds = static_cast<uint16_t>(millisecond);
    return t;
}

TEST_F(UartFrameTest, WriteBudgetIsTestedBeforeEachAttempt) {
    struct Case {
        int len;
        platform::SystemTime start;
        platform::SystemTime now;
        bool written;
    };
    const Case cases[] = {
        {11520, At(10, 0), At(12, 0), true},   // 2000 ms budget, just met
        {11520, At(10, 0), At(12, 1), false},  // one millisecond late
        {1, At(59, 900), At(0, 899), true},    // minute wrap: 999 ms of a 1000 ms budget
        {1, At(59, 900), At(1, 0), false},     // minute wrap: 1100 ms
    };
    for (const Case& c : cases) {
        channel.Close();
        core = UartCoreOpen("COM5");
        ASSERT_NE(core, nullptr);
        channel.core = core;
        std::vector<uint8_t> data(static_cast<size_t>(c.len), 0x5A);
        std::vector<uint8_t> wire;
        // A write that goes out is read in full; one that does not leaves the line quiet.
        std::thread reader([&] { wire = pty.Read(data.size(), c.written ? kArriveMs : 50); });
        gClockStart = c.start;
        gClockNow = c.now;
        gClockReads = 0;
        gUartLocalTime = &FakeLocalTime;
        const int result = ComPortWrite(core->port, data.data(), c.len);
        gUartLocalTime = &platform::GetLocalTime;
        reader.join();
        EXPECT_EQ(result, c.written ? c.len : -2) << c.len;
        EXPECT_EQ(wire.size(), c.written ? data.size() : 0u) << c.len;
        EXPECT_EQ(core->port->handle != platform::kInvalidHandleValue, c.written)
            << "a late write closes the port";
    }
}

TEST_F(UartFrameTest, OneWriteAttemptIsWaitedForWithoutLimit) {
    // More than the pty takes at once, drained only later: one attempt, finished past the budget.
    std::vector<uint8_t> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> wire;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wire = pty.Read(data.size(), kArriveMs);
    });
    gClockStart = At(0, 0);
    gClockNow = At(0, 0);
    gClockReads = 0;
    gUartLocalTime = [] {
        // Readings after the first check are far beyond the budget.
        return gClockReads++ < 2 ? At(0, 0) : At(50, 0);
    };
    const int result = ComPortWrite(core->port, data.data(), static_cast<int>(data.size()));
    gUartLocalTime = &platform::GetLocalTime;
    reader.join();
    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_EQ(wire, data);
}

TEST(UartPortSettings, XonXoffBytesPassAlthoughTheTtyStartedWithFlowControl) {
    RawPty pty;
    ASSERT_TRUE(pty.Ok());
    {
        const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        ::tcgetattr(fd, &tio);
        tio.c_iflag |= IXON | IXOFF;
        ::tcsetattr(fd, TCSANOW, &tio);
        ::close(fd);
    }
    ScopedSerialPorts ports("COM5=" + pty.SlavePath());
    UartChannel channel;
    channel.core = UartCoreOpen("COM5");
    ASSERT_NE(channel.core, nullptr);
    const uint8_t payload[] = {0x13, 0x11, 0x13};
    ASSERT_EQ(UartCoreSendFrame(channel.core, payload, 3), 3);
    EXPECT_EQ(pty.Read(8, kArriveMs).size(), 8u);
    pty.Write(sim::EncodeSerialFrame({0x13, 0x11}));
    int len = 0;
    int rx = 0;
    const uint8_t* got = UartCoreReceiveFrame(channel.core, &len, kArriveMs, &rx);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(got, got + len), (std::vector<uint8_t>{0x13, 0x11}));
    // Output was not stopped by the 0x13 that came in.
    ASSERT_EQ(UartCoreSendFrame(channel.core, payload, 3), 3);
    EXPECT_EQ(pty.Read(8, kArriveMs).size(), 8u);
    channel.Close();
}

TEST(UartChannel, CloseTwiceIsHarmless) {
    RawPty pty;
    ASSERT_TRUE(pty.Ok());
    ScopedSerialPorts ports("COM5=" + pty.SlavePath());
    UartChannel channel;
    channel.core = UartCoreOpen("COM5");
    ASSERT_NE(channel.core, nullptr);
    channel.Close();
    EXPECT_EQ(channel.core, nullptr);
    channel.Close();
    // The port is free again.
    channel.core = UartCoreOpen("COM5");
    EXPECT_NE(channel.core, nullptr);
    channel.Close();
}

}  // namespace
