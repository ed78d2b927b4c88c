// A file upload straight into a simulated device core, for tests whose update API talks to a
// core in process: what the HID and serial links would carry, without the links.
#pragma once

#include "sim/device_core.h"

namespace testsupport {

// Sends the local file to the core as `remote`, with its length and byte sum; false when the
// file cannot be read or the core refuses any step.
bool UploadToCore(sim::DeviceCore& core, const wchar_t* local, const char* remote);

}  // namespace testsupport
