// The firmware model of a simulated camera: the controls behind its extension units.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::sim {

// The camera's firmware behind its extension units: controls addressed by property set and
// selector on a topology node, with hooks that script replies.
class Firmware {
  public:
    static constexpr ULONG kAnyNode = 0xFFFFFFFF;
    struct Request {
        GUID set;
        ULONG selector;
        ULONG flags;
        ULONG node;
        std::vector<BYTE> data;  // bytes written by a SET
        ULONG length;
    };

    // The 60-byte packet control (selector 31) of a unit: a written request whose command has
    // bit 7 set is answered by `reply(command, payload)`, which the next read returns as a reply
    // packet (command, the request's sequence number, the text's length, the text cut to 57
    // bytes); a plain write (bit 7 clear) goes to `reply` too and its answer is ignored.
    static constexpr ULONG kPacketSelector = 31;
    void AddPacketControl(const GUID& set,
                          std::function<std::string(BYTE command, const std::vector<BYTE>& payload)> reply,
                          ULONG node = kAnyNode);

    // Adds (or replaces) a control of `size` bytes holding `value` (zero-padded or cut to size).
    void AddControl(const GUID& set, ULONG selector, ULONG size, std::vector<BYTE> value = {},
                    ULONG node = kAnyNode);
    void SetControlValue(const GUID& set, ULONG selector, std::vector<BYTE> value);
    void SetControlText(const GUID& set, ULONG selector, const std::string& text);
    std::vector<BYTE> ControlValue(const GUID& set, ULONG selector) const;
    std::vector<Request> Requests() const;
    void ClearRequests();

    // How one control answers beyond its bytes; the defaults are those of a well-behaved device.
    struct ControlRules {
        // The length query (a GET without a buffer) answers ERROR_MORE_DATA with the control's
        // size; a device may answer another result instead, with or without a byte count.
        std::optional<HRESULT> length_result = std::nullopt;
        std::optional<ULONG> length_returned = std::nullopt;
        // A GET copies the bytes and then answers this, so a failed read may still leave text.
        HRESULT get_result = S_OK;
        // A SET answering a failure stores nothing.
        HRESULT set_result = S_OK;
    };
    // For the control of that set and selector on every node; replaces earlier rules.
    void SetControlRules(const GUID& set, ULONG selector, ControlRules rules);

    // How the packet control of a unit shapes its replies; the defaults answer each request
    // exactly. A reply is built only for a request (command bit 7 set).
    struct PacketRules {
        int sequence_offset = 0;                    // added to the request's sequence number
        BYTE command_xor = 0;                       // flips bits of the reply's command byte
        std::optional<BYTE> length = std::nullopt;  // byte 2 instead of the text's length
        bool answer = true;                         // false: the control keeps the request as written
    };
    void SetPacketRules(const GUID& set, PacketRules rules);

    // The camera's device texts, on the device-properties unit: the model code (selector 12), the
    // firmware version (8) and three more texts (9, 21, 22).
    static constexpr GUID kDevicePropertiesUnit = {
        0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};
    struct DeviceTexts {
        std::string model_code = "RX50620";
        std::string fireware_version = "V100-20240101-000000";
        std::string property_9;
        std::string property_21;
        std::string property_22;
    };
    // Adds the five text controls, each of `size` bytes holding its text NUL-padded (a text of
    // `size` bytes or more fills the control without a NUL), on any node.
    void SetDeviceTexts(const DeviceTexts& texts, ULONG size = 32);
    // The version text the camera reports from now on, as an installed image changes it.
    void SetFirewareVersion(const std::string& version);

    // Called after a SET has been stored in a control (under no lock of the firmware).
    std::function<void(Firmware& fw, const GUID& set, ULONG selector, const std::vector<BYTE>& written)>
        on_set;
    // Called before a GET is answered.
    std::function<void(Firmware& fw, const GUID& set, ULONG selector)> on_get;
    // Takes a request over entirely when it answers a value.
    std::function<std::optional<HRESULT>(const KSP_NODE& request, void* data, ULONG length, ULONG* returned)>
        intercept;

    // One kernel-streaming property request of a node.
    HRESULT Handle(const KSP_NODE& request, void* data, ULONG length, ULONG* returned);

  private:
    struct Entry {
        GUID set;
        ULONG selector;
        ULONG node;
        std::vector<BYTE> value;
    };
    Entry* FindLocked(const GUID& set, ULONG selector, ULONG node);
    ControlRules RulesLocked(const GUID& set, ULONG selector) const;
    PacketRules PacketRulesLocked(const GUID& set) const;
    mutable std::mutex mutex_;
    std::vector<Entry> controls_;
    std::vector<std::pair<std::pair<GUID, ULONG>, ControlRules>> rules_;
    std::vector<std::pair<GUID, PacketRules>> packet_rules_;
    std::vector<std::pair<GUID, std::function<std::string(BYTE, const std::vector<BYTE>&)>>> packet_units_;
    std::vector<Request> requests_;
};

}  // namespace orvane::platform::sim
