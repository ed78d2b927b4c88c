// Extension-unit access over the simulated cameras: what their firmware receives and how the
// unit reads its answers.
#include "orvane/src/windows/uvc_extension_units_ds.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/log.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/tests/log_collector.h"

namespace orvane {
namespace {

namespace sim = platform::sim;

using testing_support::ClearLog;
using testing_support::CollectedLog;
using testing_support::CollectLog;

// The device path under which GetDeviceFilter is asked for the simulated camera's capture filter
// in AddCamera.
const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// Written out here rather than taken from the library, so that a wrong constant there shows.
const GUID kUnit = {0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};
// A second property set, used only to show that requests follow the set Init was given.
const GUID kOtherUnit = {0xB2892F2D, 0x85BA, 0x4501, {0x91, 0x19, 0x5C, 0x12, 0xA2, 0x4B, 0xF2, 0xC0}};
// Flags the simulated firmware records on reads, length queries included; kSet is the flag value
// it records on writes.
constexpr ULONG kGet = 0x10000001;
constexpr ULONG kSet = 0x10000002;
// The HRESULT form of ERROR_MORE_DATA, the answer with which a length query reports a control's
// size; used below to make the firmware claim a size.
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EA);

// Copies the characters one for one with no terminating NUL, so Bytes("abcde") is five bytes,
// matching what SetControlString is expected to send.
std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

class ExtensionUnitTest : public ::testing::Test {
  protected:
    // Every test starts with no simulated cameras and an empty log; routing the library's log
    // through CollectLog lets tests check each message, its site and its severity.
    void SetUp() override {
        sim::RemoveAllCameras();
        ClearLog();
        SetOrvaneLogCallback(CollectLog);
    }
    // The unit goes first, while the filter it was built from is still held; the filter reference
    // is then released and the device info dropped before the log callback is detached and the
    // cameras removed.
    void TearDown() override {
        unit_.reset();
        if (filter_) filter_->Release();
        info_.reset();
        SetOrvaneLogCallback(nullptr);
        sim::RemoveAllCameras();
    }

    // Adds a camera (default topology: terminal, processing unit, extension unit at node 2) and
    // binds its capture filter.
    sim::Firmware& AddCamera(const std::function<void(sim::CameraConfig&)>& change = {}) {
        // The default configuration unless the caller's change edits it; an empty change leaves it
        // as it is.
        sim::CameraConfig config;
        if (change) change(config);
        camera_ = sim::AddCamera(config);
        // A fresh DeviceInfoDS per camera, so enumeration sees the camera just added.
        info_ = std::make_unique<DeviceInfoDS>();
        EXPECT_EQ(info_->Init(), 0);
        // filter_ is overwritten here without a release, so loops that add a camera per case
        // release the previous filter themselves first.
        filter_ = info_->GetDeviceFilter(kPath);
        EXPECT_NE(filter_, nullptr);
        // The reference stays valid while camera_ holds the camera.
        return camera_->firmware();
    }

    // A camera whose unit kUnit lives on node 2 with the given controls; the unit is initialised.
    sim::Firmware& ReadyUnit() {
        sim::Firmware& fw = AddCamera();
        // Selector 1, four bytes, on node 2: the probe asks node 2 first, and selector 1 answers
        // there, so Init settles on node 2.
        fw.AddControl(kUnit, 1, 4, {}, 2);
        unit_ = std::make_unique<UvcExtensionUnitsDS>(filter_);
        EXPECT_TRUE(unit_->Init(kUnit));
        // Drops the probe requests Init made, so each test's Requests() starts with its own
        // traffic.
        fw.ClearRequests();
        return fw;
    }

