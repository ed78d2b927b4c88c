// The RFC 1321 message digest, used to announce a firmware payload to the camera.
#pragma once

#include <cstdint>

namespace orvane {

struct Md5Context {
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // a block not yet complete
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const uint8_t* data, uint32_t length);
// Pads, appends the bit count, writes the digest and wipes the context.
void Md5Final(uint8_t digest[16], Md5Context* context);
// Processes one 64-byte block into the state.
void Md5Transform(Md5Context* context, const uint8_t block[64]);

}  // namespace orvane
