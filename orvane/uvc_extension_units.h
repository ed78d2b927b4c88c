// Vendor extension-unit controls of a UVC camera. The library makes these for its own use.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/export.h"

namespace orvane {

// Every operation returns success as a bool and is pure virtual, so each implementation supplies
// all of them. Values come back through pointer arguments.
class ORVANE_EXPORT UvcExtensionUnitsInterface {
  public:
    UvcExtensionUnitsInterface();
    UvcExtensionUnitsInterface(const UvcExtensionUnitsInterface& other);
    UvcExtensionUnitsInterface& operator=(const UvcExtensionUnitsInterface& other);

    virtual bool GetControlLength(uint32_t selector, uint32_t* length) = 0;
    virtual bool GetControl(uint32_t selector, void* data, uint32_t length) = 0;
    virtual bool GetControlString(uint32_t selector, std::string* value) = 0;
    virtual bool SetControl(uint32_t selector, const void* data, uint32_t length) = 0;
    virtual bool SetControlString(uint32_t selector, std::string value) = 0;
    virtual bool ExchangePacket(uint32_t command, std::string* reply) = 0;
    virtual bool WritePacket(uint8_t command, std::string payload) = 0;
    // Being virtual, deleting an implementation through this interface runs that implementation's
    // destructor.
    virtual ~UvcExtensionUnitsInterface();
};

}  // namespace orvane
