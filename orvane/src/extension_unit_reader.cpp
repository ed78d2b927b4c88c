/*
 * Forwards each read to a unit that the reader does not own. Each Read passes its selector from
 * extension_unit_selectors.h, such as 12 for the model code or 8 for the firmware version, to
 * GetControlString. It returns that call's result unchanged.
 */
#include "orvane/src/extension_unit_reader.h"

#include "orvane/src/extension_unit_selectors.h"

namespace orvane {

ExtensionUnitReader::ExtensionUnitReader(UvcExtensionUnitsInterface* units) : units(units) {}

bool ExtensionUnitReader::ReadModelCode(std::string* value) {
    return units->GetControlString(kModelCodeSelector, value);
}

bool ExtensionUnitReader::ReadProperty9(std::string* value) {
    return units->GetControlString(kProperty9Selector, value);
}

bool ExtensionUnitReader::ReadProperty22(std::string* value) {
    return units->GetControlString(kProperty22Selector, value);
}

bool ExtensionUnitReader::ReadProperty21(std::string* value) {
    return units->GetControlString(kProperty21Selector, value);
}

bool ExtensionUnitReader::ReadFirewareVersion(std::string* value) {
    return units->GetControlString(kFirewareVersionSelector, value);
}

}  // namespace orvane
