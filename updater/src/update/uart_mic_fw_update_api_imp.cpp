/*
 * Speaks the update API over the UART link. OpenDevice and ListDevices open the port and probe
 * devices; the other calls wrap texts, files and read requests into link frames. Every call shares
 * one UartLink: its address, its device buffer size and its two buffers. Each exchange overwrites
 * the reply that the previous one left in rxBuffer. OpenDevice reads the device's frame size,
 * which bounds every later request, and ReadDeviceOsRelease gathers the device's version record
 * chunk by chunk before parsing it.
 */
#include "src/update/uart_mic_fw_update_api_imp.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

UartMicFwUpdateApiImp* UartApiInstance = nullptr;

namespace {
constexpr const char* kVersionRecordPath = "/etc/os-release";
constexpr int kVersionBufferSize = 4096;
constexpr int kReadRequestSize = 23;  // header, offset and "/etc/os-release" with its NUL
constexpr uint16_t kMinDeviceBuffer = 64;
constexpr uint16_t kMaxDeviceBuffer = 0xFFF0;
constexpr uint8_t kListAddressFirst = 1;
constexpr uint8_t kListAddressLast = 10;
constexpr int kListPasses = 10;
constexpr int kIdentifyDataSize = 18;

void RequestHeader(uint8_t* tx, uint8_t address, uint8_t command) {
    tx[0] = address;
    tx[1] = kUartRequest;
    tx[2] = command;
}
}  // namespace

UartMicFwUpdateApiImp::UartMicFwUpdateApiImp() : UsbMicFwUpdateApiCommon(kIdleStepMs) {
    UartApiInstance = nullptr;
    mForce = 0;
    mLastPrintedPercent = -1;
    // Every later request and reply goes through this link's buffers.
    mLink = new UartLink;
}

UartMicFwUpdateApiImp::~UartMicFwUpdateApiImp() {
    if (mLink != nullptr) {
        mLink->channel.Close();
        delete mLink;
        mLink = nullptr;
    }
}

void UartMicFwUpdateApiImp::SetTimeouts(const UartTimeouts& timeouts) { mLink->timeouts = timeouts; }

bool UartMicFwUpdateApiImp::OpenDevice() {
    // Any earlier channel is closed, and the device buffer falls back to the default, so probing
    // starts with the smallest request size.
    mLink->channel.Close();
    mLink->portName = mPortName;
    mLink->channel.core = UartCoreOpen(mPortName);
    mLink->connected = mLink->channel.core != nullptr ? 1 : 0;
    mLink->mDevRxBufSize = kUartDefaultDevRxBufSize;
    if (mLink->channel.core == nullptr) return false;

    const uint32_t start = GetLocalTimeMs();
    uint8_t probe[4];
    for (;;) {
        RequestHeader(probe, mLink->address, kUartProbe);
        probe[3] = 0;
        // A reply too short to carry the ready byte and the buffer size counts as none.
        if (mLink->Transact(probe, 4, mLink->timeouts.probeMs) == 0 && mLink->rxLength >= 7) {
            // Bytes 5 and 6 give the device's frame size, little-endian. It is clamped to
            // 64..0xFFF0, and the 5 bytes of frame overhead are taken off, so mDevRxBufSize ends
            // up between 59 and 65515.
            uint16_t size = GetU16(mLink->rxBuffer + 5);
            if (size < kMinDeviceBuffer) size = kMinDeviceBuffer;
            if (size > kMaxDeviceBuffer) size = kMaxDeviceBuffer;
            mLink->mDevRxBufSize = static_cast<uint16_t>(size - 5);
            // A nonzero byte 4 ends the probing. The size above is kept even from an answer where
            // byte 4 is 0.
            if (mLink->rxBuffer[4] != 0) return true;
        }
        // The window is tested after each try, so the whole wait can exceed openWindowMs by up to
        // one probe's time-out.
        if (static_cast<int32_t>(GetLocalTimeMs() - start) > mLink->timeouts.openWindowMs) return false;
        platform::Sleep(static_cast<uint32_t>(mLink->timeouts.probePauseMs));
    }
}