    std::shared_ptr<sim::Camera> camera_;
    std::unique_ptr<DeviceInfoDS> info_;
    // A raw COM pointer held by the fixture and released in TearDown.
    IBaseFilter* filter_ = nullptr;
    // Built in ReadyUnit; tests that need a unit in another state construct a local one instead.
    std::unique_ptr<UvcExtensionUnitsDS> unit_;
};

// ---- Init -----------------------------------------------------------------------------------

TEST_F(ExtensionUnitTest, InitFailuresLogTheirSiteAndTheLastError) {
    // Each case pairs a camera configuration that stops Init at one step with the site and message
    // prefix that the single error log is expected to carry.
    struct Case {
        const char* name;
        std::function<void(sim::CameraConfig&)> change;
        int line;
        std::string text;
    };
    const Case cases[] = {
        {"no topology", [](sim::CameraConfig& c) { c.has_topology = false; }, 35,
         "QueryInterface IKsTopologyInfo failed, error code "},
        {"no extension node",
         [](sim::CameraConfig& c) {
             // Only terminal and processing nodes, so no node of the extension type exists.
             c.topology_nodes = {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_VIDEO_PROCESSING};
         },
         42, "GetFirstExtensionNode failed, error code "},
        {"no nodes", [](sim::CameraConfig& c) { c.topology_nodes.clear(); }, 42,
         "GetFirstExtensionNode failed, error code "},
        {"node instance refused", [](sim::CameraConfig& c) { c.create_node_result = E_FAIL; }, 52,
         "CreateNodeInstance failed, error code "},
        // Success without an object is no node either.
        {"node instance S_OK without an object", [](sim::CameraConfig& c) { c.create_node_result = S_OK; },
         52, "CreateNodeInstance failed, error code "},
        {"node instance S_FALSE without an object",
         [](sim::CameraConfig& c) { c.create_node_result = S_FALSE; }, 52,
         "CreateNodeInstance failed, error code "},
        {"node without IKsControl", [](sim::CameraConfig& c) { c.nodes_without_ks_control = {2}; }, 63,
         "QueryInterface IKsControl failed, error code : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh camera; the previous case's filter is released because
        // AddCamera overwrites filter_.
        sim::RemoveAllCameras();
        if (filter_) filter_->Release();
        AddCamera(c.change);
        // Drops whatever enumeration logged, so only Init's message is counted.
        ClearLog();
        UvcExtensionUnitsDS unit(filter_);
        // A known last-error value: every message is expected to end with exactly this number,
        // whatever HRESULT the failing step returned, including S_OK and S_FALSE.
        SetLastError(1167);
        EXPECT_FALSE(unit.Init(kUnit));
        auto log = CollectedLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0].file.ends_with("src/windows/uvc_extension_units_ds.cpp")) << log[0].file;
        EXPECT_EQ(log[0].line, c.line);
        EXPECT_EQ(log[0].function, "orvane::UvcExtensionUnitsDS::Init");
        EXPECT_EQ(log[0].severity, 3);
        EXPECT_EQ(log[0].message, c.text + "1167");
        // A failed Init never reaches the firmware: no probe request is made.
        EXPECT_TRUE(camera_->firmware().Requests().empty());
    }
}

TEST_F(ExtensionUnitTest, TheErrorCodeIsLoggedUnsigned) {
    AddCamera([](sim::CameraConfig& c) { c.has_topology = false; });
    ClearLog();
    UvcExtensionUnitsDS unit(filter_);
    // 0xC0000005 does not fit a signed 32-bit int; the message must show it read unsigned, as
    // 3221225477, not as a negative number.
    SetLastError(0xC0000005);
    EXPECT_FALSE(unit.Init(kUnit));
    auto log = CollectedLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, "QueryInterface IKsTopologyInfo failed, error code 3221225477");
}

