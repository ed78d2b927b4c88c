// Extension-unit access over IKsTopologyInfo and IKsControl. Every control request is a KSP_NODE
// property request on the unit's node; the packet protocol rides on one 60-byte control.
#include "orvane/src/windows/uvc_extension_units_ds.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "orvane/log.h"
#include "orvane/src/extension_unit_selectors.h"

namespace orvane {

std::atomic<uint8_t> PacketSequence{0};

namespace {

constexpr ULONG kGetFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr ULONG kSetFlags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
// A UVC control's length is a 16-bit field: anything longer is a device or driver that lies.
constexpr uint32_t kMaxControlLength = 0xFFFF;

// The node probe asks this many nodes, from the first extension node on, for these selectors.
constexpr uint32_t kProbedNodes = 5;
constexpr uint32_t kProbedSelectors = 16;

using XuPacket = std::array<uint8_t, kXuPacketSize>;

}  // namespace

UvcExtensionUnitsDS::UvcExtensionUnitsDS(IBaseFilter* filter) : filter(filter) {}

UvcExtensionUnitsDS::~UvcExtensionUnitsDS() = default;

bool UvcExtensionUnitsDS::Init(const GUID& property_set) {
    ComPtr<IKsTopologyInfo> topology;
    if (filter == nullptr || FAILED(filter->QueryInterface(IID_IKsTopologyInfo, topology.Receive()))) {
        ORVANE_LOG_AT(35, "orvane::UvcExtensionUnitsDS::Init", kLogError)
            << "QueryInterface IKsTopologyInfo failed, error code " << GetLastError();
        return false;
    }

    DWORD count = 0;
    bool found = false;
    uint32_t first_extension_node = 0;
    if (SUCCEEDED(topology->get_NumNodes(&count))) {
        for (DWORD i = 0; i < count; ++i) {
            GUID type{};
            if (SUCCEEDED(topology->get_NodeType(i, &type)) && type == KSNODETYPE_DEV_SPECIFIC) {
                first_extension_node = i;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        topology.Reset();
        ORVANE_LOG_AT(42, "orvane::UvcExtensionUnitsDS::Init", kLogError)
            << "GetFirstExtensionNode failed, error code " << GetLastError();
        return false;
    }

    node_id = first_extension_node;
    ComPtr<IUnknown> node;
    // A driver that answers success without an object has made no node either.
    if (FAILED(topology->CreateNodeInstance(node_id, IID_IUnknown, node.Receive())) || !node) {
        topology.Reset();
        ORVANE_LOG_AT(52, "orvane::UvcExtensionUnitsDS::Init", kLogError)
            << "CreateNodeInstance failed, error code " << GetLastError();
        return false;
    }

    HRESULT hr = node->QueryInterface(IID_IKsControl, ks_control.Receive());
    node.Reset();
    topology.Reset();
    this->property_set = property_set;
    if (FAILED(hr)) {
        ORVANE_LOG_AT(63, "orvane::UvcExtensionUnitsDS::Init", kLogError)
            << "QueryInterface IKsControl failed, error code : " << GetLastError();
        return false;
    }

    // Some devices answer on a node just after the one the topology names; take the first of
    // the next few that knows any low selector.
    for (uint32_t k = 0; k < kProbedNodes; ++k) {
        node_id = first_extension_node + k;
        for (uint32_t selector = 0; selector < kProbedSelectors; ++selector) {
            uint32_t length = 0;
            if (GetControlLength(selector, &length)) return true;
        }
    }
    node_id = first_extension_node;
    return true;
}

HRESULT UvcExtensionUnitsDS::Property(uint32_t selector, ULONG flags, void* data, uint32_t length,
                                      ULONG* returned) {
    KSP_NODE request{};
    request.Property.Set = property_set;
    request.Property.Id = selector;
    request.Property.Flags = flags;
    request.NodeId = node_id;
    request.Reserved = 0;
    return ks_control->KsProperty(&request.Property, sizeof(request), data, length, returned);
}

bool UvcExtensionUnitsDS::GetControlLength(uint32_t selector, uint32_t* length) {
    ULONG returned = 0;
    HRESULT hr = Property(selector, kGetFlags, nullptr, 0, &returned);
    if (hr == kMoreData) {
        *length = returned;
        return true;
    }
    return SUCCEEDED(hr);
}

bool UvcExtensionUnitsDS::GetControl(uint32_t selector, void* data, uint32_t length) {
    ULONG returned = 0;
    return SUCCEEDED(Property(selector, kGetFlags, data, length, &returned));
}

bool UvcExtensionUnitsDS::SetControl(uint32_t selector, const void* data, uint32_t length) {
    ULONG returned = 0;
    // A SET only reads the buffer.
    return SUCCEEDED(Property(selector, kSetFlags, const_cast<void*>(data), length, &returned));
}

bool UvcExtensionUnitsDS::SetControlString(uint32_t selector, std::string value) {
    return SetControl(selector, value.data(), static_cast<uint32_t>(value.size()));
}

bool UvcExtensionUnitsDS::GetControlString(uint32_t selector, std::string* value) {
    uint32_t length = 0;
    if (!GetControlLength(selector, &length)) return false;
    // A length no control can have, or a buffer that cannot be had, fails the read as a read
    // that brought nothing back: the text is empty.
    std::unique_ptr<char[]> buffer;
    // A buffer even for length 0: the read is a read, not another length query.
    if (length <= kMaxControlLength) buffer.reset(new (std::nothrow) char[length]());
    if (!buffer) {
        value->clear();
        return false;
    }
    ULONG returned = 0;
    HRESULT hr = Property(selector, kGetFlags, buffer.get(), length, &returned);
    // What the read left is kept even when it failed: a partial text may still be of use.
    char* end = std::find(buffer.get(), buffer.get() + length, '\0');
    try {
        value->assign(buffer.get(), end);
    } catch (const std::bad_alloc&) {
        value->clear();
        return false;
    }
    return SUCCEEDED(hr);
}

bool UvcExtensionUnitsDS::ExchangePacket(uint32_t command, std::string* reply) {
    uint8_t sequence = PacketSequence.fetch_add(1);
    XuPacket packet{};
    packet[0] = static_cast<uint8_t>(command | 0x80);
    packet[1] = sequence;
    packet[2] = 0;
    if (!SetControl(kPacketSelector, packet.data(), kXuPacketSize)) return false;
    if (!GetControl(kPacketSelector, packet.data(), kXuPacketSize)) return false;
    // A reply answers this request only: same command, same sequence number.
    if ((packet[0] & 0x7F) != command || packet[1] != sequence || packet[2] > kXuPacketMaxPayload)
        return false;
    auto text = packet.begin() + 3;
    reply->append(text, std::find(text, packet.end(), '\0'));
    return true;
}

bool UvcExtensionUnitsDS::WritePacket(uint8_t command, std::string payload) {
    if (payload.size() > kXuPacketMaxPayload) return false;
    uint8_t sequence = PacketSequence.fetch_add(1);
    XuPacket packet{};
    packet[0] = command & 0x7F;
    packet[1] = sequence;
    packet[2] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), packet.begin() + 3);
    return SetControl(kPacketSelector, packet.data(), kXuPacketSize);
}

}  // namespace orvane
