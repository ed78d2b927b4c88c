/*
 * Keeps a camera's controls as byte vectors keyed by property set, selector and node, and answers
 * kernel-streaming property requests from them in Handle. Each request is logged first and may
 * then be taken over by intercept. Otherwise a GET copies bytes out and a SET stores them, both
 * shaped by per-control ControlRules. A 60-byte SET to the packet selector goes to the unit's
 * reply function, whose text may come back into the control as a reply packet under PacketRules.
 * One mutex guards every table and is released before any hook or reply runs, so hooks may call
 * back into the Firmware.
 */
#include "orvane/platform/sim/firmware.h"

#include <algorithm>
#include <cstring>

namespace orvane::platform::sim {

// The caller holds mutex_. kAnyNode on either side matches any node, and the first match in
// insertion order wins, so an earlier kAnyNode control hides a later one for a single node.
Firmware::Entry* Firmware::FindLocked(const GUID& set, ULONG selector, ULONG node) {
    for (Entry& e : controls_)
        if (e.set == set && e.selector == selector &&
            (node == kAnyNode || e.node == kAnyNode || e.node == node))
            return &e;
    return nullptr;
}

void Firmware::AddControl(const GUID& set, ULONG selector, ULONG size, std::vector<BYTE> value, ULONG node) {
    // The value is sized before locking: three bytes with size 60 become 60 bytes, the last 57 of
    // them zero.
    value.resize(size, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only an exact node match is replaced, so the same set and selector on another node adds a
    // second entry.
    for (Entry& e : controls_)
        if (e.set == set && e.selector == selector && e.node == node) {
            e.value = std::move(value);
            return;
        }
    controls_.push_back({set, selector, node, std::move(value)});
}

void Firmware::AddPacketControl(
    const GUID& set, std::function<std::string(BYTE command, const std::vector<BYTE>& payload)> reply,
    ULONG node) {
    AddControl(set, kPacketSelector, 60, {}, node);
    std::lock_guard<std::mutex> lock(mutex_);
    // When several reply functions are added for one set, Handle uses the last one.
    packet_units_.emplace_back(set, std::move(reply));
}

void Firmware::SetControlValue(const GUID& set, ULONG selector, std::vector<BYTE> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any node matches, so this writes the first control with that set and selector, and nothing
    // when there is none.
    Entry* e = FindLocked(set, selector, kAnyNode);
    if (e == nullptr) return;
    // Keeps the control's size: a longer value is cut and a shorter one is zero-padded.
    value.resize(e->value.size(), 0);
    e->value = std::move(value);
}

void Firmware::SetControlText(const GUID& set, ULONG selector, const std::string& text) {
    SetControlValue(set, selector, std::vector<BYTE>(text.begin(), text.end()));
}

std::vector<BYTE> Firmware::ControlValue(const GUID& set, ULONG selector) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : controls_)
        if (e.set == set && e.selector == selector) return e.value;
    return {};
}

void Firmware::SetControlRules(const GUID& set, ULONG selector, ControlRules rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : rules_)
        if (entry.first.first == set && entry.first.second == selector) {
            entry.second = rules;
            return;
        }
    rules_.push_back({{set, selector}, rules});
}

Firmware::ControlRules Firmware::RulesLocked(const GUID& set, ULONG selector) const {
    for (const auto& entry : rules_)
        if (entry.first.first == set && entry.first.second == selector) return entry.second;
    // With no rules set, the defaults answer like a well-behaved device.
    return {};
}

void Firmware::SetPacketRules(const GUID& set, PacketRules rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : packet_rules_)
        if (entry.first == set) {
            entry.second = rules;
            return;
        }
    packet_rules_.emplace_back(set, rules);
}

Firmware::PacketRules Firmware::PacketRulesLocked(const GUID& set) const {
    for (const auto& entry : packet_rules_)
        if (entry.first == set) return entry.second;
    return {};
}

void Firmware::SetDeviceTexts(const DeviceTexts& texts, ULONG size) {
    auto text = [&](ULONG selector, const std::string& value) {
        AddControl(kDevicePropertiesUnit, selector, size, std::vector<BYTE>(value.begin(), value.end()));
    };
    text(12, texts.model_code);
    text(8, texts.fireware_version);
    text(9, texts.property_9);
    text(21, texts.property_21);
    text(22, texts.property_22);
}