TEST_F(ExtensionUnitTest, InitTakesTheFirstNodeOfTheNextFiveThatAnswersALowSelector) {
    struct Case {
        const char* name;
        std::vector<GUID> nodes;
        std::vector<std::pair<ULONG, ULONG>> controls;  // node, selector
        uint32_t expected_node;
    };
    // t is a node of another type; x is the extension type, which marks where the probe starts.
    const GUID t = KSNODETYPE_VIDEO_CAMERA_TERMINAL, x = KSNODETYPE_DEV_SPECIFIC;
    // The probe covers the first extension node and the four after it, asking selectors 0 to 15 on
    // each. The lowest node with an answering selector wins, and Init still succeeds on the
    // extension node when none answers. Nodes past the topology's own count are asked too: node 4
    // answers in a three-node topology.
    const Case cases[] = {
        {"the extension node answers", {t, t, x}, {{2, 0}}, 2},
        {"a later node answers", {t, t, x}, {{4, 15}}, 4},
        {"the first of two answering nodes", {t, t, x}, {{5, 3}, {3, 9}}, 3},
        {"the fifth node after it is too far", {t, t, x}, {{7, 0}}, 2},
        {"selector 16 is not probed", {t, t, x}, {{3, 16}}, 2},
        {"nobody answers", {t, t, x}, {}, 2},
        {"the first of two extension nodes", {t, x, t, x}, {{1, 5}, {3, 5}}, 1},
        {"a node before the extension node is never probed", {t, x}, {{0, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RemoveAllCameras();
        if (filter_) filter_->Release();
        sim::Firmware& fw = AddCamera([&](sim::CameraConfig& config) { config.topology_nodes = c.nodes; });
        // Each control holds two bytes on the given node; its selector only decides whether the
        // probe reaches it.
        for (auto [node, selector] : c.controls) fw.AddControl(kUnit, selector, 2, {}, node);
        UvcExtensionUnitsDS unit(filter_);
        EXPECT_TRUE(unit.Init(kUnit));
        EXPECT_EQ(unit.node(), c.expected_node);
        EXPECT_TRUE(CollectedLog().empty());

        // Each probe is a length query on the property set; the next request goes to the chosen node.
        auto probes = fw.Requests();
        ASSERT_FALSE(probes.empty());
        for (const auto& r : probes) {
            EXPECT_EQ(r.set, kUnit);
            EXPECT_EQ(r.flags, kGet);
            EXPECT_EQ(r.length, 0u);
        }
        fw.ClearRequests();
        // A control request reveals the node Init kept, which the probe requests alone cannot
        // show.
        char data[2];
        unit.GetControl(1, data, 2);
        ASSERT_EQ(fw.Requests().size(), 1u);
        EXPECT_EQ(fw.Requests()[0].node, c.expected_node);
    }
}

TEST_F(ExtensionUnitTest, TheProbeAsksSelectorsInOrderNodeByNode) {
    sim::Firmware& fw = AddCamera();
    fw.AddControl(kUnit, 2, 2, {}, 3);
    UvcExtensionUnitsDS unit(filter_);
    ASSERT_TRUE(unit.Init(kUnit));
    auto probes = fw.Requests();
    // Node 2: selectors 0-15; node 3: selectors 0-2, where 2 answers.
    ASSERT_EQ(probes.size(), 19u);
    // Request i is selector i on node 2 for the first 16, then selector i - 16 on node 3.
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].node, i < 16 ? 2u : 3u);
        EXPECT_EQ(probes[i].selector, i < 16 ? i : i - 16);
    }
}

TEST_F(ExtensionUnitTest, ANullFilterFailsLikeOneWithoutTopology) {
    // A null filter has no topology interface to query, so Init logs at the same site as the "no
    // topology" case above.
    UvcExtensionUnitsDS unit(nullptr);
    EXPECT_FALSE(unit.Init(kUnit));
    auto log = CollectedLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].line, 35);
}

// ---- control requests -----------------------------------------------------------------------

TEST_F(ExtensionUnitTest, RequestsCarryTheSetSelectorNodeFlagsAndBytes) {
    sim::Firmware& fw = ReadyUnit();
    // Selector 7 holds the five bytes "hello"; selector 9 holds three bytes with no preset value.
    fw.AddControl(kUnit, 7, 5, Bytes("hello"), 2);
    fw.AddControl(kUnit, 9, 3, {}, 2);

    uint32_t length = 0;
    // The length comes from a zero-length read: the first expected request below is a get of
    // selector 7 with length 0.
    EXPECT_TRUE(unit_->GetControlLength(7, &length));
    EXPECT_EQ(length, 5u);
    char data[5] = {};
    EXPECT_TRUE(unit_->GetControl(7, data, 5));
    EXPECT_EQ(std::string(data, 5), "hello");
    const BYTE written[3] = {1, 2, 3};
    EXPECT_TRUE(unit_->SetControl(9, written, 3));
    // The string's five characters exactly fill selector 7's five bytes.
    EXPECT_TRUE(unit_->SetControlString(7, "abcde"));
    EXPECT_EQ(fw.ControlValue(kUnit, 7), Bytes("abcde"));

    auto requests = fw.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const struct {
        ULONG selector, flags, length;
        std::vector<BYTE> data;
    } expected[] = {
        {7, kGet, 0, {}},
        {7, kGet, 5, {}},
        {9, kSet, 3, {1, 2, 3}},
        {7, kSet, 5, Bytes("abcde")},  // no NUL is sent
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].set, kUnit);
        EXPECT_EQ(requests[i].node, 2u);
        EXPECT_EQ(requests[i].selector, expected[i].selector);
        EXPECT_EQ(requests[i].flags, expected[i].flags);
        EXPECT_EQ(requests[i].length, expected[i].length);
        EXPECT_EQ(requests[i].data, expected[i].data);
    }
}

