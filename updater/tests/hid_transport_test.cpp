// The HID link and its requests against the simulated microphone array.

// Known values below hold for the development identities and challenge constants; a build
// that sets its own (CMake cache variables) skips them.
#if defined(PONDREL_HID_VENDOR_IDS) || defined(PONDREL_HID_PRODUCT_IDS)
#define BUILD_SETS_HID_IDENTITIES 1
#endif
#if defined(PONDREL_HID_AUTH_ADDEND) || defined(PONDREL_HID_AUTH_SHIFT_MASK) || \
    defined(PONDREL_HID_AUTH_MASK_A) || defined(PONDREL_HID_AUTH_MASK_B)
#define BUILD_SETS_HID_AUTH_CONSTANTS 1
#endif

#include "src/hid/hid_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>

#include "platform/device_identity.h"
#include "platform/hid.h"
#include "platform/text.h"
#include "src/hid/hid_requests.h"
#include "tests/support/hid_world.h"

namespace {

using testsupport::HidWorld;
using testsupport::Timeouts;

// i*7 alone repeats every 256 bytes; adding i/251 shifts the values every 251 bytes, so the same
// offsets in different reports differ. Example: byte 251 is (1757 + 1) mod 256 = 222.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

// Sums into 64 bits, so even the 2097120-byte case cannot wrap.
uint64_t Sum(const std::vector<uint8_t>& v) { return std::accumulate(v.begin(), v.end(), uint64_t{0}); }

class HidLinkTest : public ::testing::Test {
  protected:
    HidWorld world;
};

// A payload length and the number of reports it must take.
struct SizeCase {
    uint32_t length;
    uint32_t reports;
};

// Lets gtest name each parameter by its length in test names and failure output.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class HidMessageSizeTest : public HidLinkTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HidMessageSizeTest, PayloadIsSplitOverReportsAndArrivesWhole) {
    auto dev = world.AddMicArray();
    const SizeCase c = GetParam();
    auto payload = Pattern(c.length);
    ASSERT_EQ(HidSendMessage(payload.data(), static_cast<int>(c.length), kHidMessageCommand, 3000),
              kHidSendOk);
    auto msgs = dev->messages();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = msgs[0];
    EXPECT_EQ(m.reportCount, c.reports);
    EXPECT_EQ(m.reportsReceived, c.reports);
    // The first report carries 2008 payload bytes and each later one 2046, which this formula
    // encodes. Examples: 4054 gives (4054 + 4 + 2085) / 2048 = 2, and 4055 gives (4055 + 6 + 2085)
    // / 2048 = 3.
    EXPECT_EQ((c.length + 2 * c.reports + 2085) / 2048, c.reports);
    EXPECT_EQ(m.length, c.length);
    EXPECT_EQ(m.type, kHidMessageCommand);
    EXPECT_EQ(m.payloadSum, Sum(payload));
    EXPECT_EQ(0, std::memcmp(m.head.data(), payload.data(), m.head.size()));
    // Every byte behind the payload in the last report must be zero.
    for (uint8_t b : m.lastReportTail) ASSERT_EQ(b, 0) << "fill behind the payload must be zero";
    EXPECT_EQ(dev->stats().strayReports, 0);
    EXPECT_EQ(dev->stats().badPolls, 0);
}

// Each pair is a length that exactly fills a report count, then one byte more: 2008 fills one
// report, and 4054 = 2008 + 2046 fills two. 2097120 needs 1026 reports, since 2008 + 2046 × 1024 =
// 2097112 falls just short.
INSTANTIATE_TEST_SUITE_P(Sizes, HidMessageSizeTest,
                         ::testing::Values(SizeCase{1, 1}, SizeCase{2008, 1}, SizeCase{2009, 2},
                                           SizeCase{4054, 2}, SizeCase{4055, 3}, SizeCase{2097120, 1026}));

TEST_F(HidLinkTest, RejectedPayloadsSendNothing) {
    auto dev = world.AddMicArray();
    // One byte above kHidMaxPayload is too long. A zero or negative length, or a null buffer,
    // counts as no payload. None of these cases reaches the device.
    std::vector<uint8_t> big(kHidMaxPayload + 1);
    EXPECT_EQ(HidSendMessage(big.data(), static_cast<int>(big.size()), kHidMessageCommand, 3000),
              kHidSendTooLong);
    EXPECT_EQ(HidSendMessage(big.data(), 0, kHidMessageCommand, 3000), kHidSendNoPayload);
    EXPECT_EQ(HidSendMessage(nullptr, 5, kHidMessageQuery, 3000), kHidSendNoPayload);
    EXPECT_EQ(HidSendMessage(big.data(), -4, kHidMessageCommand, 3000), kHidSendNoPayload);
    EXPECT_TRUE(dev->messages().empty());
}

TEST_F(HidLinkTest, HeaderTimeoutField) {
    auto dev = world.AddMicArray();
    // Arguments 501 and 9999 are carried as given, while 0, 500 and 10000 are replaced by 3000.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {500, 3000}, {501, 501}, {9999, 9999}, {10000, 3000}, {0, 3000}};
    uint8_t b = 'x';
    for (auto [arg, field] : cases) {
        ASSERT_EQ(HidSendMessage(&b, 1, kHidMessageCommand, arg), kHidSendOk);
        EXPECT_EQ(dev->messages().back().timeoutField, field) << "argument " << arg;
    }
}

