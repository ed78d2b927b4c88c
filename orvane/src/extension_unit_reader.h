// Reads the device texts of a camera through its device-properties extension unit.
#pragma once

#include <string>

#include "orvane/uvc_extension_units.h"

namespace orvane {

class ExtensionUnitReader {
  public:
    // The unit is not owned; it must be on kDevicePropertiesXuGuid and outlive the reader.
    explicit ExtensionUnitReader(UvcExtensionUnitsInterface* units);

    // Each returns the unit's GetControlString result; a failed read may still have changed the
    // text (see UvcExtensionUnitsInterface::GetControlString).
    bool ReadModelCode(std::string* value);
    bool ReadProperty9(std::string* value);
    bool ReadProperty22(std::string* value);
    bool ReadProperty21(std::string* value);
    bool ReadFirewareVersion(std::string* value);

  private:
    UvcExtensionUnitsInterface* units;
};

}  // namespace orvane