TEST_F(ExtensionUnitTest, FailedRequestsReportFalse) {
    sim::Firmware& fw = ReadyUnit();
    char data[4];
    uint32_t length = 77;
    // Selector 12 was never added, so the read fails.
    EXPECT_FALSE(unit_->GetControl(12, data, 4));        // unknown selector
    // Selector 1 holds four bytes (see ReadyUnit), so a three-byte write is refused.
    EXPECT_FALSE(unit_->SetControl(1, data, 3));         // wrong size
    EXPECT_FALSE(unit_->GetControlLength(12, &length));  // not ERROR_MORE_DATA, a failure
    // A failed length query leaves the caller's length untouched.
    EXPECT_EQ(length, 77u);
    // The query now succeeds with S_FALSE and reports four bytes; since only ERROR_MORE_DATA
    // carries a length, the call reports success and still writes nothing.
    fw.SetControlRules(kUnit, 1, {.length_result = S_FALSE, .length_returned = 4});
    EXPECT_TRUE(unit_->GetControlLength(1, &length));  // a success without ERROR_MORE_DATA
    EXPECT_EQ(length, 77u);
    // The firmware now refuses the write even though its size matches.
    fw.SetControlRules(kUnit, 1, {.set_result = E_ACCESSDENIED});
    EXPECT_FALSE(unit_->SetControl(1, data, 4));
}
TEST_F(ExtensionUnitTest, ControlTextsEndAtTheFirstNul) {
    struct Case {
        std::vector<BYTE> value;
        std::string text;
    };
    // For example, {'A','B',0,'C','D'} yields "AB", because bytes after the first NUL are dropped,
    // while {'x'} shows that a text needs no NUL at all.
    const Case cases[] = {
        {{'A', 'B', 'C', 'D', 0, 0, 0, 0}, "ABCD"},
        {Bytes("ABCDEFGH"), "ABCDEFGH"},
        {{'A', 'B', 0, 'C', 'D'}, "AB"},
        {{0, 'A'}, ""},
        {{'x'}, "x"},
    };
    sim::Firmware& fw = ReadyUnit();
    for (const Case& c : cases) {
        // Re-adding selector 8 each round gives it the case's size and bytes; the length query
        // then sizes the read to the whole control.
        fw.AddControl(kUnit, 8, static_cast<ULONG>(c.value.size()), c.value, 2);
        // The old text is replaced, not appended to, unlike the packet replies below.
        std::string value = "old";
        EXPECT_TRUE(unit_->GetControlString(8, &value));
        EXPECT_EQ(value, c.text);
    }
}

