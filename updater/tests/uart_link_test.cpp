/*
 * Tests the UART link against a simulated serial rig. Fixtures open a core on the rig's port and
 * place scripted or simulated devices on it. The tests check the codes Transact returns, how many
 * pieces SendFile sends and how SendReadRequest lays out its reply. Transact is expected to return
 * 0 for an accepted reply and -1 for arguments refused before sending. It returns 9 when not
 * connected or when no complete reply arrives, 10 for a refusal, 11 for a frame that is not a
 * reply and 12 for an echo of another command. Devices count received requests per command byte,
 * so each test can check what reached the wire.
 */
#include "src/uart/uart_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "sim/serial_line.h"
#include "tests/support/serial_rig.h"

namespace {

using testsupport::SerialRig;

constexpr uint8_t kAddress = 7;
// Waits that end when the answer comes are generous, so that a loaded machine does not
// turn a late answer into silence; only waits expected to run out are short.
constexpr int kAnswerMs = 5000;
constexpr int kSilenceMs = 30;

using testsupport::ScriptedFront;

class UartLinkTest : public testing::Test {
  protected:
    // A failed ASSERT here ends only this helper, not the calling test. Timeouts are set long
    // because these waits end when the answer comes.
    void Connect() {
        ASSERT_TRUE(rig.Ok());
        link.channel.core = UartCoreOpen(rig.PortName().c_str());
        ASSERT_NE(link.channel.core, nullptr);
        link.connected = 1;
        link.address = kAddress;
        link.timeouts.fileMs = kAnswerMs;
        link.timeouts.readMs = kAnswerMs;
    }

    // Names combine the process id with a per-fixture counter, so calls and test processes do not
    // collide. Each path is recorded for TearDown and returned as a wide string for SendFile.
    std::wstring TempFile(const std::string& content) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("uart_link_test_" + std::to_string(::getpid()) + "_" + std::to_string(files++));
        std::ofstream(path, std::ios::binary) << content;
        created.push_back(path);
        return platform::NarrowToWide(path.string());
    }

    void TearDown() override {
        for (const auto& p : created) std::filesystem::remove(p);
    }

    SerialRig rig;
    UartLink link;
    int files = 0;
    std::vector<std::filesystem::path> created;
};

TEST_F(UartLinkTest, TransactChecksTheReply) {
    // Each case builds the device's answer from the request bytes. r[0] is the address and r[2]
    // the request byte that a matching reply echoes back.
    struct Case {
        const char* what;
        std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>&)> answer;
        int expected;
    };
    const Case cases[] = {
        {"done",
         [](const auto& r) {
             return std::vector<uint8_t>{r[0], 0x04, 1, r[2]};
         },
         0},
        {"another device's address is not compared",
         [](const auto& r) {
             return std::vector<uint8_t>{99, 0x04, 1, r[2]};
         },
         0},
        {"refused",
         [](const auto& r) {
             return std::vector<uint8_t>{r[0], 0x04, 0, r[2]};
         },
         10},
        {"refusal is reported before the direction",
         [](const auto& r) {
             // Byte 2 set to 2 also counts as a refusal, so any value but 1 refuses. It wins over
             // the 0x03 in byte 1, which alone gives 11.
             return std::vector<uint8_t>{r[0], 0x03, 2, r[2]};
         },
         10},
        {"not a reply",
         [](const auto& r) {
             return std::vector<uint8_t>{r[0], 0x03, 1, r[2]};
         },
         11},
        {"echo of another command",
         [](const auto& r) {
             return std::vector<uint8_t>{r[0], 0x04, 1, 0x33};
         },
         12},
        {"too short",
         [](const auto& r) {
             // Three bytes are one short of a full reply and give 9, the same code as silence.
             return std::vector<uint8_t>{r[0], 0x04, 1};
         },
         9},
        {"silence", [](const auto&) { return std::nullopt; }, 9},
    };
    for (const Case& c : cases) {
        // A fresh rig and link per case keep each case's request count apart from the others'.
        SerialRig caseRig("COM6");
        ASSERT_TRUE(caseRig.Ok());
        auto front = std::make_unique<ScriptedFront>(kAddress, c.answer);
        ScriptedFront* seen = front.get();
        caseRig.AddFront(std::move(front));
        UartLink caseLink;
        caseLink.channel.core = UartCoreOpen("COM6");
        ASSERT_NE(caseLink.channel.core, nullptr);
        caseLink.connected = 1;
        caseLink.address = kAddress;
        const uint8_t request[] = {kAddress, 0x03, 0x21, 0x00};
        // Cases expecting 9 take the short wait, since that wait is meant to run out.
        EXPECT_EQ(caseLink.Transact(request, 4, c.expected == 9 ? kSilenceMs : kAnswerMs), c.expected)
            << c.what;
        // A request whose answer was not waited for may reach the device only now.
        testsupport::Eventually([&] { return seen->requests >= 1; });
        // Exactly one request per case: Transact sends once and does not repeat on refusal,
        // mismatch or silence.
        EXPECT_EQ(seen->requests, 1) << c.what;
    }
}

