// Extension-unit access against a camera whose firmware answers as the input says: its topology,
// its controls with their sizes, bytes and answers, and how its packet control shapes replies.
// Whatever the camera answers, a text read is at most the control's size and holds no NUL, and a
// packet reply adds at most 57 bytes without a NUL.
//
// Input: a node count and a byte whose bits mark the extension nodes; a control count and per
// control its node, selector, size, a rules byte and its bytes; the packet rules (sequence offset,
// command bits, length byte, a byte whose bit 0 sets the length and bit 1 silences the unit);
// then operations until the input ends: a byte choosing the operation and its arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "orvane/fuzz/fuzz_input.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/src/windows/uvc_extension_units_ds.h"

namespace {

using orvane::fuzzing::FuzzInput;
namespace sim = orvane::platform::sim;

const GUID kUnit = {0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};
const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

HRESULT Answer(uint8_t choice) {
    static const HRESULT kAnswers[] = {S_OK,
                                       S_FALSE,
                                       E_FAIL,
                                       HRESULT_FROM_WIN32(ERROR_MORE_DATA),
                                       HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
                                       E_INVALIDARG};
    return kAnswers[choice % std::size(kAnswers)];
}

std::vector<BYTE> Bytes(FuzzInput& in, size_t n) {
    std::vector<BYTE> bytes;
    for (size_t i = 0; i < n && !in.empty(); ++i) bytes.push_back(in.U8());
    return bytes;
}

// The largest control on that selector: the most a text read may bring back.
ULONG LargestSize(const std::vector<std::pair<ULONG, ULONG>>& sizes, ULONG selector) {
    ULONG largest = 0;
    for (auto [s, size] : sizes)
        if (s == selector && size > largest) largest = size;
    return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    sim::RemoveAllCameras();
    sim::CameraConfig config;
    const int nodes = in.U8() % 8;
    const uint8_t extension = in.U8();
    config.topology_nodes.clear();
    for (int i = 0; i < nodes; ++i)
        config.topology_nodes.push_back((extension >> i) & 1 ? KSNODETYPE_DEV_SPECIFIC
                                                             : KSNODETYPE_VIDEO_PROCESSING);
    auto camera = sim::AddCamera(config);
    sim::Firmware& fw = camera->firmware();

    std::vector<std::pair<ULONG, ULONG>> sizes;  // selector, size
    const int controls = in.U8() % 8;
    for (int c = 0; c < controls; ++c) {
        const uint8_t node = in.U8();
        const ULONG selector = in.U8() % 32;
        const ULONG control_size = in.U8();
        const uint8_t rules_byte = in.U8();
        fw.AddControl(kUnit, selector, control_size, Bytes(in, control_size),
                      node >= 8 ? sim::Firmware::kAnyNode : node);
        sim::Firmware::ControlRules rules;
        if (rules_byte & 1) rules.length_result = Answer(rules_byte >> 1);
        if (rules_byte & 0x10) rules.length_returned = rules_byte;
        if (rules_byte & 0x20) rules.get_result = Answer(rules_byte >> 6);
        if (rules_byte & 0x40) rules.set_result = Answer(rules_byte >> 2);
        fw.SetControlRules(kUnit, selector, rules);
        sizes.emplace_back(selector, control_size);
    }
    std::string answer;
    fw.AddPacketControl(kUnit, [&answer](BYTE, const std::vector<BYTE>&) { return answer; });
    sizes.emplace_back(31, 60);
    sim::Firmware::PacketRules packet_rules;
    packet_rules.sequence_offset = static_cast<int8_t>(in.U8());
    packet_rules.command_xor = in.U8();
    const uint8_t length = in.U8();
    const uint8_t packet_flags = in.U8();
    if (packet_flags & 1) packet_rules.length = length;
    packet_rules.answer = (packet_flags & 2) == 0;
    fw.SetPacketRules(kUnit, packet_rules);

    {
        orvane::DeviceInfoDS info;
        FUZZ_CHECK(info.Init() == 0);
        IBaseFilter* filter = info.GetDeviceFilter(kPath);
        FUZZ_CHECK(filter != nullptr);
        {
            orvane::UvcExtensionUnitsDS unit(filter);
            if (unit.Init(kUnit)) {
                while (!in.empty()) {
                    const uint8_t op = in.U8();
                    switch (op % 4) {
                        case 0: {
                            const ULONG selector = in.U8() % 32;
                            std::string value = "unchanged";
                            unit.GetControlString(selector, &value);
                            if (value != "unchanged") {
                                FUZZ_CHECK(value.find('\0') == std::string::npos);
                                FUZZ_CHECK(value.size() <= LargestSize(sizes, selector));
                            }
                            break;
                        }
                        case 1: {
                            const size_t wanted = in.U8() % 64;
                            const size_t n = std::min(wanted, in.rest_size());
                            answer.assign(reinterpret_cast<const char*>(in.rest()), n);
                            Bytes(in, n);
                            const uint32_t command = in.U8();
                            std::string reply = "kept";
                            const bool ok = unit.ExchangePacket(command, &reply);
                            FUZZ_CHECK(reply.compare(0, 4, "kept") == 0);
                            FUZZ_CHECK(reply.size() <= 4 + 57);
                            FUZZ_CHECK(reply.find('\0') == std::string::npos);
                            if (!ok) FUZZ_CHECK(reply == "kept");
                            if (command > 127) FUZZ_CHECK(!ok);
                            break;
                        }
                        case 2: {
                            const size_t n = in.U8();
                            std::string payload(n, 'p');
                            const uint8_t before = orvane::PacketSequence.load();
                            const bool ok = unit.WritePacket(in.U8(), payload);
                            if (n > 57) FUZZ_CHECK(!ok && orvane::PacketSequence.load() == before);
                            break;
                        }
                        default: {
                            uint32_t length_read = 0xFFFFFFFF;
                            unit.GetControlLength(in.U8() % 32, &length_read);
                            break;
                        }
                    }
                }
            }
        }
        filter->Release();
    }
    sim::RemoveAllCameras();
    return 0;
}