TEST_F(HidLinkTest, ResetRestartsTheSequence) {
    auto dev = world.AddMicArray();
    uint8_t b = 'x';
    // Messages are numbered 1, 2, and so on. A Reset is itself sent as number 1, so the message
    // after it is 2. A Reset given neither data nor length is sent as one zero byte.
    ASSERT_EQ(HidSendMessage(&b, 1, kHidMessageCommand, 3000), kHidSendOk);
    ASSERT_EQ(HidSendMessage(&b, 1, kHidMessageCommand, 3000), kHidSendOk);
    ASSERT_EQ(HidSendMessage(nullptr, 0, kHidMessageReset, 1000), kHidSendOk);
    ASSERT_EQ(HidSendMessage(&b, 1, kHidMessageCommand, 3000), kHidSendOk);
    auto m = dev->messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].sequence, 1u);
    EXPECT_EQ(m[1].sequence, 2u);
    EXPECT_EQ(m[2].type, kHidMessageReset);
    EXPECT_EQ(m[2].sequence, 1u);
    EXPECT_EQ(m[2].length, 1u);
    EXPECT_EQ(m[2].head, std::string(1, '\0'));
    EXPECT_EQ(m[3].sequence, 2u);
    // A Reset given data but no length sends its first byte.
    const char z[] = "Zq";
    ASSERT_EQ(HidSendMessage(z, 0, kHidMessageReset, 1000), kHidSendOk);
    EXPECT_EQ(dev->messages().back().head, "Z");
}

// Discovery: which interface is opened, the count, the seen and occupied marks.
TEST_F(HidLinkTest, InterfaceWithoutMi01IsNeitherSeenNorCounted) {
    // A device held elsewhere but exposing interface 0 rather than 01 is passed over before any
    // open attempt, so it neither counts nor sets the occupied flag.
    sim::SimHidDevice::Config cfg;
    cfg.vid = kBuiltinDeviceIds[1].VID;
    cfg.pid = kBuiltinDeviceIds[1].PID;
    cfg.interfaceNumber = 0;
    auto dev = world.bus().AddDevice(cfg);
    dev->SetHeldElsewhere(true);
    EXPECT_FALSE(HidOpenDevice());
    EXPECT_EQ(HidGetDeviceCount(), 0);
    EXPECT_FALSE(HidGetOccupiedFlag());
}

TEST_F(HidLinkTest, TwoDevicesAreCountedAndTheFirstIsOpened) {
    auto first = world.AddMicArray(1);
    auto second = world.AddMicArray(6);
    // Both devices are counted, but only the first listed is opened, and the poll reaches it
    // alone.
    ASSERT_TRUE(HidOpenDevice());
    EXPECT_EQ(HidGetDeviceCount(), 2);
    EXPECT_EQ(HidGetDevicePath(), first->path());
    EXPECT_EQ(HidGetFoundIdentity().PID, kBuiltinDeviceIds[1].PID);
    ASSERT_TRUE(HidPoll(false));
    EXPECT_EQ(first->stats().polls, 1);
    EXPECT_EQ(second->stats().polls, 0);
}

TEST_F(HidLinkTest, OccupiedDeviceLeavesTheLinkClosed) {
    auto dev = world.AddMicArray();
    // A held device is still counted and sets the occupied and reconnect flags. The detail names
    // the node and the system's text for EBUSY. Once freed, the next open succeeds and clears the
    // flag and the detail.
    dev->SetHeldElsewhere(true);
    EXPECT_FALSE(HidOpenDevice());
    EXPECT_FALSE(HidIsDeviceOpen());
    EXPECT_TRUE(HidGetOccupiedFlag());
    EXPECT_EQ(HidGetDeviceCount(), 1);
    EXPECT_TRUE(HidGetReconnectFlag());
    EXPECT_EQ(HidOccupiedDetail(),
              "Can not open " + platform::WideToNarrow(dev->path()) + ": Device or resource busy.");
    dev->SetHeldElsewhere(false);
    EXPECT_TRUE(HidOpenDevice());
    EXPECT_FALSE(HidGetOccupiedFlag());
    EXPECT_EQ(HidOccupiedDetail(), "");
}

// A supported interface whose node cannot be opened, for the reason given.
class RefusingBackend : public platform::HidBackend {
  public:
    // The one interface has the first built-in identity and mi_01, so discovery accepts it. Open
    // always fails with the errno given here.
    explicit RefusingBackend(int error) : mError(error) {}
    static std::wstring Path() {
        wchar_t path[128];
        // Four hex digits each, so the path check can read the identity from the path.
        std::swprintf(path, 128, L"\\\\?\\hid#vid_%04x&pid_%04x&mi_01#hidraw7#x",
                      device_identity::kVendorIds[0], device_identity::kProductIds[0]);
        return path;
    }
    std::vector<std::wstring> ListInterfaces() override { return {Path()}; }
    bool GetAttributes(const std::wstring&, platform::HidAttributes* out) override {
        *out = {device_identity::kVendorIds[0], device_identity::kProductIds[0], 0};
        return true;
    }
    std::unique_ptr<platform::HidHandle> Open(const std::wstring&) override {
        // Records the error as the platform's last open error before failing; the link builds its
        // occupied detail from that record.
        platform::SetHidOpenError("/dev/hidraw7", mError);
        return nullptr;
    }

  private:
    int mError;
};