TEST_F(UartLinkTest, TransactRefusesBeforeSending) {
    auto front = std::make_unique<ScriptedFront>(kAddress, [](const auto& r) {
        return std::vector<uint8_t>{r[0], 4, 1, r[2]};
    });
    ScriptedFront* seen = front.get();
    rig.AddFront(std::move(front));
    std::vector<uint8_t> request(60, 0);
    request[0] = kAddress;
    request[1] = 0x03;
    request[2] = 0x02;
    // Before Connect the link is not connected, and Transact returns 9 without sending.
    EXPECT_EQ(link.Transact(request.data(), 4, 30), 9) << "not connected";
    Connect();
    // Null data, a 2-byte length and a 60-byte length all give -1, and the request count stays 0
    // through them.
    EXPECT_EQ(link.Transact(nullptr, 4, 30), -1);
    EXPECT_EQ(link.Transact(request.data(), 2, 30), -1);
    EXPECT_EQ(link.Transact(request.data(), 60, 30), -1) << "longer than the 59 bytes before a probe";
    EXPECT_EQ(seen->requests, 0);
    // 59 bytes, the longest accepted length, reaches the device as a single request.
    EXPECT_EQ(link.Transact(request.data(), 59, kAnswerMs), 0);
    EXPECT_EQ(seen->requests, 1);
}

TEST_F(UartLinkTest, SendFileStoresTheFileOnTheDevice) {
    rig.AddDevice(kAddress);
    Connect();
    struct Case {
        std::string content;
        uint16_t devRxBufSize;
    };
    std::string big(1000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    const Case cases[] = {
        {"x", 59}, {big, 59}, {big, 200}, {std::string(55, 'a'), 59}, {std::string(56, 'b'), 59}};
    int n = 0;
    for (const Case& c : cases) {
        link.mDevRxBufSize = c.devRxBufSize;
        rig.Device(0).SetBufferSize(c.devRxBufSize + 5);
        const std::string remote = "/tmp/f" + std::to_string(n++);
        // Counts command-6 requests before the upload, so the difference counts this upload's
        // pieces.
        const int before = rig.Device(0).Requests(6);
        ASSERT_TRUE(link.SendFile(TempFile(c.content).c_str(), remote.c_str())) << remote;
        EXPECT_EQ(rig.Core(0).FileContent(remote), c.content) << remote;
        // Each piece carries devRxBufSize - 4 bytes of file data. With 59 that is 55, so 1000
        // bytes take 19 pieces, 55 bytes one and 56 bytes two. With 200 it is 196, so 1000 bytes
        // take 6.
        const int chunk = c.devRxBufSize - 4;
        EXPECT_EQ(rig.Device(0).Requests(6) - before,
                  (static_cast<int>(c.content.size()) + chunk - 1) / chunk);
    }
}

TEST_F(UartLinkTest, SendFileFailures) {
    sim::SerialDeviceFront& device = rig.AddDevice(kAddress);
    Connect();
    EXPECT_FALSE(link.SendFile(TempFile("").c_str(), "/tmp/empty")) << "an empty file";
    EXPECT_FALSE(link.SendFile(L"/nonexistent/file", "/tmp/none"));
    // An empty or unreadable local file fails before any command-5 request reaches the device.
    EXPECT_EQ(device.Requests(5), 0);

    // A refused piece ends the upload: no further piece, no FileEnd, nothing stored.
    sim::SerialFaults faults;
    faults.refuseCommand = 6;
    faults.refusals = 1;
    device.SetFaults(faults);
    EXPECT_FALSE(link.SendFile(TempFile(std::string(300, 'z')).c_str(), "/tmp/refused"));
    EXPECT_EQ(device.Requests(6), 1);
    EXPECT_EQ(device.Requests(7), 0);
    EXPECT_FALSE(rig.Core(0).HasFile("/tmp/refused"));
}

TEST_F(UartLinkTest, SendReadRequestReturnsThePiece) {
    rig.AddDevice(kAddress);
    rig.Core(0).StoreFile("/data/a", "0123456789");
    Connect();
    // Asks for /data/a from offset 4. The reply begins with a 16-bit length, 6 here, followed by
    // that many bytes.
    const uint8_t* reply = link.SendReadRequest("/data/a", 4);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(GetU16(reply), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 2), 6), "456789");
    EXPECT_EQ(link.SendReadRequest("/data/missing", 0), nullptr);
    // strlen + 8 must stay below the device buffer: 50 characters is the most with 59.
    EXPECT_EQ(link.SendReadRequest(std::string(50, 'p').c_str(), 0), nullptr) << "refused as missing";
    // Three command-8 requests were sent: /data/a, the missing path and the 50-character path.
    EXPECT_EQ(rig.Device(0).Requests(8), 3);
    EXPECT_EQ(link.SendReadRequest(std::string(51, 'p').c_str(), 0), nullptr);
    EXPECT_EQ(rig.Device(0).Requests(8), 3) << "not sent";
}

