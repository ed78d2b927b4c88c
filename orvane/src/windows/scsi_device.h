// The camera disk's SCSI target through the pass-through control: INQUIRY and the vendor
// command 0xE8 that carries a firmware payload, with the records of that exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane/platform/win/storage.h"

namespace orvane {

// Sub-commands of the vendor command.
enum ScsiSubCommand : uint8_t {
    kWriteChunk = 1,
    kReadStatus = 2,
    kWriteLastChunk = 4,
    kLoad = 5,
};

inline constexpr uint8_t kScsiVendorOpcode = 0xE8;
inline constexpr uint32_t kScsiDataAreaSize = 65536;
inline constexpr uint32_t kScsiChunkSize = 32768;

// The buffer of every pass-through request: the header, sense data and the data area.
struct ScsiPassThroughRequest {
    SCSI_PASS_THROUGH header;
    uint8_t filler[4];
    uint8_t sense[32];
    uint8_t data[kScsiDataAreaSize];
};
inline constexpr uint32_t kScsiRequestHeadSize = 92;
static_assert(offsetof(ScsiPassThroughRequest, sense) == 60);
static_assert(offsetof(ScsiPassThroughRequest, data) == kScsiRequestHeadSize);

// The 10-byte CDB of the vendor command.
struct ScsiVendorCommand {
    uint8_t bytes[10];
};

// The Load announcement: 0xFFFFFFFF, the payload length and its MD5 digest, little-endian.
struct LoadBlock {
    uint8_t bytes[24];
};

// What a status read answers; 0x0D 0x00 in bytes 0 and 1 mean the camera took the image.
struct ScsiStatusReply {
    uint8_t bytes[4];
};

// The header put in front of an image that does not begin with "#magic".
inline constexpr std::size_t kUpgradeHeaderSize = 16384;
struct UpgradeHeader {
    char bytes[kUpgradeHeaderSize];
};
// Zero-fills `header` and writes its two text lines.
void WriteUpgradeHeader(UpgradeHeader* header);

class ScsiDevice {
  public:
    // `path` is a volume path, "\\.\X:".
    explicit ScsiDevice(std::string path);
    ~ScsiDevice();
    ScsiDevice(const ScsiDevice&) = delete;
    ScsiDevice& operator=(const ScsiDevice&) = delete;

    // Opens the volume (closing a handle already open) and keeps it only when its INQUIRY
    // vendor identification begins with kScsiVendorCode.
    bool Open();
    void Close();
    // Standard INQUIRY; `length` bytes of the answer are copied to `data` whatever the outcome.
    bool Inquiry(uint8_t* data, uint32_t length);
    // One vendor command; data in commands start from what `data` holds.
    bool SendCommand(uint8_t opcode, uint8_t subcommand, bool data_in, uint32_t length, void* data,
                     uint32_t timeout_s);
    bool Load(const void* block, uint32_t length);
    // Retries a failed read 500 ms later until `budget` milliseconds are used up.
    bool ReadStatus(void* status, uint32_t length, int32_t budget);
    // Retries a failed chunk at once, counting 500 ms of `budget` per try.
    bool WriteData(const void* data, uint32_t length, bool last, int32_t budget);

    HANDLE handle() const { return handle_; }

  private:
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    bool Send(uint32_t in_length, uint32_t out_length);

    HANDLE handle_ = nullptr;
    std::string path_;
    std::unique_ptr<ScsiPassThroughRequest> request_;
};

}  // namespace orvane
