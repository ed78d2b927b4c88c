/*
 * Drives a camera disk through SCSI pass-through ioctls on a volume handle, using one heap request
 * buffer that every command zeroes, fills and sends in place. Open keeps the handle only after
 * checking the INQUIRY vendor bytes. Load, ReadStatus and WriteData each pass the vendor opcode
 * and a sub-command to SendCommand. The two retrying calls charge 500 ms of their budget per
 * failed try. WriteUpgradeHeader separately formats the text header placed before an image.
 */
#include "orvane/src/windows/scsi_device.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "orvane/platform/camera_upgrade_keys.h"
#include "orvane/platform/win/clock.h"

namespace orvane {
namespace {

// Timeouts are in seconds, as TimeOutValue takes them. kRetryStep is in milliseconds: it is both
// the Sleep length and the budget charged per failed try.
constexpr uint32_t kInquiryLength = 36;
constexpr uint32_t kInquiryTimeout = 2;
constexpr uint32_t kStatusTimeout = 10;
constexpr uint32_t kLoadTimeout = 10;
constexpr uint32_t kChunkTimeout = 60;
constexpr int32_t kRetryStep = 500;

// Data follows the 92-byte head and sense data sits at offset 60 of the same buffer, so one
// DeviceIoControl buffer carries the request, data and sense. Only 24 of the 32 sense bytes are
// announced.
void FillHeader(SCSI_PASS_THROUGH* header, uint8_t target, uint8_t cdb_length, bool data_in, uint32_t length,
                uint32_t timeout) {
    header->Length = sizeof(SCSI_PASS_THROUGH);
    header->TargetId = target;
    header->CdbLength = cdb_length;
    header->SenseInfoLength = 24;
    header->DataIn = data_in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    header->DataTransferLength = length;
    header->TimeOutValue = timeout;
    header->DataBufferOffset = kScsiRequestHeadSize;
    header->SenseInfoOffset = offsetof(ScsiPassThroughRequest, sense);
}

// Charges one step and stops at zero. A budget of 1200 goes 700, 200, 0, which gives three tries.
// Any budget under 500, zero and negative included, ends after the first failure.
int32_t Spend(int32_t budget) { return budget < kRetryStep ? 0 : budget - kRetryStep; }

}  // namespace

void WriteUpgradeHeader(UpgradeHeader* header) {
    std::memset(header->bytes, 0, sizeof header->bytes);
    const std::string magic(kUpgradeMagic);
    // The limit is one byte short of the buffer, so its last byte keeps the zero from memset. The
    // second line is appended at the offset the first call returned.
    int written =
        std::snprintf(header->bytes, sizeof header->bytes - 1, "%s %s\n", "#magic number", magic.c_str());
    if (written < 0) return;
    std::snprintf(header->bytes + written, sizeof header->bytes - 1 - written, "%s %s\n", "#file name",
                  "Q5-xxxxx-ZB2K7");
}

ScsiDevice::ScsiDevice(std::string path)
    : path_(std::move(path)), request_(std::make_unique<ScsiPassThroughRequest>()) {}

ScsiDevice::~ScsiDevice() { Close(); }

void ScsiDevice::Close() {
    if (Valid()) CloseHandle(handle_);
    handle_ = nullptr;
}

bool ScsiDevice::Open() {
    Close();
    handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    uint8_t inquiry[kInquiryLength] = {};
    // Vendor identification starts at INQUIRY byte 8, and only two bytes are compared.
    if (Inquiry(inquiry, sizeof inquiry) && std::memcmp(inquiry + 8, kScsiVendorCode.data(), 2) == 0)
        return true;
    // Another vendor's disk is not ours to talk to.
    Close();
    return false;
}

bool ScsiDevice::Send(uint32_t in_length, uint32_t out_length) {
    DWORD returned = 0;
    return DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH, request_.get(), in_length, request_.get(),
                           out_length, &returned, nullptr) != FALSE;
}

bool ScsiDevice::Inquiry(uint8_t* data, uint32_t length) {
    if (length > kScsiDataAreaSize) return false;
    std::memset(request_.get(), 0, sizeof *request_);
    // INQUIRY goes to target 1, while vendor commands go to target 0. Its allocation length is
    // always 36, so at most 36 bytes arrive however large length is.
    FillHeader(&request_->header, 1, 6, true, kInquiryLength, kInquiryTimeout);
    const uint8_t cdb[6] = {0x12, 0, 0, 0, kInquiryLength, 0};
    std::memcpy(request_->header.Cdb, cdb, sizeof cdb);
    const bool ok = Send(sizeof(SCSI_PASS_THROUGH), kScsiRequestHeadSize + kInquiryLength);
    std::memcpy(data, request_->data, length);
    return ok;
}

bool ScsiDevice::SendCommand(uint8_t opcode, uint8_t subcommand, bool data_in, uint32_t length, void* data,
                             uint32_t timeout_s) {
    if (length > kScsiDataAreaSize || (length != 0 && data == nullptr)) return false;
    std::memset(request_.get(), 0, sizeof *request_);
    FillHeader(&request_->header, 0, sizeof(ScsiVendorCommand), data_in, length, timeout_s);
    // The transfer length goes big-endian into CDB bytes 6 to 9: 32768 becomes 00 00 80 00.
    const ScsiVendorCommand command{{opcode, subcommand, 0, 0, 0, 0, static_cast<uint8_t>(length >> 24),
                                     static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                                     static_cast<uint8_t>(length)}};
    std::memcpy(request_->header.Cdb, command.bytes, sizeof command.bytes);
    if (length != 0) std::memcpy(request_->data, data, length);
    // Both directions pass head plus data, so data-out payloads go out and data-in replies come
    // back in the same buffer.
    const bool ok = Send(kScsiRequestHeadSize + length, kScsiRequestHeadSize + length);
    if (data_in && length != 0) std::memcpy(data, request_->data, length);
    return ok;
}

bool ScsiDevice::Load(const void* block, uint32_t length) {
    return SendCommand(kScsiVendorOpcode, kLoad, false, length, const_cast<void*>(block), kLoadTimeout);
}

bool ScsiDevice::ReadStatus(void* status, uint32_t length, int32_t budget) {
    std::memset(status, 0xFF, 4);
    for (;;) {
        if (SendCommand(kScsiVendorOpcode, kReadStatus, true, length, status, kStatusTimeout)) return true;
        Sleep(kRetryStep);
        budget = Spend(budget);
        if (budget == 0) return false;
    }
}

bool ScsiDevice::WriteData(const void* data, uint32_t length, bool last, int32_t budget) {
    if (length == 0) return true;
    for (;;) {
        if (SendCommand(kScsiVendorOpcode, last ? kWriteLastChunk : kWriteChunk, false, length,
                        const_cast<void*>(data), kChunkTimeout))
            return true;
        // There is no sleep here, so a budget of 1000 allows two back-to-back tries.
        budget = Spend(budget);
        if (budget == 0) return false;
    }
}

}  // namespace orvane