int UartMicFwUpdateApiImp::ReadDeviceOsRelease() {
    char buffer[kVersionBufferSize] = {};
    uint32_t offset = 0;
    for (;;) {
        // Reading goes in chunks at a growing offset. The 23-byte request must stay below the
        // device buffer.
        if (mLink == nullptr || mLink->mDevRxBufSize < kReadRequestSize + 1) break;
        uint8_t* tx = mLink->txBuffer;
        RequestHeader(tx, mLink->address, kUartReadFile);
        PutU32(tx + 3, offset);
        std::memcpy(tx + 7, kVersionRecordPath, std::strlen(kVersionRecordPath) + 1);
        if (mLink->Transact(tx, kReadRequestSize, mLink->timeouts.readMs) != 0) break;
        if (mLink->rxLength < 6) break;
        // Reply data is a 16-bit little-endian count at byte 4, followed by the bytes from byte 6.
        const uint32_t n = GetU16(mLink->rxBuffer + 4);
        // A count of 0 ends the record. A chunk that would reach 4096 bytes also stops the
        // reading, which keeps at least one zero byte after the text in the zeroed buffer.
        if (n == 0 || offset + n >= kVersionBufferSize) break;
        // Never take more bytes than the reply carried.
        if (n > static_cast<uint32_t>(mLink->rxLength - 6)) break;
        std::memcpy(buffer + offset, mLink->rxBuffer + 6, n);
        offset += n;
    }
    // Every stop, error or not, parses what has arrived so far. ParseText drops a last line
    // without a line break, so a record cut short loses only its partial line.
    mDeviceInfo.ParseText(buffer);
    return mDeviceInfo.IsValid() ? kResultOk : kResultBadDeviceVersion;
}

bool UartMicFwUpdateApiImp::ReadDeviceVersion() {
    // Cleared first, so a failed read leaves no old version text.
    mFullVersion.clear();
    if (ReadDeviceOsRelease() != kResultOk) return false;
    mFullVersion = mDeviceInfo.JoinFullVersion();
    return true;
}

bool UartMicFwUpdateApiImp::IsDeviceMatched() {
    // The read's result is not used: the comparison runs on whatever the read left in mDeviceInfo.
    ReadDeviceOsRelease();
    return CompareMatched();
}

bool UartMicFwUpdateApiImp::IsPackageNewer() {
    ReadDeviceOsRelease();
    return CompareNewer();
}

int UartMicFwUpdateApiImp::Update() {
    UpdateTransport transport;
    // The transport turns the 1/0 results of SendCommand and SendFile into bools for RunUpdate.
    transport.sendCommand = [this](const char* text, int len, int timeoutMs) {
        return SendCommand(text, len, timeoutMs) != 0;
    };
    transport.sendFile = [this](const wchar_t* localPath, const char* remotePath) {
        return SendFile(localPath, remotePath) != 0;
    };
    return RunUpdate(transport);
}

int UartMicFwUpdateApiImp::GetDeviceCount() { return mListCount; }

bool UartMicFwUpdateApiImp::IsDeviceOccupied() { return false; }

int UartMicFwUpdateApiImp::AddDeviceId(int /*vid*/, int /*pid*/) { return 1; }

void UartMicFwUpdateApiImp::SetPort(const char* port) { mPortName = port; }

void UartMicFwUpdateApiImp::SetAddress(int address) {
    // Only 1 to 254 are accepted; any other value leaves the address unchanged. ListDevices sets
    // addresses itself, 0 included.
    if (address >= 1 && address <= 254) mLink->address = static_cast<uint8_t>(address);
}

int UartMicFwUpdateApiImp::SendCommand(const char* text, int len, int timeoutMs) {
    if (mLink == nullptr || text == nullptr || len <= 0) return 0;
    uint8_t* tx = mLink->txBuffer;
    int payloadLen = 0;
    // A runcmd request is the header plus the text after "runcmd:". For "runcmd:ls" with len 9, 2
    // bytes are copied and 5 are sent.
    if (len >= 8 && std::strncmp(text, "runcmd:", 7) == 0) {
        payloadLen = len - 4;
        if (mLink->mDevRxBufSize < payloadLen) return 0;
        RequestHeader(tx, mLink->address, kUartRunCommand);
        std::memcpy(tx + 3, text + 7, static_cast<size_t>(len - 7));
    } else if (len == 14 && std::strncmp(text, "start update:", 13) == 0) {
        payloadLen = 3;
        RequestHeader(tx, mLink->address, kUartStartUpdate);
    } else if (len == 13 && std::strncmp(text, "stop update:", 12) == 0) {
        payloadLen = 3;
        RequestHeader(tx, mLink->address, kUartStopUpdate);
    } else {
        // Unknown text yields 0, the same as a failed exchange.
        return 0;
    }
    return mLink->Transact(tx, payloadLen, timeoutMs) == 0 ? 1 : 0;
}