TEST_F(ExtensionUnitTest, ALengthQueryWithoutMoreDataReadsAsAnEmptyText) {
    // The length query succeeds without ERROR_MORE_DATA; the zero-length read decides the result.
    struct Case {
        const char* name;
        ULONG size;
        HRESULT read;
        bool result;
    };
    // With length_result S_OK the query reports no size, so GetControlString reads into an empty
    // buffer. A control of size 0 answers that read with the case's result, while a four-byte
    // control answers it with ERROR_MORE_DATA and the call fails.
    const Case cases[] = {
        {"the read succeeds", 0, S_OK, true},
        {"the read fails", 0, E_FAIL, false},
        {"the control holds more", 4, S_OK, false},  // ERROR_MORE_DATA for the empty buffer
    };
    sim::Firmware& fw = ReadyUnit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.AddControl(kUnit, 8, c.size, Bytes("abcd"), 2);
        fw.SetControlRules(kUnit, 8, {.length_result = S_OK, .get_result = c.read});
        fw.ClearRequests();
        std::string value = "old";
        EXPECT_EQ(unit_->GetControlString(8, &value), c.result);
        // In every case the text ends empty, even when the read fails.
        EXPECT_EQ(value, "");
        auto requests = fw.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].length, 0u);
        EXPECT_EQ(requests[1].flags, kGet);
    }
}
TEST_F(ExtensionUnitTest, ALengthAboveSixteenBitsFailsTheReadWithoutMakingIt) {
    // A control's length is a 16-bit field: 65,535 bytes is the most a control can hold.
    struct Case {
        const char* name;
        ULONG size;                    // of the control
        std::optional<ULONG> claimed;  // what the length query answers instead
        bool result;
        std::string value;
    };
    // 65535 passes and is read in full; 65536, that is 0x10000, is one past the field and fails. A
    // claimed 0x10000 over an eight-byte control fails too, since the claimed length is the one
    // checked.
    const Case cases[] = {
        {"65535 bytes", 65535, std::nullopt, true, "text"},
        {"65536 bytes", 65536, std::nullopt, false, ""},
        {"a claim of 0xFFFFFFFF", 8, 0xFFFFFFFFu, false, ""},
        {"a claim of 0x10000 over a small control", 8, 0x10000u, false, ""},
    };
    sim::Firmware& fw = ReadyUnit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.AddControl(kUnit, 8, c.size, Bytes("text"), 2);
        // With no claim, both rule fields stay empty, so the firmware answers with the control's
        // real size.
        fw.SetControlRules(kUnit, 8,
                           {.length_result = c.claimed ? std::optional(kMoreData) : std::nullopt,
                            .length_returned = c.claimed});
        fw.ClearRequests();
        std::string value = "old";
        EXPECT_EQ(unit_->GetControlString(8, &value), c.result);
        // A refused length still empties the text, though nothing is read.
        EXPECT_EQ(value, c.value);
        // A refused length is asked for and never read.
        auto requests = fw.Requests();
        ASSERT_EQ(requests.size(), c.result ? 2u : 1u);
        EXPECT_EQ(requests[0].length, 0u);
        if (c.result) {
            EXPECT_EQ(requests[1].length, c.size);
        }
    }
}

TEST_F(ExtensionUnitTest, AFailedReadKeepsThePartialText) {
    sim::Firmware& fw = ReadyUnit();
    // An eight-byte control preset with the four bytes "PART".
    fw.AddControl(kUnit, 8, 8, Bytes("PART"), 2);
    // The read reports ERROR_GEN_FAILURE, yet the text still takes the bytes that reached the
    // buffer.
    fw.SetControlRules(kUnit, 8, {.get_result = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)});
    std::string value = "old";
    EXPECT_FALSE(unit_->GetControlString(8, &value));
    EXPECT_EQ(value, "PART");

    // A failed length query leaves the text alone.
    value = "old";
    // Selector 3 does not exist, so the length query fails before the text is touched, unlike a
    // refused length above, which empties it.
    EXPECT_FALSE(unit_->GetControlString(3, &value));
    EXPECT_EQ(value, "old");
    fw.SetControlRules(kUnit, 8, {.length_result = E_FAIL});
    EXPECT_FALSE(unit_->GetControlString(8, &value));
    EXPECT_EQ(value, "old");
}
// ---- packets --------------------------------------------------------------------------------

// The packet control of kUnit, with what the firmware heard.
struct PacketUnit {
    // One entry per packet that the firmware's handler received: its command byte and its payload
    // as text.
    std::vector<std::pair<BYTE, std::string>> heard;
    // What the handler replies with; tests change it between exchanges.
    std::string answer = "ok";
};

void AddPacketUnit(sim::Firmware& fw, PacketUnit& unit) {
    // The handler captures unit by reference, so the firmware records into, and answers from, the
    // caller's PacketUnit, on node 2.
    fw.AddPacketControl(
        kUnit,
        [&unit](BYTE command, const std::vector<BYTE>& payload) {
            unit.heard.emplace_back(command, std::string(payload.begin(), payload.end()));
            return unit.answer;
        },
        2);
}

std::vector<std::vector<BYTE>> PacketsWritten(const sim::Firmware& fw) {
    std::vector<std::vector<BYTE>> packets;
    // Packets are writes to selector 31; reply reads and other controls' traffic are left out.
    for (const auto& r : fw.Requests())
        if (r.selector == 31 && r.flags == kSet) packets.push_back(r.data);
    return packets;
}