TEST(HidOccupiedDetailTest, NamesTheNodeAndTheSystemsReason) {
    struct Case {
        int error;
        const char* detail;
    };
    // Permission errors (EACCES, EPERM) add advice about read and write access; other errors give
    // only the system's message.
    const Case cases[] = {
        {EACCES, "Can not open /dev/hidraw7: Permission denied. The user needs read and write access to it."},
        {EPERM,
         "Can not open /dev/hidraw7: Operation not permitted. The user needs read and write access to it."},
        {ENOENT, "Can not open /dev/hidraw7: No such file or directory."},
        {EBUSY, "Can not open /dev/hidraw7: Device or resource busy."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case starts from a reset link, so a flag left by the previous case cannot stand in
        // for this one.
        HidResetState();
        platform::SetHidBackend(std::make_shared<RefusingBackend>(c.error));
        EXPECT_FALSE(HidOpenDevice());
        EXPECT_TRUE(HidGetOccupiedFlag());
        EXPECT_EQ(HidOccupiedDetail(), c.detail);
    }
    // Restores the default backend so later tests do not see the refusing one.
    platform::SetHidBackend(nullptr);
    HidResetState();
    EXPECT_EQ(HidOccupiedDetail(), "") << "nothing to tell without the occupied flag";
}

TEST_F(HidLinkTest, ExplicitPathIsOpenedWithoutEnumeration) {
    auto first = world.AddMicArray(1);
    auto second = world.AddMicArray(2);
    // With an explicit path the link opens it directly: the count is 1 though two devices exist,
    // and the second device, not the first, gets the poll.
    ASSERT_TRUE(HidSetDevicePath(second->path()));
    HidSetExplicitPath(true);
    ASSERT_TRUE(HidOpenDevice());
    EXPECT_EQ(HidGetDeviceCount(), 1);
    EXPECT_EQ(HidGetFoundIdentity().VID, 0) << "an explicit open leaves the found identity alone";
    ASSERT_TRUE(HidPoll(false));
    EXPECT_EQ(second->stats().polls, 1);
}

TEST_F(HidLinkTest, ExplicitPathThatCannotBeOpenedKeepsTheOccupiedFlag) {
    auto dev = world.AddMicArray();
    dev->SetHeldElsewhere(true);
    EXPECT_FALSE(HidOpenDevice());
    ASSERT_TRUE(HidGetOccupiedFlag());
    // An explicit path that fails to open leaves the occupied flag from the earlier discovery in
    // place, while the count drops to 0.
    ASSERT_TRUE(HidSetDevicePath(L"\\\\?\\hid#vid_0000&pid_0000&mi_01#nothing"));
    HidSetExplicitPath(true);
    EXPECT_FALSE(HidOpenDevice());
    EXPECT_EQ(HidGetDeviceCount(), 0);
    EXPECT_TRUE(HidGetOccupiedFlag());
}

TEST_F(HidLinkTest, AttributesDecideWhenThePathDoesNotName_aSupportedDevice) {
    // A path with no parsable identity still counts when its attributes are supported.
    sim::SimHidDevice::Config cfg;
    cfg.vid = kBuiltinDeviceIds[7].VID;
    cfg.pid = kBuiltinDeviceIds[7].PID;
    cfg.version = 0x0321;
    // This path has no vid_ or pid_ part, so only GetAttributes can identify it. The configured
    // version 0x0321 shows up as the found PVN.
    cfg.path = L"\\\\?\\hid#composite&mi_01#7&abc#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    auto dev = world.bus().AddDevice(cfg);
    // And an unrelated interface whose attributes are not supported is passed over.
    world.bus().AddOtherInterface(L"\\\\?\\hid#vid_046d&pid_c31c&mi_01#kbd", {0x046d, 0xc31c, 1});
    ASSERT_TRUE(HidOpenDevice());
    // A count of 1 shows the keyboard interface was not counted.
    EXPECT_EQ(HidGetDeviceCount(), 1);
    PID_VID_PVN id = HidGetFoundIdentity();
    EXPECT_EQ(id.VID, cfg.vid);
    EXPECT_EQ(id.PID, cfg.pid);
    EXPECT_EQ(id.PVN, 0x0321);
}

TEST(HidSupportedDeviceTest, BuiltinIdentitiesAndTheVendorBlock) {
#ifdef BUILD_SETS_HID_IDENTITIES
    GTEST_SKIP() << "the build sets its own device identities";
#endif
    HidWorld world;
    // The development identities: 0xFFF0 with 5A00 to 5A03, 6101, 6102; 0xFFF1 with 0201, 0200.
    // The block is every 5Axx under 0xFFF0.
    const struct {
        uint16_t vid, pid, version;
        bool supported;
    } cases[] = {
        {0xFFF0, 0x5A00, 0x1234, true}, {0xFFF0, 0x5A01, 0, true},  {0xFFF0, 0x5A02, 0xFFFF, true},
        {0xFFF0, 0x5A03, 1, true},      {0xFFF0, 0x6101, 7, true},  {0xFFF0, 0x6102, 0, true},
        {0xFFF1, 0x0201, 0x0100, true}, {0xFFF1, 0x0200, 0, true},  {0xFFF0, 0x5AFF, 7, true},
        {0xFFF0, 0x5A77, 0, true},      {0xFFF0, 0x5B00, 0, false}, {0xFFF0, 0x59FF, 0, false},
        {0xFFF0, 0x6103, 0, false},     {0xFFF0, 0x0201, 0, false}, {0xFFF1, 0x5A01, 0, false},
        {0xFFF1, 0x5AFF, 0, false},     {0xFFF1, 0x6101, 0, false}, {0xFFF2, 0x5A01, 0, false},
        {0x0000, 0x0000, 0, false},
    };
    // Each identity must match the table; the hex output names a failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(HidIsSupportedDevice(c.vid, c.pid, c.version), c.supported)
            << std::hex << c.vid << ":" << c.pid << " version " << c.version;
    }
}

TEST(HidSupportedDeviceTest, AddedIdentitiesMatchAnyVersion) {
    HidWorld world;
    EXPECT_FALSE(HidIsSupportedDevice(0x1234, 0x0001, 0));
    DeviceIdTable.push_back({0x1234, 0x0001, 0x0200});
    // An added entry with a nonzero version matches only that version. An entry with version 0
    // matches any version.
    EXPECT_TRUE(HidIsSupportedDevice(0x1234, 0x0001, 0x0200));
    EXPECT_FALSE(HidIsSupportedDevice(0x1234, 0x0001, 0x0201));
    DeviceIdTable.push_back({0x1234, 0x0002, 0});
    EXPECT_TRUE(HidIsSupportedDevice(0x1234, 0x0002, 0xBEEF));
    EXPECT_FALSE(HidIsSupportedDevice(0x1234, 0x0003, 0));
}

