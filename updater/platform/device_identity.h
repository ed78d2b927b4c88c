// Identities of the microphone array and the constants of its challenge-response, in one
// place for the program and the simulated device. The maker's values are not known here;
// these are development values. A build sets others through the CMake cache variables of
// the same names (see updater/CMakeLists.txt), e.g.
//   -DPONDREL_HID_VENDOR_IDS="0x1234,0x5678" -DPONDREL_HID_AUTH_MASK_A=0x01020304
#pragma once

#include <cstdint>

// First and second vendor ID.
#ifndef PONDREL_HID_VENDOR_IDS
#define PONDREL_HID_VENDOR_IDS 0xFFF0, 0xFFF1
#endif
// Product IDs of the eight built-in identities: 1 to 6 under the first vendor, 7 and 8
// under the second; 1 and 8 are the recovery-mode identities. The high byte of the first
// also names the block of 256 product IDs supported under the first vendor.
#ifndef PONDREL_HID_PRODUCT_IDS
#define PONDREL_HID_PRODUCT_IDS 0x5A00, 0x5A01, 0x5A02, 0x5A03, 0x6101, 0x6102, 0x0201, 0x0200
#endif
#ifndef PONDREL_HID_AUTH_ADDEND
#define PONDREL_HID_AUTH_ADDEND 0x9E3779B9u
#endif
#ifndef PONDREL_HID_AUTH_SHIFT_MASK
#define PONDREL_HID_AUTH_SHIFT_MASK 0x1Fu
#endif
#ifndef PONDREL_HID_AUTH_MASK_A
#define PONDREL_HID_AUTH_MASK_A 0x5A5AC3C3u
#endif
#ifndef PONDREL_HID_AUTH_MASK_B
#define PONDREL_HID_AUTH_MASK_B 0x3C96A50Fu
#endif

namespace device_identity {

inline constexpr uint16_t kVendorIds[2] = {PONDREL_HID_VENDOR_IDS};
inline constexpr uint16_t kProductIds[8] = {PONDREL_HID_PRODUCT_IDS};

inline constexpr uint32_t kAuthAddend = PONDREL_HID_AUTH_ADDEND;
inline constexpr uint32_t kAuthShiftMask = PONDREL_HID_AUTH_SHIFT_MASK;
inline constexpr uint32_t kAuthMaskA = PONDREL_HID_AUTH_MASK_A;
inline constexpr uint32_t kAuthMaskB = PONDREL_HID_AUTH_MASK_B;
static_assert(kAuthShiftMask < 32, "the shift mask must keep shift counts below 32");

}  // namespace device_identity
