// The USB device tree over a simulated device-node world built from the input: USB devices with
// any paths, any subtrees of function nodes with any properties and interface lists, and
// operations that fail on chosen nodes. Every endpoint listed must carry functions, texts of
// valid UTF-8 within their limits, and be found again by its unique id.
//
// Input: a device count, then per device its path and node; a node is its instance id, a byte
// of which properties it has, its setup class, friendly name, description and location, up to
// three interface classes with up to two paths each, and up to three children (three levels
// deep at most). Then faults: a count and, for each, a node number and an operation. A text is
// a length byte and that many bytes, bytes from 0x80 on standing for characters outside ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "orvane/fuzz/fuzz_input.h"
#include "orvane/io_registry.h"
#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/device_classes.h"

namespace {

using orvane::fuzzing::FuzzInput;
namespace sim = orvane::platform::sim;

std::wstring Text(FuzzInput& in) {
    // Characters outside ASCII, lone surrogates and characters past 16 bits included.
    static constexpr wchar_t kWide[] = {0x00E9, 0x00FF, 0x0100, 0x20AC, 0xD800,
                                        0xDC00, 0xFFFD, 0xFFFF, 0x1D11E};
    const size_t length = in.U8();
    std::wstring text;
    for (size_t i = 0; i < length && !in.empty(); ++i) {
        const uint8_t b = in.U8();
        text.push_back(b < 0x80 ? static_cast<wchar_t>(b) : kWide[b % std::size(kWide)]);
    }
    return text;
}

GUID InterfaceClass(uint8_t selector) {
    static const GUID kClasses[] = {KSCATEGORY_CAPTURE,         GUID_DEVINTERFACE_HID,
                                    DEVINTERFACE_AUDIO_CAPTURE, DEVINTERFACE_AUDIO_RENDER,
                                    GUID_DEVINTERFACE_DISK,     GUID_DEVINTERFACE_USB_DEVICE};
    return kClasses[selector % std::size(kClasses)];
}

std::wstring SetupClass(FuzzInput& in) {
    static const wchar_t* const kClasses[] = {L"Camera",        L"Image",     L"HIDClass",
                                              L"AudioEndpoint", L"DiskDrive", L"USB",
                                              L"MEDIA",         L"Camera2",   L"HIDClassX"};
    const uint8_t selector = in.U8();
    return selector < std::size(kClasses) ? std::wstring(kClasses[selector]) : Text(in);
}

sim::DevNode Node(FuzzInput& in, int depth, std::vector<std::wstring>* ids) {
    sim::DevNode node;
    node.instance_id = Text(in);
    ids->push_back(node.instance_id);
    const uint8_t has = in.U8();
    if (has & 1) node.setup_class = SetupClass(in);
    if (has & 2) node.friendly_name = Text(in);
    if (has & 4) node.description = Text(in);
    if (has & 8) node.location = Text(in);
    const int interfaces = (has >> 4) & 3;
    for (int i = 0; i < interfaces; ++i) {
        sim::DeviceInterfaces list{InterfaceClass(in.U8()), {}};
        const int paths = in.U8() % 3;
        for (int p = 0; p < paths; ++p) list.paths.push_back(Text(in));
        node.interfaces.push_back(std::move(list));
    }
    const int children = depth < 3 ? (has >> 6) & 3 : 0;
    for (int c = 0; c < children; ++c) node.children.push_back(Node(in, depth + 1, ids));
    return node;
}

bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t follow;
        if (c < 0x80) {
            follow = 0;
        } else if ((c >> 5) == 0x6) {
            follow = 1;
        } else if ((c >> 4) == 0xE) {
            follow = 2;
        } else if ((c >> 3) == 0x1E) {
            follow = 3;
        } else {
            return false;
        }
        for (size_t k = 1; k <= follow; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += follow + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    sim::DevNodeWorld& world = sim::DevNodeWorld::Get();
    world.Reset();
    std::vector<std::wstring> ids;
    const int devices = in.U8() % 5;
    for (int d = 0; d < devices; ++d) {
        sim::UsbDevice device;
        device.interface_path = Text(in);
        device.node = Node(in, 0, &ids);
        world.AddUsbDevice(device);
    }
    const int faults = in.U8() % 8;
    for (int f = 0; f < faults && !ids.empty(); ++f) {
        const std::wstring& id = ids[in.U8() % ids.size()];
        world.SetFault(id, static_cast<sim::DevNodeOp>(in.U8() % 11));
    }

    const std::vector<orvane::UsbEndpoint> endpoints = orvane::IORegistry::EnumerateUsbDeviceTree();
    // FUZZ_TRACE=1 shows the endpoints listed, for checking a seed.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    for (const orvane::UsbEndpoint& endpoint : endpoints) {
        if (trace) {
            std::fprintf(stderr, "%s port %d hub %d, %zu functions\n", endpoint.unique_id().c_str(),
                         endpoint.port(), endpoint.hub(), endpoint.subdevices().size());
        }
        FUZZ_CHECK(!endpoint.subdevices().empty());
        FUZZ_CHECK(endpoint.unique_id().size() <= 511 && IsUtf8(endpoint.unique_id()));
        for (const orvane::Device& device : endpoint.subdevices()) {
            FUZZ_CHECK(device.type <= orvane::kDisk);
            FUZZ_CHECK(device.name.size() <= 255 && IsUtf8(device.name));
        }
        orvane::UsbEndpoint found;
        // Faults answer the same way on every walk, so the second walk sees the same tree.
        FUZZ_CHECK(orvane::IORegistry::GetUsbEndpointByUniqueId(endpoint.unique_id(), &found));
    }
    world.Reset();
    return 0;
}
