/*
 * Reads a local file whole and passes it to a simulated device core through its begin, data and
 * end steps, giving the file's length and the 32-bit sum of its bytes.
 */
#include "tests/support/core_upload.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"

namespace testsupport {

bool UploadToCore(sim::DeviceCore& core, const wchar_t* local, const char* remote) {
    FILE* f = platform::OpenFile(local, "rb");
    if (f == nullptr) return false;
    std::string data;
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    std::fclose(f);
    uint32_t sum = 0;
    // Casting to unsigned char makes bytes above 127 add their value: 0xFF adds 255, not -1. The
    // sum wraps modulo 2^32.
    for (char c : data) sum += static_cast<unsigned char>(c);
    const auto size = static_cast<uint32_t>(data.size());
    // The && chain stops at the first refusal. The whole content goes in a single FileData call.
    return core.BeginFile(remote, size) && core.FileData(data.data(), data.size()) &&
           core.EndFile(remote, size, sum);
}

}  // namespace testsupport
