/*
 * Tests the UART firmware update API against simulated serial lines. The fixture's SerialRig
 * registers COM5, each test adds simulated devices whose cores start with a 1.0 version record,
 * and the API is pointed at address 250 with shortened timeouts. Cases cover probing on open, how
 * SendCommand accepts text by form and length, reading the version record in pieces, listing and
 * separating devices, and the address protocol traced request by request through ScriptedLine.
 * UartUpdateTest runs whole package updates, with the package written by PackageFile under a
 * private TMPDIR.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/text.h"
#include "src/update/uart_mic_fw_update_api_imp.h"
#include "tests/support/serial_rig.h"
#include "tests/support/zip_writer.h"

namespace {

using testsupport::SerialRig;

constexpr uint8_t kAddress = 250;

// Field order differs from OsRelease in the package builder and SDK_TYPE is added; k is the kernel
// version, "1" by default.
std::string Record(const std::string& version, const std::string& date, const std::string& time,
                   const std::string& k = "1") {
    return "VERSION=" + version + "\nNAME=mic\nBUILD_HOST=host\nBUILD_USER=user\nBUILD_DATE=" + date +
           "\nBUILD_TIME=" + time + "\nBUILD_GIT=abc123\nBUILD_BRANCH=main\nK_VERSION=" + k +
           "\nR_VERSION=1\nB_VERSION=1\nSDK_TYPE=sdk\nOTA_KEY=key\n";
}

// Waits that end when the answer comes are generous, so that a loaded machine does not turn
// a late answer into silence.
constexpr int kAnswerMs = 5000;
// The listing waits as long for an answer as for a silent address to be given up: long
// enough for an answer on a loaded machine, short enough for the silent addresses.
constexpr int kListWaitMs = 250;

// Waits that end with an answer stay long; identify and assign waits must run out at every silent
// address during a listing, so they are short, and the probe and list pauses are minimal.
UartTimeouts ShortTimeouts() {
    UartTimeouts t;
    t.probeMs = kAnswerMs;
    t.identifyMs = kListWaitMs;
    t.assignMs = kListWaitMs;
    t.fileMs = kAnswerMs;
    t.readMs = kAnswerMs;
    t.openWindowMs = 400;
    t.probePauseMs = 1;
    t.listPauseMs = 2;
    return t;
}

class UartApiTest : public testing::Test {
  protected:
    // rig is built before SetUp runs; asserting Ok() here stops the test when the line could not
    // start.
    void SetUp() override {
        ASSERT_TRUE(rig.Ok());
        api.SetPort("COM5");
        api.SetAddress(kAddress);
        api.SetTimeouts(ShortTimeouts());
    }

    // mDevices gives the core index of the device just added, as long as the test adds devices
    // only through this helper.
    sim::SerialDeviceFront& AddDevice(uint8_t address = kAddress, uint8_t seed = 1) {
        sim::SerialDeviceFront& device = rig.AddDevice(address, seed);
        rig.Core(mDevices++).SetVersionRecord(Record("1.0", "2024-01-01", "10:00:00"));
        return device;
    }

    SerialRig rig;
    UartMicFwUpdateApiImp api;
    size_t mDevices = 0;
};

TEST_F(UartApiTest, IdleStepIsSixSeconds) { EXPECT_EQ(api.ProgressIdleStepMs(), 6000); }

// Constructing a second instance must clear the global instance pointer even though it pointed at
// the fixture's api.
TEST_F(UartApiTest, ConstructionClearsTheInstancePointerAndSetAddressKeepsItsRange) {
    UartApiInstance = &api;
    UartMicFwUpdateApiImp other;
    EXPECT_EQ(UartApiInstance, nullptr);
    other.SetAddress(5);
    // 0, 255, -1 and 1000 each leave the address at 5, and 254 is accepted below, so the kept
    // range is 1 to 254.
    for (int ignored : {0, 255, -1, 1000}) other.SetAddress(ignored);
    EXPECT_EQ(other.Link()->address, 5);
    other.SetAddress(254);
    EXPECT_EQ(other.Link()->address, 254);
    // A fresh instance starts with the 59-byte payload size that the probe cases also fall back
    // to.
    EXPECT_EQ(other.Link()->mDevRxBufSize, 59);
    EXPECT_FALSE(other.IsDeviceOccupied());
    EXPECT_EQ(other.AddDeviceId(0x1234, 0x5678), 1);
}

TEST_F(UartApiTest, OpenDeviceProbesWithinItsWindow) {
    sim::SerialDeviceFront& device = AddDevice();
    struct Case {
        uint16_t bufferSize;
        int notReadyProbes;
        bool silent;
        bool opens;
        uint16_t devRxBufSize;
        int probes;  // -1: at least two
    };
    // A device that answers gets a wide window, one that is never ready a short one (its
    // answers still come early in their wait); a silent one gets the real probe wait and
    // window: a first probe ends inside it, even 200 ms late, a second one after it.
    UartTimeouts answered = ShortTimeouts();
    // A device that answers gets 20000 ms, so under load the window cannot close before its
    // answer.
    answered.openWindowMs = 4 * kAnswerMs;
    UartTimeouts notReady = ShortTimeouts();
    notReady.openWindowMs = 600;
    UartTimeouts silent = ShortTimeouts();
    // The silent device gets the default probe wait and window, so the count of two probes
    // reflects the real timing.
    silent.probeMs = UartTimeouts{}.probeMs;
    silent.openWindowMs = UartTimeouts{}.openWindowMs;
    // The payload size is the announced buffer size less 5: 100 gives 95 and 1024 gives 1019, 32
    // is raised to 64 and gives 59, and 0xFFFF is capped at 0xFFF0 = 65520 and gives 65515. A
    // silent device ends at 59 though the case before it left 1019.
    const Case cases[] = {
        {32, 0, false, true, 59, 1},  // raised to 64
        {64, 0, false, true, 59, 1},
        {100, 0, false, true, 95, 1},
        {0xFFFF, 0, false, true, 65515, 1},      // capped at 0xFFF0
        {1024, 3, false, true, 1019, 4},         // probed until ready
        {1024, 100000, false, false, 1019, -1},  // never ready: the size of the last answer stays
        {1024, 0, true, false, 59, 2},           // silent: probed twice before the window closes
    };
    for (const Case& c : cases) {
        device.SetBufferSize(c.bufferSize);
        sim::SerialFaults faults;
        faults.notReadyProbes = c.notReadyProbes;
        faults.silent = c.silent;
        device.SetFaults(faults);
        // Faults and timeouts are set before each open, because every case reuses the same device.
        api.SetTimeouts(c.silent ? silent : (c.notReadyProbes > 100 ? notReady : answered));
        // Requests(1) counts requests with command byte 1, the probes, as the scripted probe
        // answer in a later test shows.
        const int before = device.Requests(1);
        EXPECT_EQ(api.OpenDevice(), c.opens) << c.bufferSize << " " << c.notReadyProbes;
        EXPECT_EQ(api.Link()->mDevRxBufSize, c.devRxBufSize) << c.bufferSize;
        // A probe that went unanswered may reach the device only now.
        testsupport::Eventually([&] { return device.Requests(1) - before >= (c.probes < 0 ? 2 : c.probes); },
                                1000);
        const int probes = device.Requests(1) - before;
        if (c.probes < 0) {
            EXPECT_GE(probes, 2);
        } else {
            EXPECT_EQ(probes, c.probes) << c.bufferSize << " " << c.notReadyProbes;
        }
    }
}

TEST_F(UartApiTest, OpenDeviceWithoutThePortFails) {
    AddDevice();
    api.SetPort("COM9");
    // Stderr is captured so the message naming the missing port can be checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(api.OpenDevice());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can not open COM9.\n"), std::string::npos);
    // Without an open port SendCommand returns 0 and sends nothing.
    EXPECT_EQ(api.SendCommand("start update:", 14, 50), 0);
}

TEST_F(UartApiTest, SendCommandMapsTheTextByItsFormAndLength) {
    sim::SerialDeviceFront& device = AddDevice();
    device.SetBufferSize(32);  // announces less than 64: payloads stay at 59 bytes
    ASSERT_TRUE(api.OpenDevice());
    rig.Core(0).ScriptCommand("runcmd:false", sim::Reply::kRefused);
    // By this count 56 characters raise the payload to 60, one past the 59 allowed, so tooLong is
    // turned down without being sent.
    const std::string fits = "runcmd:" + std::string(55, 'a');     // payload 3 + 55 + 1 = 59
    const std::string tooLong = "runcmd:" + std::string(56, 'b');  // 60
    struct Case {
        std::string text;
        int len;
        int result;
        std::string arrives;  // what the device received, "" when nothing was sent
    };
    // len must cover the text and its terminating NUL exactly ("runcmd:" needs 8, "start update:"
    // 14); an unknown form, an extra character after "stop update:" or a len of 0 send nothing,
    // and a refused command arrives but returns 0.
    const Case cases[] = {
        {fits, static_cast<int>(fits.size()) + 1, 1, fits},
        {tooLong, static_cast<int>(tooLong.size()) + 1, 0, ""},
        {"runcmd:", 8, 1, "runcmd:"},
        {"runcmd:", 7, 0, ""},
        {"runcmd:false", 13, 0, "runcmd:false"},
        {"start update:", 14, 1, "start update:"},
        {"start update:", 13, 0, ""},
        {"stop update:", 13, 1, "stop update:"},
        {"stop update:x", 14, 0, ""},
        {"reboot", 7, 0, ""},
        {"runcmd:ls", 0, 0, ""},
    };
    for (const Case& c : cases) {
        rig.Core(0).ClearEvents();
        EXPECT_EQ(api.SendCommand(c.text.c_str(), c.len, kAnswerMs), c.result) << c.text << " " << c.len;
        const auto commands = rig.Core(0).Commands();
        if (c.arrives.empty()) {
            EXPECT_TRUE(commands.empty()) << c.text << " " << c.len;
        } else {
            EXPECT_EQ(commands, std::vector<std::string>{c.arrives}) << c.text;
        }
    }
    // A null text returns 0.
    EXPECT_EQ(api.SendCommand(nullptr, 10, 100), 0);

    // After a probe that announces a larger buffer, the longer line fits.
    device.SetBufferSize(1024);
    // Opening again probes again and picks up the announced 1024, giving room for the 60-byte
    // payload.
    ASSERT_TRUE(api.OpenDevice());
    rig.Core(0).ClearEvents();
    EXPECT_EQ(api.SendCommand(tooLong.c_str(), static_cast<int>(tooLong.size()) + 1, kAnswerMs), 1);
    EXPECT_EQ(rig.Core(0).Commands(), std::vector<std::string>{tooLong});
}

TEST_F(UartApiTest, APortClosedUnderneathFailsUntilTheNextOpen) {
    AddDevice();
    ASSERT_TRUE(api.OpenDevice());
    // Closing the port through the link stands in for a failed write closing it; every call fails
    // until the next OpenDevice.
    ASSERT_EQ(api.Link()->channel.core->port->Close(), 1);  // as after a failed write
    EXPECT_EQ(api.SendCommand("start update:", 14, kAnswerMs), 0);
    EXPECT_FALSE(api.ReadDeviceVersion());
    ASSERT_TRUE(api.OpenDevice());
    EXPECT_EQ(api.SendCommand("start update:", 14, kAnswerMs), 1);
    EXPECT_TRUE(api.ReadDeviceVersion());
}

TEST_F(UartApiTest, SendCommandRefusedOrSilentIsZero) {
    sim::SerialDeviceFront& device = AddDevice();
    ASSERT_TRUE(api.OpenDevice());
    // With no reply, the 30 ms wait runs out and the command counts as failed.
    rig.Core(0).SetStartUpdateReply(sim::Reply::kNoReply);
    EXPECT_EQ(api.SendCommand("start update:", 14, 30), 0);
    sim::SerialFaults refuse;
    // Command 4 is refused once, so the first "stop update:" fails and the second succeeds.
    refuse.refuseCommand = 4;
    refuse.refusals = 1;
    device.SetFaults(refuse);
    EXPECT_EQ(api.SendCommand("stop update:", 13, kAnswerMs), 0);
    EXPECT_EQ(api.SendCommand("stop update:", 13, kAnswerMs), 1);
}

TEST_F(UartApiTest, ReadDeviceVersionReadsTheRecordInPieces) {
    sim::SerialDeviceFront& device = AddDevice();
    // The device hands out at most 40 bytes per read request.
    device.SetReadPiece(40);
    ASSERT_TRUE(api.OpenDevice());
    ASSERT_TRUE(api.ReadDeviceVersion());
    EXPECT_STREQ(api.GetFullVersion(), L"mic_sdk_2024-01-01_10:00:00_1.0");
    EXPECT_STREQ(api.GetDeviceInfo("OTA_KEY="), L"key");
    const int size = static_cast<int>(Record("1.0", "2024-01-01", "10:00:00").size());
    // (size + 39) / 40 rounds up, so a 200-byte record would take 5 pieces plus the empty read
    // that ends it, 6 requests.
    EXPECT_EQ(device.Requests(8), (size + 39) / 40 + 1) << "pieces, then the empty one";

    // A record lacking the build fields makes the read fail and clears the full version.
    rig.Core(0).SetVersionRecord("VERSION=2.0\nNAME=mic\n");
    EXPECT_FALSE(api.ReadDeviceVersion());
    EXPECT_STREQ(api.GetFullVersion(), L"");
    EXPECT_EQ(api.ReadDeviceOsRelease(), kResultBadDeviceVersion);
}

TEST_F(UartApiTest, VersionRecordLongerThanTheBufferKeepsThePiecesThatFit) {
    sim::SerialDeviceFront& device = AddDevice();
    std::string text = Record("1.0", "2024-01-01", "10:00:00");
    while (text.size() < 4200) text += "# padding line of the record\n";
    text += "NAME=late\n";
    rig.Core(0).SetVersionRecord(text);
    device.SetReadPiece(1000);
    ASSERT_TRUE(api.OpenDevice());
    ASSERT_TRUE(api.ReadDeviceVersion());
    // The name comes from the first NAME line; the late one was never kept.
    EXPECT_STREQ(api.GetDeviceName(), L"mic");
    // Pieces at 0, 1000, 2000 and 3000 are kept; the one at 4000 would reach 4096 and is dropped.
    EXPECT_EQ(device.Requests(8), 5);
}

// Answers whose data is shorter than the request's reply data are not read past their end.
TEST_F(UartApiTest, ShortAnswersAreNotReadPastTheirEnd) {
    std::mutex recordMutex;
    std::string record = Record("1.0", "2024-01-01", "10:00:00");
    // The reply header mirrors ScriptedLine's: address, 0x04, 1 and the command byte;
    // ScriptedLine's refusal sets that 1 to 0.
    auto front = std::make_unique<testsupport::ScriptedFront>(kAddress, [&](const std::vector<uint8_t>& r) {
        std::lock_guard lock(recordMutex);
        std::vector<uint8_t> reply = {r[0], 0x04, 1, r[2]};
        if (r[2] == 1) {
            reply.push_back(1);  // ready, but no buffer size follows
        } else if (r[2] == 8) {
            // Read requests carry the piece offset in the four bytes after the command byte.
            const uint32_t offset = GetU32(r.data() + 3);
            if (offset == 0) {
                // The whole record in one piece, which leaves it in the receive buffer.
                reply.push_back(static_cast<uint8_t>(record.size()));
                reply.push_back(static_cast<uint8_t>(record.size() >> 8));
                reply.insert(reply.end(), record.begin(), record.end());
            } else {
                reply.push_back(200);  // claims 200 bytes, carries 3
                reply.push_back(0);
                reply.insert(reply.end(), {'A', 'B', '\n'});
            }
        }
        return reply;
    });
    rig.AddFront(std::move(front));
    // Without a buffer size after the ready byte the probe fails and the size stays at the default
    // 59.
    EXPECT_FALSE(api.OpenDevice()) << "a probe answer without its buffer size is no answer";
    EXPECT_EQ(api.Link()->mDevRxBufSize, 59);
    // The second piece claims more than it carries: reading stops there, so the record is
    // read once and not followed by 200 stale bytes of the first answer.
    ASSERT_TRUE(api.ReadDeviceVersion());
    {
        // The lock is needed because the line's thread reads record inside the answer.
        std::lock_guard lock(recordMutex);
        // A new record makes a second read distinguishable from stale bytes of the first.
        record = "VERSION=9.9\n";
    }
    ASSERT_EQ(api.ReadDeviceOsRelease(), kResultBadDeviceVersion);
    EXPECT_STREQ(api.GetDeviceInfo("VERSION="), L"9.9");
    EXPECT_STREQ(api.GetDeviceName(), L"") << "no NAME from the stale bytes of the first answer";
    std::lock_guard lock(recordMutex);  // the line's thread is done with the record
}

TEST_F(UartApiTest, ListDevicesWithoutAPortIsNull) {
    api.SetPort("COM9");
    testing::internal::CaptureStderr();
    // Without a port the listing returns null; the captured stderr is discarded.
    EXPECT_EQ(api.ListDevices(), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST_F(UartApiTest, ListDevicesOnAnEmptyLine) {
    // Nothing answers here, so every wait is one that must run out: keep them short.
    UartTimeouts timeouts = ShortTimeouts();
    // Nothing answers on this line, so every identify and assign wait runs out in full; 60 ms
    // keeps the test short.
    timeouts.identifyMs = 60;
    timeouts.assignMs = 60;
    api.SetTimeouts(timeouts);
    const UartDeviceListEntry* list = api.ListDevices();
    ASSERT_NE(list, nullptr);
    // Every entry of the table is empty when no device answered.
    for (int i = 0; i < kUartDeviceListSize; ++i) EXPECT_EQ(list[i].address, 0) << i;
    EXPECT_EQ(api.GetDeviceCount(), 0);
    EXPECT_EQ(api.Link()->address, 0) << "left at the last address used";
}

TEST_F(UartApiTest, ListDevicesFindsOneDevice) {
    // Seed 0x40 gives id bytes 0x40 to 0x4F.
    sim::SerialDeviceFront& device = AddDevice(3, 0x40);
    device.SetStatus(7);
    const UartDeviceListEntry* list = api.ListDevices();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(api.GetDeviceCount(), 1);
    EXPECT_EQ(list[0].address, device.Address());
    EXPECT_EQ(list[0].status, 7);
    // The whole 16-byte id is copied into the table entry.
    EXPECT_EQ(0, std::memcmp(list[0].id, device.DeviceId().data(), 16));
    EXPECT_EQ(list[1].address, 0);
}

// Each line of devices is a test of its own: a listing waits out every silent address.
struct SharedAddressCase {
    const char* what;
    std::vector<uint8_t> addresses;
};

// Lets gtest print a case by its description instead of its raw bytes.
void PrintTo(const SharedAddressCase& c, std::ostream* os) { *os << c.what; }

class UartListSharedAddress : public testing::TestWithParam<SharedAddressCase> {};

TEST_P(UartListSharedAddress, ListDevicesSeparatesDevicesThatShareAnAddress) {
    const SharedAddressCase& c = GetParam();
    // This test has its own rig on COM6 and its own lister.
    SerialRig line("COM6");
    ASSERT_TRUE(line.Ok());
    UartMicFwUpdateApiImp lister;
    lister.SetPort("COM6");
    lister.SetTimeouts(ShortTimeouts());
    std::set<std::vector<uint8_t>> ids;
    for (size_t i = 0; i < c.addresses.size(); ++i) {
        const sim::SerialDeviceFront& d =
            line.AddDevice(c.addresses[i], static_cast<uint8_t>(0x10 * (i + 1)));
        ids.insert(std::vector<uint8_t>(d.DeviceId().begin(), d.DeviceId().end()));
    }
    const UartDeviceListEntry* list = lister.ListDevices();
    ASSERT_NE(list, nullptr) << c.what;
    ASSERT_EQ(lister.GetDeviceCount(), static_cast<int>(c.addresses.size())) << c.what;
    std::set<std::vector<uint8_t>> listed;
    std::set<uint8_t> addresses;
    for (int i = 0; i < lister.GetDeviceCount(); ++i) {
        listed.insert(std::vector<uint8_t>(list[i].id, list[i].id + 16));
        addresses.insert(list[i].address);
        // Assigned addresses stay within 1 to 10, the range a listing pass scans.
        EXPECT_GE(list[i].address, 1) << c.what;
        EXPECT_LE(list[i].address, 10) << c.what;
    }
    EXPECT_EQ(listed, ids) << c.what;
    EXPECT_EQ(addresses.size(), c.addresses.size()) << c.what << ": addresses are distinct now";
    for (size_t i = 0; i < c.addresses.size(); ++i) {
        // Each device's address after the listing is one the table lists, so the moves happened on
        // the devices too.
        EXPECT_EQ(addresses.count(line.Device(i).Address()), 1u) << c.what;
    }
}

// Each line of devices runs as a separate instance.
INSTANTIATE_TEST_SUITE_P(Lines, UartListSharedAddress,
                         testing::Values(SharedAddressCase{"two on one address, one on another", {2, 2, 5}},
                                         SharedAddressCase{"one without an address, one on 4", {0, 4}}));

// Plays the whole line for the listing: what is heard at each address, given how many
// address assignments went out so far, and a log of every request.
enum class Heard { kValid, kShort, kOtherAddress, kRefused, kGarbled, kSilent };

// A single front that answers for every address as mScript decides, counts assignments and logs
// each request, so a test can check the exact sequence the listing sent.
class ScriptedLine : public sim::SerialDeviceFront {
  public:
    using Script = std::function<Heard(uint8_t address, int assignments)>;
    explicit ScriptedLine(Script script)
        : sim::SerialDeviceFront(nullptr, 0, testsupport::MakeId(0)), mScript(std::move(script)) {}

    std::optional<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& request) override {
        // Handle runs on the line's thread while the test reads Log, so both take the mutex.
        std::lock_guard lock(mMutex);
        mLog.push_back(request);
        const uint8_t a = request[0];
        // Assignments always get a bare acknowledgement and raise the count, so the script's later
        // answers can depend on how many went out.
        if (request[2] == kUartAssignAddress) {
            ++mAssignments;
            return sim::EncodeSerialFrame({a, 0x04, 1, request[2]});
        }
        const Heard heard = mScript(a, mAssignments);
        // A valid answer at a carries a as address, a + 100 as status and id bytes a * 16 + i;
        // address 3 gives status 103 and id 0x30 to 0x3F.
        std::vector<uint8_t> reply = {a, 0x04, 1, request[2], a, static_cast<uint8_t>(a + 100)};
        for (uint8_t i = 0; i < 16; ++i) reply.push_back(static_cast<uint8_t>(a * 16 + i));
        switch (heard) {
            case Heard::kValid:
                return sim::EncodeSerialFrame(reply);
            case Heard::kShort:
                // Seven bytes: the four header bytes, address, status and one byte of the id.
                reply.resize(7);  // address, status and one byte of the id
                return sim::EncodeSerialFrame(reply);
            case Heard::kOtherAddress:
                // The answer names a + 1, so it cannot belong to the address asked.
                reply[4] = static_cast<uint8_t>(a + 1);
                return sim::EncodeSerialFrame(reply);
            case Heard::kRefused:
                // A zero in byte 2 marks the answer as refused.
                reply[2] = 0;
                return sim::EncodeSerialFrame(reply);
            case Heard::kGarbled: {
                std::vector<uint8_t> bytes = sim::EncodeSerialFrame(reply);
                // One byte inside the encoded frame is changed, so bytes arrive but not as a valid
                // frame.
                bytes[10] ^= 0x24;
                return bytes;
            }
            case Heard::kSilent:
                break;
        }
        return std::nullopt;
    }

    std::vector<std::vector<uint8_t>> Log() {
        std::lock_guard lock(mMutex);
        return mLog;
    }

  private:
    std::mutex mMutex;
    Script mScript;
    int mAssignments = 0;
    std::vector<std::vector<uint8_t>> mLog;
};

// The identify request the listing is expected to send for address a.
std::vector<uint8_t> IdentifyAt(uint8_t a) { return {a, 0x03, 0x09, 0x00}; }
// Thirteen bytes: the addresses in use from byte 3 on, zero-padded, so at most 10 fit.
std::vector<uint8_t> AssignAt(uint8_t a, const std::vector<uint8_t>& inUse) {
    std::vector<uint8_t> request(13, 0);
    request[0] = a;
    request[1] = 0x03;
    request[2] = 0x0A;
    for (size_t i = 0; i < inUse.size(); ++i) request[3 + i] = inUse[i];
    return request;
}
// One pass over addresses 1 to 10, then what follows it.
void Pass(std::vector<std::vector<uint8_t>>* log, std::initializer_list<std::vector<uint8_t>> then) {
    // Each pass identifies addresses 1 to 10 in ascending order.
    for (uint8_t a = 1; a <= 10; ++a) log->push_back(IdentifyAt(a));
    log->insert(log->end(), then);
}

struct ProtocolCase {
    const char* what;
    ScriptedLine::Script script;
    std::vector<std::vector<uint8_t>> requests;
    std::vector<uint8_t> listed;  // addresses of the table, in order
    uint8_t linkAddress;
    uint8_t shortAt = 0;  // the address whose answer carried only part of the id
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.what; }

// Per the expected logs, a pass with a collision is followed by one assignment at the first
// colliding address and another pass; a pass without one asks address 0, and anything heard there
// is told every address in use. Silence at 0 ends the listing.
std::vector<ProtocolCase> ProtocolCases() {
    const std::vector<uint8_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<ProtocolCase> cases;
    {
        // The first address with bytes but no valid answer is told the addresses in use:
        // the valid ones and the later colliding ones.
        ProtocolCase c{"collisions at 5 and 8, settled by one assignment",
                       [](uint8_t a, int assigned) {
                           if (a == 0) return Heard::kSilent;
                           // After the single assignment all ten answer, so the second pass finds
                           // no collision and only address 0 is asked after it.
                           return assigned == 0 && (a == 5 || a == 8) ? Heard::kGarbled : Heard::kValid;
                       },
                       {},
                       all,
                       0};
        // The list leaves out 5 itself but names the later collision at 8.
        Pass(&c.requests, {AssignAt(5, {1, 2, 3, 4, 6, 7, 8, 9, 10})});
        Pass(&c.requests, {IdentifyAt(0)});
        cases.push_back(std::move(c));
    }
    {
        ProtocolCase c{"garbled bytes at address 0 get the list",
                       [](uint8_t a, int assigned) {
                           if (a == 0) return assigned == 0 ? Heard::kGarbled : Heard::kSilent;
                           // Address 10 is silent until the device answering at 0 was moved,
                           // presumably to 10, the one address left free.
                           if (a == 10) return assigned == 0 ? Heard::kSilent : Heard::kValid;
                           return Heard::kValid;
                       },
                       {},
                       all,
                       0};
        Pass(&c.requests, {IdentifyAt(0), AssignAt(0, {1, 2, 3, 4, 5, 6, 7, 8, 9})});
        Pass(&c.requests, {IdentifyAt(0)});
        cases.push_back(std::move(c));
    }
    {
        ProtocolCase c{"a valid answer at address 0 gets the list too",
                       [](uint8_t a, int assigned) {
                           if (a == 0) return assigned == 0 ? Heard::kValid : Heard::kSilent;
                           return Heard::kValid;
                       },
                       {},
                       all,
                       0};
        // Even a valid answer at 0 gets an assignment, here with all ten addresses in use.
        Pass(&c.requests, {IdentifyAt(0), AssignAt(0, all)});
        Pass(&c.requests, {IdentifyAt(0)});
        cases.push_back(std::move(c));
    }
    {
        // Its address is all that makes an answer valid; the listing keeps what it carried.
        ProtocolCase c{
            "a short answer is a device, not a collision",
            [](uint8_t a, int) { return a == 0 ? Heard::kSilent : (a == 2 ? Heard::kShort : Heard::kValid); },
            {},
            all,
            0,
            2};
        Pass(&c.requests, {IdentifyAt(0)});
        cases.push_back(std::move(c));
    }
    {
        ProtocolCase c{"an answer naming another address is a collision",
                       [](uint8_t a, int assigned) {
                           if (a == 0) return Heard::kSilent;
                           return assigned == 0 && a == 4 ? Heard::kOtherAddress : Heard::kValid;
                       },
                       {},
                       all,
                       0};
        Pass(&c.requests, {AssignAt(4, {1, 2, 3, 5, 6, 7, 8, 9, 10})});
        Pass(&c.requests, {IdentifyAt(0)});
        cases.push_back(std::move(c));
    }
    {
        // Address 3 always garbles and 6 always refuses; after ten passes the listing stops
        // without either address and leaves the link at 10.
        ProtocolCase c{"collisions that never settle: ten passes, the last one listed",
                       [](uint8_t a, int) {
                           if (a == 3) return Heard::kGarbled;
                           if (a == 6) return Heard::kRefused;
                           return Heard::kValid;
                       },
                       {},
                       {1, 2, 4, 5, 7, 8, 9, 10},
                       10};
        // The refused address 6 is in the list of addresses in use, like a later collision.
        for (int pass = 0; pass < 10; ++pass) Pass(&c.requests, {AssignAt(3, {1, 2, 4, 5, 6, 7, 8, 9, 10})});
        cases.push_back(std::move(c));
    }
    return cases;
}

// Each script is a test of its own: a listing waits out every silent address.
class UartListDevices : public testing::TestWithParam<ProtocolCase> {};

TEST_P(UartListDevices, AddressProtocolOnTheWire) {
    const ProtocolCase& c = GetParam();
    SerialRig rig("COM6");
    ASSERT_TRUE(rig.Ok());
    // The scripted line takes every request, whatever its address.
    auto line = std::make_unique<ScriptedLine>(c.script);
    ScriptedLine* seen = line.get();
    rig.AddFront(std::move(line));
    UartMicFwUpdateApiImp lister;
    lister.SetPort("COM6");
    lister.SetTimeouts(ShortTimeouts());
    const UartDeviceListEntry* list = lister.ListDevices();
    ASSERT_NE(list, nullptr) << c.what;
    // The last request went unanswered and may reach the line only now.
    testsupport::Eventually([&] { return seen->Log().size() >= c.requests.size(); }, 1000);
    EXPECT_EQ(seen->Log(), c.requests) << c.what;
    ASSERT_EQ(lister.GetDeviceCount(), static_cast<int>(c.listed.size())) << c.what;
    for (int i = 0; i < kUartDeviceListSize; ++i) {
        // Entries past the count must be empty.
        const uint8_t a = i < lister.GetDeviceCount() ? c.listed[static_cast<size_t>(i)] : 0;
        EXPECT_EQ(list[i].address, a) << c.what << " entry " << i;
        if (a == 0) continue;
        // Status and id come from the answer as heard: a + 100 and a * 16.
        EXPECT_EQ(list[i].status, a + 100) << c.what;
        EXPECT_EQ(list[i].id[0], a * 16) << c.what;
        // A short answer carried one byte of its id: the rest is not made up.
        EXPECT_EQ(list[i].id[15], a == c.shortAt ? 0 : a * 16 + 15) << c.what;
    }
    // Where the link was left: 0 after a final ask at 0, 10 in the never-settling case.
    EXPECT_EQ(lister.Link()->address, c.linkAddress) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Scripts, UartListDevices, testing::ValuesIn(ProtocolCases()));

// A package as the update expects it, written to a file.
class PackageFile {
  public:
    // The package always goes to update.zip inside the given directory.
    explicit PackageFile(const std::filesystem::path& dir) : mPath(dir / "update.zip") {}
    const std::filesystem::path& Path() const { return mPath; }

    bool Write(const std::vector<std::pair<std::string, std::string>>& files, const std::string& script,
               const std::string& osRelease) {
        // The same password source the updater reads; when none is configured the members go
        // unencrypted.
        const std::string password = platform::GetOtaPassword().value_or("");
        testsupport::ZipWriter zip;
        auto add = [&](testsupport::ZipMember m) {
            m.password = password;
            zip.Add(std::move(m));
        };
        // DOS host members: 0x30 is the directory bit 0x10 with the archive bit 0x20.
        add(testsupport::DosDir("fs/", 0x30));
        add(testsupport::DosDir("fs/etc/", 0x30));
        add(testsupport::DosFile("fs/etc/os-release", osRelease, 0x20));
        std::string checksum;
        for (const auto& [name, data] : files) {
            add(testsupport::DosFile(name, data, 0x20));
            // md5sum style, hash then two spaces then name, for the payload files only; the
            // scripts and the list stay out of it.
            checksum += sim::Md5Hex(data) + "  " + name + "\n";
        }
        // Checksum and script are written last; unlike Package, this writer keeps insertion order.
        add(testsupport::DosFile("vorn/mic_array/updater/checksum", checksum, 0x20));
        add(testsupport::DosFile("vorn/mic_array/updater/script", script, 0x20));
        return zip.WriteTo(mPath.string());
    }

  private:
    std::filesystem::path mPath;
};

class UartUpdateTest : public UartApiTest {
  protected:
    void SetUp() override {
        UartApiTest::SetUp();
        // The process id keeps concurrent test processes from sharing a directory.
        dir = std::filesystem::temp_directory_path() / ("uart_update_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "tmp");
        // The work directory lies under the temporary directory: keep it this test's own.
        if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // A tmpfile keeps the progress output so the test can rewind and read it later.
        progress = std::tmpfile();
        api.SetProgressOutput(progress);
    }
    void TearDown() override {
        // TMPDIR is restored before the directory it pointed into is removed.
        if (oldTmp) {
            ::setenv("TMPDIR", oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::fclose(progress);
        // Removes the package, the work directory and all that the update left.
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::optional<std::string> oldTmp;
    FILE* progress = nullptr;
};

TEST_F(UartUpdateTest, WholeUpdateOverTheSerialLine) {
    AddDevice();
    sim::DeviceCore& core = rig.Core(0);
    // The device needs its helper scripts and the block device path for the update steps the
    // script uses.
    core.InstallHelperScripts();
    core.AddDevicePath("/dev/mtdblock4");

    std::string app(5000, '\0');
    // i * 13 + 1 gives bytes that vary from one position to the next, so a misplaced or repeated
    // chunk would change the content.
    for (size_t i = 0; i < app.size(); ++i) app[i] = static_cast<char>(i * 13 + 1);
    const std::string lib = "library bytes\n";
    const std::string kernel(3000, 'K');
    const std::string newRecord = Record("1.1", "2024-06-01", "08:00:00", "2");
    // Steps are separated by newlines and fields by ":::"; the assertions after Update check the
    // effect of each step.
    const std::string script =
        "p:10\n"
        "f:vorn/mic_array/app.bin:::/usr/bin/app.bin\n"
        "c:sync\n"
        "cf:vorn/mic_array/lib.so:::/usr/lib/lib.so:::" +
        sim::Md5Hex(lib) +
        ":::755\n"
        "uk:vorn/mic_array/kernel.img:::/dev/mtdblock4\n"
        "f:fs/etc/os-release:::/etc/os-release\n"
        "p:100\n"
        "c:reboot\n";
    PackageFile package(dir);
    // The new record is both a payload file and the package's os-release, so the version
    // comparisons and the device's record read the same text.
    ASSERT_TRUE(package.Write({{"vorn/mic_array/app.bin", app},
                               {"vorn/mic_array/lib.so", lib},
                               {"vorn/mic_array/kernel.img", kernel},
                               {"fs/etc/os-release", newRecord}},
                              script, newRecord));

    ASSERT_TRUE(api.OpenDevice());
    ASSERT_TRUE(api.ReadDeviceVersion());
    // LoadPackage returns 0 when the package loaded.
    ASSERT_EQ(api.LoadPackage(platform::NarrowToWide(package.Path().string()).c_str()), 0);
    ASSERT_TRUE(api.IsDeviceMatched());
    // Version 1.1 dated 2024-06-01 is newer than the device's 1.0.
    ASSERT_TRUE(api.IsPackageNewer());
    EXPECT_EQ(api.Update(), 0);

    EXPECT_EQ(core.FileContent("/usr/bin/app.bin"), app);
    EXPECT_EQ(core.FileContent("/usr/lib/lib.so"), lib);
    EXPECT_EQ(core.FileMode("/usr/lib/lib.so"), "755");
    EXPECT_EQ(core.FileContent("/dev/mtdblock4"), kernel);
    EXPECT_EQ(core.VersionRecord(), newRecord);
    // Update mode is entered and left exactly once.
    EXPECT_EQ(core.StartCount(), 1);
    EXPECT_EQ(core.StopCount(), 1);
    EXPECT_FALSE(core.InUpdateMode());
    EXPECT_EQ(core.RebootCount(), 1);
    // The reboot step must set the reboot flag the API reports.
    EXPECT_EQ(api.GetRebootFlag(), 1);
    EXPECT_STREQ(api.GetFullVersion(), L"mic_sdk_2024-06-01_08:00:00_1.1") << "re-read after the update";

    std::rewind(progress);
    std::string lines;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, progress) != nullptr) lines += buffer;
    // The final "p:100" step must reach the progress output as a line of its own.
    EXPECT_NE(lines.find("Progress=100%\n"), std::string::npos) << lines;
}

TEST_F(UartUpdateTest, UploadRefusedByTheDeviceFailsTheUpdate) {
    sim::SerialDeviceFront& device = AddDevice();
    rig.Core(0).InstallHelperScripts();
    const std::string record = Record("1.1", "2024-06-01", "08:00:00");
    PackageFile package(dir);
    ASSERT_TRUE(package.Write({{"vorn/mic_array/app.bin", std::string(3000, 'a')}},
                              "f:vorn/mic_array/app.bin:::/usr/bin/app.bin\n", record));
    ASSERT_TRUE(api.OpenDevice());
    ASSERT_EQ(api.LoadPackage(platform::NarrowToWide(package.Path().string()).c_str()), 0);
    sim::SerialFaults faults;
    // -1 refuses the command on every attempt, where a count of 1 refused it once.
    faults.refuseCommand = 7;  // FileEnd
    faults.refusals = -1;
    device.SetFaults(faults);
    EXPECT_EQ(api.Update(), kResultSendFileFailed);
    // The refused upload must not leave the file on the device.
    EXPECT_FALSE(rig.Core(0).HasFile("/usr/bin/app.bin"));
    EXPECT_EQ(rig.Core(0).StopCount(), 1) << "update mode is left once";
}

}  // namespace