// Answers sent at once merge on the simulated line. A single answer passes unchanged; two answers,
// even identical ones, give a line of the same length that is not a valid frame.
TEST(SerialLineCollision, AnsweringTogetherGarblesTheAnswer) {
    const auto a = sim::EncodeSerialFrame({3, 4, 1, 9, 3, 1, 0x10, 0x11});
    const auto b = sim::EncodeSerialFrame({3, 4, 1, 9, 3, 1, 0x10, 0x11});
    const auto c = sim::EncodeSerialFrame({3, 4, 1, 9, 3, 1, 0x20, 0x31});
    EXPECT_EQ(sim::CollideAnswers({a}), a);
    for (const auto& line : {sim::CollideAnswers({a, b}), sim::CollideAnswers({a, c})}) {
        EXPECT_EQ(line.size(), a.size());
        EXPECT_FALSE(sim::IsValidSerialFrame(line));
    }
}

TEST_F(UartLinkTest, DeviceFaultsOnTheWire) {
    sim::SerialDeviceFront& device = rig.AddDevice(kAddress);
    Connect();
    const uint8_t probe[] = {kAddress, 0x03, 0x01, 0x00};
    struct Case {
        const char* what;
        sim::SerialFaults faults;
        int expected;
    };
    sim::SerialFaults noisy;
    noisy.noisyReplies = 1;
    sim::SerialFaults bad;
    bad.badChecksumReplies = 1;
    sim::SerialFaults badThenGood = bad;
    badThenGood.resendAfterBadChecksum = true;
    sim::SerialFaults silentOnce;
    silentOnce.silentReplies = 1;
    sim::SerialFaults refuse;
    refuse.refuseCommand = 1;
    refuse.refusals = -1;
    const Case cases[] = {
        {"noise before the answer", noisy, 0},
        {"bad checksum alone", bad, 9},
        {"bad checksum, then the good answer", badThenGood, 0},
        {"silent once", silentOnce, 9},
        {"refusing", refuse, 10},
    };
    // Each fault applies to one Transact and is then cleared. A second Transact without faults
    // must return 0, so the link recovers after every fault.
    for (const Case& c : cases) {
        device.SetFaults(c.faults);
        EXPECT_EQ(link.Transact(probe, 4, c.expected == 9 ? kSilenceMs : kAnswerMs), c.expected) << c.what;
        device.SetFaults({});
        EXPECT_EQ(link.Transact(probe, 4, kAnswerMs), 0) << "after " << c.what;
    }
}

}  // namespace
