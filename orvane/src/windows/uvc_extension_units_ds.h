// Vendor extension-unit controls of a camera, reached through its capture filter's
// kernel-streaming topology.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/windows/com_ptr.h"
#include "orvane/uvc_extension_units.h"

namespace orvane {

// Sequence number of the next packet, shared by every unit; wraps from 255 to 0.
extern std::atomic<uint8_t> PacketSequence;

// The 60-byte packet carried on kPacketSelector.
inline constexpr uint32_t kXuPacketSize = 60;
inline constexpr uint32_t kXuPacketMaxPayload = 57;

class UvcExtensionUnitsDS : public UvcExtensionUnitsInterface {
  public:
    // The filter is not owned and no reference is taken: it must outlive the unit.
    explicit UvcExtensionUnitsDS(IBaseFilter* filter);
    ~UvcExtensionUnitsDS() override;

    // Finds the first extension node of the filter's topology and the node that answers on it;
    // must succeed before any other operation is called.
    bool Init(const GUID& property_set);

    bool GetControlLength(uint32_t selector, uint32_t* length) override;
    bool GetControl(uint32_t selector, void* data, uint32_t length) override;
    bool GetControlString(uint32_t selector, std::string* value) override;
    bool SetControl(uint32_t selector, const void* data, uint32_t length) override;
    bool SetControlString(uint32_t selector, std::string value) override;
    bool ExchangePacket(uint32_t command, std::string* reply) override;
    bool WritePacket(uint8_t command, std::string payload) override;

    uint32_t node() const { return node_id; }

  private:
    // One KSP_NODE request on the unit's node and property set.
    HRESULT Property(uint32_t selector, ULONG flags, void* data, uint32_t length, ULONG* returned);

    IBaseFilter* filter;
    ComPtr<IKsControl> ks_control;
    uint32_t node_id = 0;
    GUID property_set{};
};

}  // namespace orvane