void Firmware::SetFirewareVersion(const std::string& version) {
    SetControlText(kDevicePropertiesUnit, 8, version);
}

std::vector<Firmware::Request> Firmware::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void Firmware::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

HRESULT Firmware::Handle(const KSP_NODE& request, void* data, ULONG length, ULONG* returned) {
    const GUID& set = request.Property.Set;
    ULONG selector = request.Property.Id;
    bool is_set = (request.Property.Flags & KSPROPERTY_TYPE_SET) != 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every request is logged before intercept or lookup, including ones that fail; bytes are
        // kept only for a SET with a buffer.
        Request r{set, selector, request.Property.Flags, request.NodeId, {}, length};
        if (is_set && data != nullptr)
            r.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
        requests_.push_back(std::move(r));
    }
    if (intercept) {
        // An intercept that returns nullopt lets the request go on as usual.
        if (std::optional<HRESULT> hr = intercept(request, data, length, returned)) return *hr;
    }
    // Runs unlocked and before the lookup, so on_get can change the bytes that this GET then
    // returns.
    if (!is_set && on_get) on_get(*this, set, selector);
    std::vector<BYTE> written;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = FindLocked(set, selector, request.NodeId);
        if (e == nullptr) {
            // Tells an unknown selector in a known set apart from an unknown set.
            bool set_known = std::any_of(controls_.begin(), controls_.end(), [&](const Entry& c) {
                return c.set == set && (c.node == kAnyNode || c.node == request.NodeId);
            });
            return set_known ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
        }
        ULONG size = static_cast<ULONG>(e->value.size());
        ControlRules rules = RulesLocked(set, selector);
        if (!is_set) {
            // Only a GET with no buffer and zero length, on a control with a length_result, skips
            // the usual ERROR_MORE_DATA answer.
            if (data == nullptr && length == 0 && rules.length_result) {
                if (returned && rules.length_returned) *returned = *rules.length_returned;
                return *rules.length_result;
            }
            if (returned) *returned = size;
            // A 32-byte control read with length 16 reports 32 in returned and answers
            // ERROR_MORE_DATA.
            if (data == nullptr || length < size) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
            if (size > 0) std::memcpy(data, e->value.data(), size);
            return rules.get_result;
        }
        // A SET must give exactly the control's size.
        if (data == nullptr || length != size) return E_INVALIDARG;
        if (FAILED(rules.set_result)) return rules.set_result;
        if (size > 0) std::memcpy(e->value.data(), data, size);
        // The bytes are copied under the lock so that the reply and on_set can use them after it
        // is released.
        written = e->value;
        if (returned) *returned = 0;
    }
    if (selector == kPacketSelector && written.size() == 60) {
        std::function<std::string(BYTE, const std::vector<BYTE>&)> reply;
        PacketRules rules;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& unit : packet_units_)
                if (unit.first == set) reply = unit.second;
            rules = PacketRulesLocked(set);
        }
        if (reply) {
            // Bit 7 marks a request and the low seven bits are the command. The length in byte 2
            // is capped at 57 so that the payload, starting at byte 3, stays within 60 bytes; a
            // length of 200 reads 57 bytes.
            BYTE command = written[0] & 0x7F;
            std::size_t length = written[2] <= 57 ? written[2] : 57;
            std::string text =
                reply(command, std::vector<BYTE>(written.begin() + 3, written.begin() + 3 + length));
            if ((written[0] & 0x80) && rules.answer) {
                if (text.size() > 57) text.resize(57);
                std::vector<BYTE> packet(60, 0);
                // The reply's sequence byte wraps: 255 plus an offset of 1 gives 0.
                packet[0] = command ^ rules.command_xor;
                packet[1] = static_cast<BYTE>(written[1] + rules.sequence_offset);
                packet[2] = rules.length.value_or(static_cast<BYTE>(text.size()));
                std::copy(text.begin(), text.end(), packet.begin() + 3);
                // Stores the reply through SetControlValue, which locks again and writes the first
                // control of the set and selector on any node.
                SetControlValue(set, selector, packet);
            }
        }
    }
    // on_set hears the bytes as written, not the reply packet that may have replaced them.
    if (on_set) on_set(*this, set, selector, written);
    return S_OK;
}

}  // namespace orvane::platform::sim