// The path check reads a product ID only when "&pid_" begins four characters after "hid#vid_".
// An interface whose path names a supported identity is seen even when its attributes are not
// supported: it is not counted, and the link reports it as occupied.
TEST(HidPathCheckTest, ProductIdIsReadOnlyFourCharactersAfterTheVendorId) {
    const struct {
        const wchar_t* path;
        bool seen;
    } cases[] = {
        {L"\\\\?\\hid#vid_1234&pid_5678&mi_01#7&1", true},
        {L"\\\\?\\HID#VID_1234&PID_5678&mi_01#7&1", true},
        {L"\\\\?\\hid#vid_01234&pid_5678&mi_01#7&1", false},  // five characters
        {L"\\\\?\\hid#vid_234&pid_5678&mi_01#7&1", false},    // three characters
        {L"\\\\?\\hid#vid_1234x&pid_5678&mi_01#7&1", false},
        {L"\\\\?\\hid#vid_1234&pid_5679&mi_01#7&1", false},  // another product
        {L"\\\\?\\hid#vid_1234&pid_5678&MI_01#7&1", false},  // "&mi_01" in exact case only
    };
    // Each case uses a fresh world and attributes that match no table entry, so only the path can
    // make the interface seen. The interface is never counted, and the occupied flag shows whether
    // the path check matched.
    for (const auto& c : cases) {
        HidWorld world;
        DeviceIdTable.push_back({0x1234, 0x5678, 0});
        world.bus().AddOtherInterface(c.path, {0x046d, 0xc31c, 1});
        EXPECT_FALSE(HidOpenDevice());
        EXPECT_EQ(HidGetDeviceCount(), 0);
        EXPECT_EQ(HidGetOccupiedFlag(), c.seen) << std::wstring(c.path).c_str();
    }
}

// Host status codes and the results that carry them.
TEST_F(HidLinkTest, NoDeviceGives254) {
    // With no device at all, every operation fails with cannot-open.
    EXPECT_FALSE(HidReadReport(10));
    EXPECT_EQ(HidGetStatus(), kHidStatusCannotOpen);
    EXPECT_FALSE(HidPoll(false));
    EXPECT_EQ(HidGetStatus(), kHidStatusCannotOpen);
    uint8_t b = 1;
    uint32_t r = HidSendMessage(&b, 1, kHidMessageCommand, 3000);
    // A failed send packs three fields: device state in the top 16 bits (0xFFFF when no device
    // answered), the host status in bits 8 to 15, and 0xFF in the low byte.
    EXPECT_EQ(r, 0xFFFFu * 65536u + kHidStatusCannotOpen * 256u + 0xFF);
}

TEST_F(HidLinkTest, DeviceStateZeroOrOneIsNotReady) {
    auto dev = world.AddMicArray();
    uint8_t b = 1;
    // States 0 and 1 stop the send before any report of the message goes out. The link then sends
    // one abort poll and returns state × 65536 + not-ready × 256 + 0xFF. States 2 and above let
    // the message through.
    for (int state : {0, 1, 2, 3, 255}) {
        SCOPED_TRACE("device state " + std::to_string(state));
        dev->ClearLog();
        sim::HidFaults f;
        f.deviceState = state;
        dev->SetFaults(f);
        uint32_t r = HidSendMessage(&b, 1, kHidMessageCommand, 3000);
        if (state >= 2) {
            EXPECT_EQ(r, kHidSendOk);
            EXPECT_EQ(dev->messages().size(), 1u);
            EXPECT_EQ(dev->stats().abortPolls, 0);
        } else {
            EXPECT_EQ(r, static_cast<uint32_t>(state) * 65536u + kHidStatusNotReady * 256u + 0xFF);
            EXPECT_EQ(HidGetStatus(), kHidStatusNotReady);
            EXPECT_EQ(dev->stats().abortPolls, 1);
            EXPECT_TRUE(dev->messages().empty());
        }
    }
}

TEST_F(HidLinkTest, BusyDeviceIsWaitedForThenTimesOutWith251) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    f.busyPolls = 3;
    dev->SetFaults(f);
    uint8_t b = 1;
    EXPECT_EQ(HidSendMessage(&b, 1, kHidMessageCommand, 3000), kHidSendOk)
        << "a few busy polls are waited out";
    // 1 << 30 busy polls outlast any wait, so with short timeouts the send gives up with the
    // timeout status after at least one abort poll.
    f.busyPolls = 1 << 30;
    dev->SetFaults(f);
    world.SetTimeouts(Timeouts::kShort);
    uint32_t r = HidSendMessage(&b, 1, kHidMessageCommand, 3000);
    EXPECT_NE(r, kHidSendOk);
    EXPECT_EQ(r & 0xFF, 0xFFu);
    EXPECT_EQ(HidGetStatus(), kHidStatusTimeout);
    EXPECT_GE(dev->stats().abortPolls, 1);
}

TEST_F(HidLinkTest, WrongAcknowledgementClosesTheLinkWith255) {
    auto dev = world.AddMicArray();
    ASSERT_TRUE(HidOpenDevice());
    sim::HidFaults f;
    f.wrongAcks = 1;
    dev->SetFaults(f);
    // A wrong acknowledgement is an I/O error and closes the link; the next poll reopens it
    // without further help.
    EXPECT_FALSE(HidPoll(false));
    EXPECT_EQ(HidGetStatus(), kHidStatusIoError);
    EXPECT_FALSE(HidIsDeviceOpen());
    EXPECT_TRUE(HidPoll(false)) << "the next operation opens the link again";
}