TEST_F(ExtensionUnitTest, WritePacketSendsUpTo57Bytes) {
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    // PacketSequence is a counter that every unit shares, so each packet test sets it to a known
    // start.
    PacketSequence = 40;

    // The payload fills all 57 bytes, with a distinct last byte so that a truncated payload would
    // show.
    std::string payload(57, 'p');
    payload[56] = 'q';
    EXPECT_TRUE(unit_->WritePacket(0x85, payload));  // bit 7 is not the caller's to set
    // 58 bytes is one more than fits, so the packet is refused before it is sent.
    EXPECT_FALSE(unit_->WritePacket(3, std::string(58, 'p')));
    EXPECT_EQ(PacketSequence.load(), 41);  // the refused packet took no number
    EXPECT_TRUE(unit_->WritePacket(4, ""));

    auto written = PacketsWritten(fw);
    ASSERT_EQ(written.size(), 2u);
    // A packet is 60 bytes: the command with bit 7 cleared (0x85 becomes 0x05), the sequence
    // number, the payload length, then the payload in bytes 3 to 59, zero-filled.
    std::vector<BYTE> first(60, 0);
    first[0] = 0x05;
    first[1] = 40;
    first[2] = 57;
    std::copy(payload.begin(), payload.end(), first.begin() + 3);
    EXPECT_EQ(written[0], first);
    // The empty payload gives length 0 and an all-zero body after the header.
    std::vector<BYTE> second(60, 0);
    second[0] = 4;
    second[1] = 41;
    EXPECT_EQ(written[1], second);
    EXPECT_EQ(fw.Requests().size(), 2u);  // no reply is read
    ASSERT_EQ(packets.heard.size(), 2u);
    EXPECT_EQ(packets.heard[0], std::make_pair(BYTE{5}, payload));
}

TEST_F(ExtensionUnitTest, PacketsCarryConsecutiveSequenceNumbersThatWrap) {
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    // Starting at 254 shows the wrap: 254, 255, 0, 1.
    PacketSequence = 254;
    std::string reply;
    EXPECT_TRUE(unit_->ExchangePacket(7, &reply));
    EXPECT_TRUE(unit_->ExchangePacket(7, &reply));
    EXPECT_TRUE(unit_->WritePacket(7, "x"));
    // A second unit shares the counter.
    UvcExtensionUnitsDS other(filter_);
    // Its Init probes add only length queries, which PacketsWritten ignores.
    ASSERT_TRUE(other.Init(kUnit));
    EXPECT_TRUE(other.ExchangePacket(7, &reply));

    auto written = PacketsWritten(fw);
    ASSERT_EQ(written.size(), 4u);
    const BYTE sequence[] = {254, 255, 0, 1};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(written[i][1], sequence[i]) << i;
    // The counter itself wraps: after four packets from 254 it holds 2, not 258.
    EXPECT_EQ(PacketSequence.load(), 2);
}

TEST_F(ExtensionUnitTest, AnExchangeWritesARequestAndReadsTheReplyBack) {
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    PacketSequence = 9;
    std::string reply;
    ASSERT_TRUE(unit_->ExchangePacket(0x21, &reply));
    EXPECT_EQ(reply, "ok");
    auto requests = fw.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<BYTE> request(60, 0);
    // An exchange sets bit 7 of the command (0x21 becomes 0xA1), where WritePacket clears it; byte
    // 2 is 0 because an exchange carries no payload.
    request[0] = 0xA1;
    request[1] = 9;
    EXPECT_EQ(requests[0].data, request);
    EXPECT_EQ(requests[0].flags, kSet);
    // The reply is read back as a full 60-byte get from the same selector and node.
    EXPECT_EQ(requests[1].flags, kGet);
    EXPECT_EQ(requests[1].selector, 31u);
    EXPECT_EQ(requests[1].length, 60u);
    EXPECT_EQ(requests[1].node, 2u);
}

TEST_F(ExtensionUnitTest, RepliesAreAppended) {
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    struct Case {
        std::string answer;
        std::string appended;
    };
    // The reply's text runs to its first NUL or to the end of the 57-byte payload, whichever comes
    // first, and is added after what the string already held.
    const Case cases[] = {
        {"def", "def"},
        {std::string(57, 'z'), std::string(57, 'z')},  // fills the payload without a NUL
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const Case& c : cases) {
        packets.answer = c.answer;
        std::string reply = "abc";
        EXPECT_TRUE(unit_->ExchangePacket(1, &reply));
        EXPECT_EQ(reply, "abc" + c.appended);
    }
}