int UartMicFwUpdateApiImp::SendFile(const wchar_t* localPath, const char* remoteName) {
    if (mLink == nullptr) return 0;
    return mLink->SendFile(localPath, remoteName) ? 1 : 0;
}

uint8_t* UartMicFwUpdateApiImp::SendReadRequest(const char* path, int offset) {
    if (mLink == nullptr) return nullptr;
    return mLink->SendReadRequest(path, static_cast<uint32_t>(offset));
}

uint8_t* UartMicFwUpdateApiImp::GetRxBuffer() { return mLink != nullptr ? mLink->rxBuffer : nullptr; }

UartDeviceListEntry* UartMicFwUpdateApiImp::ListDevices() {
    mLink->portName = mPortName;
    mLink->channel.Close();
    // The port is reopened on every listing, with the device buffer back at its default.
    mLink->channel.core = UartCoreOpen(mPortName);
    mLink->connected = mLink->channel.core != nullptr ? 1 : 0;
    mLink->mDevRxBufSize = kUartDefaultDevRxBufSize;
    if (mLink->channel.core == nullptr) return nullptr;

    const UartTimeouts& t = mLink->timeouts;
    int found = 0;
    uint8_t request[3 + kUartDeviceListSize];
    // Each round rebuilds the table from scratch, so the count kept is that of the last round run.
    for (int pass = 0; pass < kListPasses; ++pass) {
        std::memset(mList, 0, sizeof mList);
        uint8_t addresses[kUartDeviceListSize] = {};
        int listed = 0;
        found = 0;
        uint8_t conflict = 0;
        for (uint8_t a = kListAddressFirst; a <= kListAddressLast; ++a) {
            mLink->address = a;
            RequestHeader(request, a, kUartIdentify);
            request[3] = 0;
            const int result = mLink->Transact(request, 4, t.identifyMs);
            // A valid answer echoes the asked address in byte 4. Up to 18 bytes from there fill
            // the next table entry.
            if (result == 0 && mLink->rxLength >= 5 && mLink->rxBuffer[4] == a) {
                addresses[listed++] = a;
                // A short answer still names its device; what it left out stays zero.
                const int carried = std::min(mLink->rxLength - 4, kIdentifyDataSize);
                std::memcpy(&mList[found++], mLink->rxBuffer + 4, static_cast<size_t>(carried));
                platform::Sleep(static_cast<uint32_t>(t.listPauseMs));
                continue;
            }
            // rxByteCount tells whether anything came back on a failed try. It is reset so the
            // next address starts from 0.
            const int heard = mLink->channel.rxByteCount;
            mLink->channel.rxByteCount = 0;
            if (heard == 0) continue;
            // Bytes but no valid answer: devices talking over each other.
            if (conflict == 0) {
                // The first garbled address receives the assignment. Later garbled addresses join
                // the address table sent with it.
                conflict = a;
            } else {
                addresses[listed++] = a;
            }
            platform::Sleep(static_cast<uint32_t>(t.listPauseMs));
        }
        if (conflict != 0) {
            RequestHeader(request, conflict, kUartAssignAddress);
            std::memcpy(request + 3, addresses, sizeof addresses);
            // The assignment's reply is not checked; the next round shows its effect.
            mLink->Transact(request, sizeof request, t.assignMs);
            continue;
        }
        // With no conflict, address 0 is asked next. Silence there ends the listing; an answer or
        // garbled bytes lead to an assignment sent to address 0 and then another round.
        mLink->address = 0;
        RequestHeader(request, 0, kUartIdentify);
        request[3] = 0;
        const int result = mLink->Transact(request, 4, t.identifyMs);
        if (!(result == 0 && mLink->rxLength >= 5 && mLink->rxBuffer[4] == 0)) {
            const int heard = mLink->channel.rxByteCount;
            mLink->channel.rxByteCount = 0;
            if (heard == 0) break;
        }
        platform::Sleep(static_cast<uint32_t>(t.listPauseMs));
        RequestHeader(request, 0, kUartAssignAddress);
        std::memcpy(request + 3, addresses, sizeof addresses);
        mLink->Transact(request, sizeof request, t.assignMs);
    }
    // mList is returned even when nothing answered. Only a port that fails to open gives null.
    mListCount = found;
    return mList;
}