TEST_F(HidLinkTest, UnacknowledgedMessageGives7WithTheDeviceStatus) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    f.wrongAcks = 1;
    f.wrongAckStatus = 77;
    f.busyPolls = 0;
    dev->SetFaults(f);
    // The readiness poll takes the wrong ack first; the poll fails with 255.
    uint8_t b = 1;
    EXPECT_NE(HidSendMessage(&b, 1, kHidMessageCommand, 3000), kHidSendOk);
    EXPECT_EQ(HidGetStatus(), kHidStatusIoError);
    // A refused message itself: 7 with the device's own status.
    f.wrongAcks = 0;
    f.resetNeeded = 1;
    dev->SetFaults(f);
    // The device refuses the message with its reset-needed status. The send returns
    // kHidSendFailed, the status is the device's own, and the link is closed.
    EXPECT_EQ(HidSendMessage(&b, 1, kHidMessageCommand, 3000), kHidSendFailed);
    EXPECT_EQ(HidGetStatus(), kHidDeviceStatusResetNeeded);
    EXPECT_FALSE(HidIsDeviceOpen());
}

TEST_F(HidLinkTest, SilentDeviceFailsTheAcknowledgement) {
    auto dev = world.AddMicArray();
    ASSERT_TRUE(HidOpenDevice());
    sim::HidFaults f;
    f.silent = true;
    dev->SetFaults(f);
    world.SetTimeouts(Timeouts::kShort);
    // A device that never answers fails the acknowledgement read after the short timeout, and the
    // link is closed.
    EXPECT_FALSE(HidReadAck());
    EXPECT_EQ(HidGetStatus(), kHidStatusIoError);
    EXPECT_FALSE(HidIsDeviceOpen());
}

TEST_F(HidLinkTest, StalledWritesAreNotWaitedForeverAndTheMessageFails) {
    auto dev = world.AddMicArray();
    ASSERT_TRUE(HidOpenDevice());
    sim::HidFaults f;
    f.stallAfterReports = 1 + 5;  // the readiness poll, then five reports of the message
    dev->SetFaults(f);
    world.SetTimeouts(Timeouts::kShort);
    // 20000 bytes need 10 reports (2008 + 2046 × 9 = 20422), so stalling after five leaves the
    // message unfinished.
    std::vector<uint8_t> payload(20000, 3);
    EXPECT_EQ(HidSendMessage(payload.data(), static_cast<int>(payload.size()), kHidMessageCommand, 3000),
              kHidSendFailed);
    EXPECT_EQ(HidGetStatus(), kHidStatusIoError);
}

TEST_F(HidLinkTest, DrainDropsWhatTheDeviceQueuedBeforeTheOpen) {
    std::string text = testsupport::NamedOsRelease();
    auto dev = world.AddMicArray(1, text);
    sim::HidFaults f;
    f.chatterOnOpen = 40;
    dev->SetFaults(f);
    // 40 stale reports are queued when the device opens. The chunk must still match the version
    // text, showing the open drained them.
    const uint8_t* chunk = HidReadInfoChunk(0);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(0, std::memcmp(chunk, text.data(), text.size())) << "a stale answer was taken for the reply";
}

TEST_F(HidLinkTest, OpenWaitsAHundredMillisecondsForLateReports) {
    // Nothing is queued, so the drain is one read of 1 ms and then the read of 100 ms.
    world.AddMicArray();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(HidOpenDevice());
    auto took = std::chrono::steady_clock::now() - start;
    // Only a lower bound is checked, since scheduling can only make the open slower.
    EXPECT_GE(took, std::chrono::milliseconds(100));
}

TEST_F(HidLinkTest, AtMostEightWritesAreInFlight) {
    // Writes that never complete: after each eighth report the sender waits out the write's
    // time-out (3000 ms, a hundredth here) before it issues the next one.
    auto dev = world.AddMicArray();
    ASSERT_TRUE(HidOpenDevice());
    world.SetTimeouts(Timeouts::kShort);
    sim::HidFaults f;
    f.holdWrites = true;
    dev->SetFaults(f);
    // 2008 + 2046 × 16 = 34744 bytes: one first report plus 16 more.
    const uint32_t length = 2008 + 2046 * 16;  // 17 reports
    std::vector<uint8_t> payload(length, 5);
    EXPECT_EQ(HidSendMessage(payload.data(), static_cast<int>(length), kHidMessageCommand, 3000), kHidSendOk);
    auto arrivals = dev->heldWriteArrivals();
    ASSERT_EQ(arrivals.size(), 17u);
    // Only the gaps before reports 9 and 17 (indexes 8 and 16) must show the wait. 29 ms leaves a
    // margin below 30 ms, a hundredth of 3000.
    for (size_t i = 1; i < arrivals.size(); ++i) {
        if (i % 8 != 0) continue;
        EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(29))
            << "report " << i + 1 << " was written before report " << i << "'s write was waited for";
    }
}

// Queries, answers and the reset the device may ask for.
TEST_F(HidLinkTest, InfoChunksHoldTheVersionText) {
    std::string text = testsupport::NamedOsRelease();
    // 1000 extra bytes make the text longer than one chunk, so the read at offset
    // kHidInfoChunkSize has text to compare.
    text += std::string(1000, 'z') + "\n";
    auto dev = world.AddMicArray(1, text);
    const uint8_t* c0 = HidReadInfoChunk(0);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(0, std::memcmp(c0, text.data(), kHidInfoChunkSize));
    const uint8_t* c1 = HidReadInfoChunk(kHidInfoChunkSize);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(0, std::memcmp(c1, text.data() + kHidInfoChunkSize, kHidInfoChunkSize));
}

TEST_F(HidLinkTest, SlowAnswerIsWaitedForWithoutTimingOut) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    f.answerDelayPolls = 25;
    dev->SetFaults(f);
    // An answer delayed by 25 polls still arrives within the normal timeouts.
    EXPECT_NE(HidReadInfoChunk(0), nullptr);
}

TEST_F(HidLinkTest, MissingAnswerTimesOutWith251) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    f.neverAnswer = true;
    dev->SetFaults(f);
    world.SetTimeouts(Timeouts::kShort);
    // When the answer never comes, the query times out, and the link sends exactly one abort poll.
    EXPECT_EQ(HidReadInfoChunk(0), nullptr);
    EXPECT_EQ(HidGetStatus(), kHidStatusTimeout);
    EXPECT_EQ(dev->stats().abortPolls, 1);
}