TEST_F(ExtensionUnitTest, RepliesThatDoNotAnswerTheRequestAreRejected) {
    struct Case {
        const char* name;
        sim::Firmware::PacketRules rules;
        std::string answer;
        bool accepted;
        std::string appended;
    };
    // Each rule bends the firmware's reply: command_xor flips bits of its command byte,
    // sequence_offset shifts its sequence number, length sets byte 2, and answer = false leaves
    // the written request to be read back.
    const Case cases[] = {
        {"good", {}, "reply", true, "reply"},
        {"bit 7 of the command is ignored", {.command_xor = 0x80}, "reply", true, "reply"},
        {"other command", {.command_xor = 0x01}, "reply", false, ""},
        {"other sequence number", {.sequence_offset = 1}, "reply", false, ""},
        {"length 57", {.length = 57}, "reply", true, "reply"},
        {"length 58", {.length = 58}, "reply", false, ""},
        {"length 255", {.length = 255}, "reply", false, ""},
        // The text runs to its NUL whatever byte 2 says, and never past the packet.
        {"length below the text", {.length = 1}, "reply", true, "reply"},
        {"text to the end", {.length = 5}, std::string(57, 'y'), true, std::string(57, 'y')},
        // A device that does not answer leaves the request in place: an empty reply.
        {"no answer", {.answer = false}, "reply", true, ""},
    };
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.SetPacketRules(kUnit, c.rules);
        packets.answer = c.answer;
        std::string reply = "keep:";
        // For "no answer", the read returns 0xB3, the same sequence number, length 0 and zeros;
        // bit 7 is ignored, so the command matches and the empty text is accepted.
        EXPECT_EQ(unit_->ExchangePacket(0x33, &reply), c.accepted);
        EXPECT_EQ(reply, "keep:" + c.appended);
    }
}

TEST_F(ExtensionUnitTest, ACommandAbove127NeverGetsAnAnswer) {
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    // 0x80 and 0xFF have bit 7 set, and 0x100 does not fit a byte; each exchange fails and leaves
    // the reply empty.
    for (uint32_t command : {0x80u, 0xFFu, 0x100u}) {
        std::string reply;
        EXPECT_FALSE(unit_->ExchangePacket(command, &reply));
        EXPECT_EQ(reply, "");
    }
}

TEST_F(ExtensionUnitTest, AFailedTransferOfAnExchangeAppendsNothing) {
    struct Case {
        const char* name;
        sim::Firmware::ControlRules rules;
        std::size_t requests;
    };
    // Each case makes one transfer on selector 31, the packet control, fail with this result.
    const HRESULT gone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    const Case cases[] = {
        {"write", {.set_result = gone}, 1},  // a failed write is not followed by a read
        {"read", {.get_result = gone}, 2},
    };
    sim::Firmware& fw = ReadyUnit();
    PacketUnit packets;
    AddPacketUnit(fw, packets);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.SetControlRules(kUnit, 31, c.rules);
        fw.ClearRequests();
        // Reset in each case so that both show the number the packet took.
        PacketSequence = 77;
        std::string reply = "x";
        EXPECT_FALSE(unit_->ExchangePacket(1, &reply));
        EXPECT_EQ(reply, "x");
        EXPECT_EQ(fw.Requests().size(), c.requests);
        EXPECT_EQ(PacketSequence.load(), 78);  // the packet was sent: it took its number
    }
}
TEST_F(ExtensionUnitTest, AnotherPropertySetIsAnotherUnit) {
    sim::Firmware& fw = AddCamera();
    // Both sets have selector 4 on node 2 with different bytes, so the text read tells which set
    // was used.
    fw.AddControl(kUnit, 4, 2, Bytes("ab"), 2);
    fw.AddControl(kOtherUnit, 4, 2, Bytes("cd"), 2);
    UvcExtensionUnitsDS unit(filter_);
    ASSERT_TRUE(unit.Init(kOtherUnit));
    std::string value;
    EXPECT_TRUE(unit.GetControlString(4, &value));
    EXPECT_EQ(value, "cd");
    // Every request, the probes included, carries the set Init was given.
    for (const auto& r : fw.Requests()) EXPECT_EQ(r.set, kOtherUnit);
}

}  // namespace
}  // namespace orvane
