// The camera's extension-unit controls that the library uses. The property sets and selectors
// are fixed by the camera's firmware.
#pragma once

#include <cstdint>

#include "orvane/platform/win/win_types.h"

namespace orvane {

// Device texts: model code, firmware version and three more.
inline constexpr GUID kDevicePropertiesXuGuid = {
    0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};
// Switches a model-1 device to its SCSI upgrade mode.
inline constexpr GUID kScsiModeXuGuid = {
    0xC987A729, 0x59D3, 0x4569, {0x84, 0x67, 0xFF, 0x08, 0x49, 0xFC, 0x19, 0xE8}};
// Disk mode: switch, start of the installation, state and progress.
inline constexpr GUID kDiskModeXuGuid = {
    0xB2892F2D, 0x85BA, 0x4501, {0x91, 0x19, 0x5C, 0x12, 0xA2, 0x4B, 0xF2, 0xC0}};

// Selectors of kDevicePropertiesXuGuid; each reads as a text of the length the device reports.
inline constexpr uint32_t kFirewareVersionSelector = 8;
inline constexpr uint32_t kProperty9Selector = 9;
inline constexpr uint32_t kModelCodeSelector = 12;
inline constexpr uint32_t kProperty21Selector = 21;
inline constexpr uint32_t kProperty22Selector = 22;

// kScsiModeXuGuid: one byte, 0xAB switches.
inline constexpr uint32_t kScsiModeSwitchSelector = 19;
// kDiskModeXuGuid: the 60-byte disk upgrade control.
inline constexpr uint32_t kDiskUpgradeControlSelector = 6;

// The 60-byte request/reply packet, on any unit.
inline constexpr uint32_t kPacketSelector = 31;

}  // namespace orvane