TEST_F(HidLinkTest, AnswerWithBadReplyStatusGives249) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    // One answer is spoiled, so the first query fails with bad-reply-status and the identical
    // second query succeeds.
    f.badReplyStatus = 1;
    dev->SetFaults(f);
    uint8_t req[16] = {0, 1, 3, kHidQueryReadInfoChunk};
    EXPECT_FALSE(HidQuery(req));
    EXPECT_EQ(HidGetStatus(), kHidStatusBadReplyStatus);
    EXPECT_TRUE(HidQuery(req));
}

TEST_F(HidLinkTest, Status108IsAnsweredWithOneReset) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    f.resetNeeded = 1;
    dev->SetFaults(f);
    // The device refuses the query with reset-needed. The link answers with a single Reset,
    // numbered 1 and carrying one zero byte, and the query itself fails.
    EXPECT_EQ(HidReadInfoChunk(0), nullptr);
    auto m = dev->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_FALSE(m[0].accepted);
    EXPECT_EQ(m[1].type, kHidMessageReset);
    EXPECT_EQ(m[1].sequence, 1u);
    EXPECT_EQ(m[1].length, 1u);
    EXPECT_EQ(m[1].head, std::string(1, '\0'));
    EXPECT_EQ(dev->stats().resets, 1);
    // The link is in step again: the next request carries 2 and succeeds.
    EXPECT_NE(HidReadInfoChunk(0), nullptr);
    EXPECT_EQ(dev->messages().back().sequence, 2u);
}

