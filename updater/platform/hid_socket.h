// HID interfaces of the simulated microphone array served over a local (unix) socket.
// The frames below are shared with the simulator's server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace platform {

// Frame: u32 body length (little-endian), u8 type, body.
enum class HidSocketFrame : uint8_t {
    kList = 1,              // client: no body; server answers kListReply
    kAttributes = 2,        // client: UTF-8 path; server answers kAttributesReply
    kOpen = 3,              // client: UTF-8 path; server answers kOpenReply, then the link stays
    kWrite = 4,             // client: u32 id, report bytes
    kListReply = 10,        // u32 count, then per path: u32 length, UTF-8 bytes
    kAttributesReply = 11,  // u8 ok, u16 vendor, u16 product, u16 version
    kOpenReply = 12,        // u8 ok
    kInput = 13,            // an input report
    kWriteDone = 14,        // u32 id, u32 bytes, u32 error
};

// Frames larger than this are refused from the peer.
constexpr uint32_t kHidSocketMaxFrame = 1u << 20;

bool HidSocketSend(int fd, HidSocketFrame type, const std::vector<uint8_t>& body);
// False at end of stream, on error or on a frame that is too large.
bool HidSocketReceive(int fd, HidSocketFrame* type, std::vector<uint8_t>* body);
// A connected client socket, or -1.
int HidSocketConnect(const std::string& path);

void PutU16(std::vector<uint8_t>* out, uint16_t v);
void PutU32(std::vector<uint8_t>* out, uint32_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);

class HidSocketBackend : public HidBackend {
  public:
    explicit HidSocketBackend(std::string socketPath);
    std::vector<std::wstring> ListInterfaces() override;
    bool GetAttributes(const std::wstring& path, HidAttributes* out) override;
    std::unique_ptr<HidHandle> Open(const std::wstring& path) override;

  private:
    std::string mPath;
};

}  // namespace platform
