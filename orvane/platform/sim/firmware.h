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
    mutable std::mutex mutex_;
    std::vector<Entry> controls_;
    std::vector<std::pair<GUID, std::function<std::string(BYTE, const std::vector<BYTE>&)>>> packet_units_;
    std::vector<Request> requests_;
};

}  // namespace orvane::platform::sim