// A refused query or command is answered with one Reset only when the device said 108.
TEST_F(HidLinkTest, RefusedRequestIsResetOnlyOnStatus108) {
    auto dev = world.AddMicArray();
    const char cmd[] = "runcmd:true";
    const struct {
        const char* what;
        uint32_t type;
        uint8_t status;
        int resets;
    } cases[] = {
        {"query, 108", kHidMessageQuery, 108, 1}, {"query, 77", kHidMessageQuery, 77, 0},
        {"query, 107", kHidMessageQuery, 107, 0}, {"command, 108", kHidMessageCommand, 108, 1},
        {"command, 0", kHidMessageCommand, 0, 0}, {"command, 109", kHidMessageCommand, 109, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev->ClearLog();
        sim::HidFaults f;
        f.refusedMessages = 1;
        f.refusedStatus = c.status;
        f.refusedType = c.type;
        dev->SetFaults(f);
        if (c.type == kHidMessageQuery) {
            EXPECT_EQ(HidReadInfoChunk(0), nullptr);
        } else {
            EXPECT_FALSE(HidSendCommand(cmd, sizeof cmd, 3000));
        }
        auto m = dev->messages();
        ASSERT_FALSE(m.empty());
        size_t refused = 0;
        while (refused < m.size() && m[refused].accepted) ++refused;
        ASSERT_LT(refused, m.size());
        EXPECT_EQ(m[refused].type, c.type);
        ASSERT_EQ(m.size() - refused - 1, static_cast<size_t>(c.resets)) << "messages after the refused one";
        if (c.resets == 1) {
            EXPECT_EQ(m.back().type, kHidMessageReset);
            EXPECT_EQ(m.back().length, 1u);
            EXPECT_EQ(m.back().head, std::string(1, '\0'));
            // The Reset carries a timeout field of 1000.
            EXPECT_EQ(m.back().timeoutField, 1000u);
        }
        EXPECT_EQ(dev->stats().resets, c.resets);
    }
}

TEST_F(HidLinkTest, StrictDeviceResynchronisesAfterAnOutOfStepSequence) {
    sim::SimHidDevice::Config cfg;
    cfg.vid = kBuiltinDeviceIds[1].VID;
    cfg.pid = kBuiltinDeviceIds[1].PID;
    // A strict device refuses any message whose number is out of step with what it expects.
    cfg.strictSequence = true;
    auto dev = world.bus().AddDevice(cfg);
    dev->core().SetVersionRecord(testsupport::NamedOsRelease());
    ASSERT_NE(HidReadInfoChunk(0), nullptr);  // 1
    ASSERT_NE(HidReadInfoChunk(0), nullptr);  // 2
    HidResetState();                          // a new host starts again at 1
    EXPECT_EQ(HidReadInfoChunk(0), nullptr);  // refused with 108, then Reset
    EXPECT_EQ(dev->stats().resets, 1);
    EXPECT_NE(HidReadInfoChunk(0), nullptr);  // 2 again
}

// Commands and the challenge-response before each.
// The answer worked out from the formula: a = r ^ W1, e = (a + addend) ^ W2,
// M(x) = (((x << (x & shift mask)) ^ x) + x) * x; word 1 = M(r) ^ e ^ a ^ B,
// word 2 = M(e) ^ (a + addend) ^ r ^ B, word 3 = a ^ A, all modulo 2^32.
struct ChallengeVector {
    // w1 and w2 are the device's challenge words, r the host's value, and word1 to word3 the
    // expected answer. In row one, a = 0, e = 0x9E3779B9 and word 3 = 0 ^ A = 0x5A5AC3C3.
    uint32_t w1, w2, r;
    uint32_t word1, word2, word3;
};
// For addend 0x9E3779B9, shift mask 0x1F, A 0x5A5AC3C3, B 0x3C96A50F. The second row:
// a = 0x1A2B3C4D ^ 0x12345678 = 0x081F6A35, a + addend = 0xA656E3EE, e = 0x3CEA3D1E;
// word 3 = 0x081F6A35 ^ 0x5A5AC3C3 = 0x5245A9F6.
constexpr ChallengeVector kChallengeVectors[] = {
    {0x00000000, 0x00000000, 0x00000000, 0xA2A1DCB6, 0x861D13D4, 0x5A5AC3C3},
    {0x12345678, 0x9ABCDEF0, 0x1A2B3C4D, 0xE5EFCC76, 0x3235E5A4, 0x5245A9F6},
    {0xFFFFFFFF, 0x80000001, 0x7FFF7FFF, 0x22A3DCB5, 0xDC10CBC9, 0xDA5A43C3},
    {0xDEADBEEF, 0x0BADF00D, 0x00017FFE, 0xEA87AED1, 0x1756A2D9, 0x84F602D2},
};

TEST(HidChallengeTest, KnownAnswers) {
#ifdef BUILD_SETS_HID_AUTH_CONSTANTS
    GTEST_SKIP() << "the build sets its own challenge constants";
#endif
    for (const auto& v : kChallengeVectors) {
        uint32_t answer[3] = {};
        // Fills answer[0] to answer[2] from the two challenge words and r.
        HidChallengeAnswer(v.w1, v.w2, v.r, answer);
        EXPECT_EQ(answer[0], v.word1) << std::hex << v.w1;
        EXPECT_EQ(answer[1], v.word2) << std::hex << v.w1;
        EXPECT_EQ(answer[2], v.word3) << std::hex << v.w1;
        // The simulated device checks answers its own way; it must agree.
        auto expected = sim::ExpectedChallengeAnswer(v.w1, v.w2, v.r);
        EXPECT_EQ(expected.word1, v.word1);
        EXPECT_EQ(expected.word2, v.word2);
        EXPECT_EQ(expected.word3, v.word3);
    }
}

// The request that carries the answer: the challenge words taken from reply bytes 56 to 63,
// the answer words at request bytes 4, 8 and 12, and r made of two draws of 0 to 32767.
TEST_F(HidLinkTest, CommandIsPrecededByTheAnswerToItsChallenge) {
#ifdef BUILD_SETS_HID_AUTH_CONSTANTS
    GTEST_SKIP() << "the build sets its own challenge constants";
#endif
    const ChallengeVector& v = kChallengeVectors[1];
    sim::SimHidDevice::Config cfg;
    cfg.vid = 0x1234;
    cfg.pid = 0x5678;
    cfg.requireAuth = true;
    cfg.challenge[0] = v.w1;
    cfg.challenge[1] = v.w2;
    // The added identity uses version 0, so the device's version cannot stop it from being
    // supported.
    DeviceIdTable.push_back({cfg.vid, cfg.pid, 0});
    auto dev = world.bus().AddDevice(cfg);
    const char cmd[] = "runcmd:true";
    // r is random, so only the counts and the relations below can be checked, not row two's fixed
    // answer words.
    EXPECT_TRUE(HidSendCommand(cmd, sizeof cmd, 3000));
    auto stats = dev->stats();
    EXPECT_EQ(stats.challenges, 1);
    EXPECT_EQ(stats.answersGood, 1);
    EXPECT_EQ(dev->core().Commands(), std::vector<std::string>{"runcmd:true"});

    // Word 3 is r ^ W1 ^ A, which gives r back; the words for that r, by the formula.
    const uint32_t r = stats.lastAnswer[2] ^ 0x5A5AC3C3u ^ v.w1;
    EXPECT_EQ(r & 0x80008000u, 0u) << "r = first draw * 65536 + second draw, each below 32768";
    const uint32_t a = r ^ v.w1, sum = a + 0x9E3779B9u, e = sum ^ v.w2;
    // The cast keeps the shifted value 32 bits wide, and x & 0x1F keeps the shift below 32.
    auto mix = [](uint32_t x) { return ((static_cast<uint32_t>(x << (x & 0x1Fu)) ^ x) + x) * x; };
    EXPECT_EQ(stats.lastAnswer[0], mix(r) ^ e ^ a ^ 0x3C96A50Fu);
    EXPECT_EQ(stats.lastAnswer[1], mix(e) ^ sum ^ r ^ 0x3C96A50Fu);
}

TEST_F(HidLinkTest, CommandIsSentAllTheSameAfterAFailedChallenge) {
    auto dev = world.AddMicArray();
    sim::HidFaults f;
    f.rejectChallenge = true;
    dev->SetFaults(f);
    const char cmd[] = "start update:";
    // When the challenge is rejected, the host sends no answer but still sends the command, which
    // the device carries out unauthenticated.
    EXPECT_TRUE(HidSendCommand(cmd, sizeof cmd, 3000));
    EXPECT_EQ(dev->stats().challenges, 1);
    EXPECT_EQ(dev->stats().answersGood + dev->stats().answersBad, 0) << "no answer after a failed challenge";
    EXPECT_EQ(dev->stats().commandsUnauthenticated, 1);
    EXPECT_TRUE(dev->core().InUpdateMode());
}

TEST_F(HidLinkTest, CommandResults) {
    auto dev = world.AddMicArray();
    dev->core().ScriptCommand("runcmd:no", sim::Reply::kRefused);
    dev->core().ScriptCommand("runcmd:hang", sim::Reply::kNoReply);
    const char ok[] = "runcmd:yes", no[] = "runcmd:no", hang[] = "runcmd:hang";
    EXPECT_TRUE(HidSendCommand(ok, sizeof ok, 3000));
    EXPECT_FALSE(HidSendCommand(no, sizeof no, 3000)) << "result 2 is a refusal";
    world.SetTimeouts(Timeouts::kShort);
    // 10000 ms is asked for, but the short timeouts keep the wait brief; the command fails with
    // the timeout status.
    EXPECT_FALSE(HidSendCommand(hang, sizeof hang, 10000));
    EXPECT_EQ(HidGetStatus(), kHidStatusTimeout);
    world.SetTimeouts(Timeouts::kReal);
    EXPECT_TRUE(HidSendCommand(ok, sizeof ok, 3000)) << "the abort poll freed the device";
}

// File uploads.
class HidFileTest : public HidLinkTest {
  protected:
    void SetUp() override {
        // The directory name holds the process id and test name, so parallel runs and separate
        // tests never share files.
        dir = std::filesystem::temp_directory_path() /
              ("hidfile_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        dev = world.AddMicArray();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Writes in binary so zero bytes are kept, and returns the wide path that HidSendFile takes.
    std::wstring Write(const std::string& name, const std::string& content) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return platform::NarrowToWide(p.string());
    }
    int DataBlocks() {
        int n = 0;
        // Counts messages whose first ten bytes are "filedata:" and its zero byte.
        for (auto& m : dev->messages()) n += m.head.compare(0, 10, std::string("filedata:\0", 10)) == 0;
        return n;
    }
    std::filesystem::path dir;
    std::shared_ptr<sim::SimHidDevice> dev;
};

TEST_F(HidFileTest, EmptyFileSendsNothing) {
    // An empty file and an unreadable path both fail before any message is sent.
    EXPECT_FALSE(HidSendFile(Write("empty", "").c_str(), "/tmp/x"));
    EXPECT_FALSE(HidSendFile(L"/nonexistent/file", "/tmp/x"));
    EXPECT_TRUE(dev->messages().empty());
}

TEST_F(HidFileTest, BlockBoundary) {
    // kHidFileDataMax fits in one data block, and one byte more needs a second block.
    for (size_t size : {size_t{kHidFileDataMax}, size_t{kHidFileDataMax} + 1}) {
        dev->ClearLog();
        std::string content(size, '\0');
        // (i × 131) >> 3 gives varied bytes including zeros, so the content survives only if sent
        // as raw binary.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) >> 3);
        ASSERT_TRUE(HidSendFile(Write("f", content).c_str(), "/data/fw.bin")) << size;
        EXPECT_EQ(DataBlocks(), size == kHidFileDataMax ? 1 : 2);
        EXPECT_EQ(dev->core().FileContent("/data/fw.bin"), content);
        // The end block carries the size and the sum of every byte of both blocks.
        uint32_t sum = 0;
        for (unsigned char c : content) sum += c;
        std::string end;
        for (auto& m : dev->messages()) {
            if (m.head.compare(0, 10, std::string("filedone:\0", 10)) == 0) end = m.head;
        }
        ASSERT_GE(end.size(), 24u);
        // Reads a little-endian 32-bit value: the end block holds the size at bytes 16 to 19 and
        // the sum at 20 to 23.
        auto le32 = [&](size_t at) {
            uint32_t v = 0;
            for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(end[at + k]);
            return v;
        };
        EXPECT_EQ(le32(16), size);
        EXPECT_EQ(le32(20), sum);
    }
}

TEST_F(HidFileTest, FailedBlockStopsTheTransferBeforeTheEnd) {
    std::string content(kHidFileDataMax + 10, 'a');
    auto path = Write("f", content);
    // The link drops in the middle of the first data block (about 1,000 reports).
    sim::HidFaults f;
    f.dropAfterReports = 500;
    dev->SetFaults(f);
    EXPECT_FALSE(HidSendFile(path.c_str(), "/data/fw.bin"));
    EXPECT_FALSE(dev->core().HasFile("/data/fw.bin"));
    // No end block may have been sent after the failed data block.
    for (auto& m : dev->messages()) EXPECT_NE(m.head.compare(0, 10, std::string("filedone:\0", 10)), 0);
}

TEST_F(HidFileTest, SmallFileWithLongName) {
    std::string name = "/tmp/" + std::string(300, 'n');
    // A 305-character destination name still fits the start block.
    ASSERT_TRUE(HidSendFile(Write("s", "hello").c_str(), name.c_str()));
    EXPECT_EQ(dev->core().FileContent(name), "hello");
}

TEST_F(HidFileTest, StartDataAndEndBlocksAsSent) {
    ASSERT_TRUE(HidSendFile(Write("s", "hello").c_str(), "/data/fw.bin"));
    std::vector<sim::HidReceivedMessage> commands;
    for (auto& m : dev->messages()) {
        if (m.type == kHidMessageCommand) commands.push_back(m);
    }
    ASSERT_EQ(commands.size(), 3u);
    // 32 header bytes, the name and its zero byte: 33 + 12 bytes.
    const std::string name = std::string("/data/fw.bin") + '\0';
    // The tag with its zero byte (10), 6 zero bytes, the size 5 as little-endian 32 bits, and 12
    // zero bytes make the 32 header bytes.
    const std::string start = std::string("sendfile:\0", 10) + std::string(6, '\0') +
                              std::string("\x05\0\0\0", 4) + std::string(12, '\0') + name;
    EXPECT_EQ(commands[0].length, 45u);
    EXPECT_EQ(commands[0].head, start);
    EXPECT_EQ(commands[1].length, 15u);
    EXPECT_EQ(commands[1].head, std::string("filedata:\0hello", 15));
    // The sum of the bytes of "hello": 104 + 101 + 108 + 108 + 111 = 532 = 0x214.
    const std::string end = std::string("filedone:\0", 10) + std::string(6, '\0') +
                            std::string("\x05\0\0\0", 4) + std::string("\x14\x02\0\0", 4) +
                            std::string(8, '\0') + name;
    EXPECT_EQ(commands[2].length, 45u);
    EXPECT_EQ(commands[2].head, end);
}

// A lost link and its return.
TEST_F(HidLinkTest, DroppedLinkComesBackOnTheNextOpen) {
    auto dev = world.AddMicArray();
    ASSERT_TRUE(HidOpenDevice());
    HidSetReconnectFlag(false);
    // The device returns after one listing. The failing poll closes the link, and the next poll
    // lists, reopens and sets the reconnect flag, which was cleared beforehand to show this.
    dev->SetReturnAfterListings(1);
    dev->SetPresent(false);
    EXPECT_FALSE(HidPoll(false));
    EXPECT_FALSE(HidIsDeviceOpen());
    EXPECT_TRUE(HidPoll(false)) << "listed again, opened again";
    EXPECT_TRUE(HidGetReconnectFlag());
}

}  // namespace
