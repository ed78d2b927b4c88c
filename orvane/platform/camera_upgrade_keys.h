// The two keys of the camera's firmware upgrade, in one place for the library and the
// simulated cameras. The maker's values are not known here; these are development values. A
// build sets others through the CMake cache variables of the same names (orvane/CMakeLists.txt):
//   -DORVANE_SCSI_VENDOR_CODE=AB -DORVANE_UPGRADE_MAGIC=ABCDEF
#pragma once

#include <string_view>

// Two ASCII characters: the start of the vendor identification in the camera disk's INQUIRY data.
#ifndef ORVANE_SCSI_VENDOR_CODE
#define ORVANE_SCSI_VENDOR_CODE "OV"
#endif
// Six ASCII characters after "#magic number" in the header put in front of an image.
#ifndef ORVANE_UPGRADE_MAGIC
#define ORVANE_UPGRADE_MAGIC "OVUPG1"
#endif

namespace orvane {

inline constexpr std::string_view kScsiVendorCode = ORVANE_SCSI_VENDOR_CODE;
inline constexpr std::string_view kUpgradeMagic = ORVANE_UPGRADE_MAGIC;
static_assert(kScsiVendorCode.size() == 2, "the SCSI vendor code is two characters");
static_assert(kUpgradeMagic.size() == 6, "the upgrade magic is six characters");

}  // namespace orvane
