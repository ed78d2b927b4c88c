/*
 * Runs one request/reply exchange at a time with the device at `address`, and builds file upload
 * and file read requests on top of it. Every request goes out of txBuffer, and its reply is copied
 * into rxBuffer, so both hold only the latest exchange. rxLength bounds that reply. Transact
 * checks that a reply answers the same command before any caller reads it. SendFile chains begin,
 * data and end requests, and stops at the first one that is refused. mDevRxBufSize caps the size
 * of every request.
 */
#include "src/uart/uart_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

UartLink::UartLink() {
    // Both buffers start zeroed. Without them no request could be built, so the process exits at
    // once with -1.
    rxBuffer = static_cast<uint8_t*>(std::calloc(1, kUartRxBufferSize));
    txBuffer = static_cast<uint8_t*>(std::calloc(1, kUartTxBufferSize));
    if (rxBuffer == nullptr || txBuffer == nullptr) std::exit(-1);
}

UartLink::~UartLink() {
    channel.Close();
    std::free(rxBuffer);
    std::free(txBuffer);
}

// Results are: -1 for bad arguments or a request larger than the device buffer; 9 with no
// connection or no usable reply; a short send's own count; and 10 to 12 for a reply that fails the
// header checks below.
int UartLink::Transact(const uint8_t* payload, int len, int timeoutMs) {
    // Cleared first, so that a failed exchange never leaves the previous reply's length for
    // callers to read.
    rxLength = 0;
    if (payload == nullptr || len < 3) return -1;
    // Adds the time the request takes to go out at 11520 bytes a second. A 59-byte request adds
    // 59000 / 11520 = 5 ms in integer division.
    timeoutMs += len * 1000 / kUartBytesPerSecond;
    if (!connected || channel.core == nullptr) return 9;
    if (len > mDevRxBufSize) return -1;
    const int sent = UartCoreSendFrame(channel.core, payload, len);
    // A short send is passed up as it is; callers see it as nonzero and treat it as a failure.
    if (sent != len) return sent;
    int replyLen = 0;
    const uint8_t* reply = UartCoreReceiveFrame(channel.core, &replyLen, timeoutMs, &channel.rxByteCount);
    if (reply == nullptr || replyLen <= 0 || replyLen > kUartRxBufferSize) return 9;
    std::memcpy(rxBuffer, reply, static_cast<size_t>(replyLen));
    // Set before the header checks, so the length stays right for a reply that one of them
    // refuses.
    rxLength = replyLen;
    if (replyLen < 4) return 9;
    // Byte 1 must be kUartReply, byte 2 must be 1, and byte 3 must echo the request's command
    // byte.
    if (rxBuffer[2] != 1) return 10;
    if (rxBuffer[1] != kUartReply) return 11;
    if (rxBuffer[3] != payload[2]) return 12;
    return 0;
}

bool UartLink::SendFile(const wchar_t* localPath, const char* remoteName) {
    if (localPath == nullptr || remoteName == nullptr) return false;
    const size_t nameLen = std::strlen(remoteName);
    // A name that could not even be built into a request is refused before anything is sent.
    if (nameLen + 12 > static_cast<size_t>(kUartTxBufferSize)) return false;
    // Each data request is 3 header bytes plus the chunk. With the default 59-byte device buffer,
    // a chunk is 55 bytes and the request is 58.
    const int chunk = mDevRxBufSize - 4;
    FILE* file = platform::OpenFile(localPath, "rb");
    if (file == nullptr) return false;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    // An empty file is refused, and so is one whose size cannot be read (ftell gives -1).
    if (size <= 0) {
        std::fclose(file);
        return false;
    }
    std::fseek(file, 0, SEEK_SET);

    // Begin request: header, 32-bit little-endian size, then the name with its NUL, nameLen + 8
    // bytes in all.
    txBuffer[0] = address;
    txBuffer[1] = kUartRequest;
    txBuffer[2] = kUartFileBegin;
    PutU32(txBuffer + 3, static_cast<uint32_t>(size));
    std::memcpy(txBuffer + 7, remoteName, nameLen + 1);
    if (Transact(txBuffer, static_cast<int>(nameLen) + 8, timeouts.fileMs) != 0) {
        std::fclose(file);
        return false;
    }

    // Byte sum of the whole file in 32 bits, wrapping on overflow. The end request reports it
    // together with the size.
    uint32_t sum = 0;
    for (;;) {
        const size_t n = std::fread(txBuffer + 3, 1, static_cast<size_t>(chunk), file);
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) sum += txBuffer[3 + i];
        txBuffer[0] = address;
        txBuffer[1] = kUartRequest;
        txBuffer[2] = kUartFileData;
        if (Transact(txBuffer, static_cast<int>(n) + 3, timeouts.fileMs) != 0) {
            std::fclose(file);
            return false;
        }
    }

    // End request: header, size, sum, then the name and its NUL, nameLen + 12 bytes. Only its
    // acknowledgement makes the upload succeed.
    txBuffer[0] = address;
    txBuffer[1] = kUartRequest;
    txBuffer[2] = kUartFileEnd;
    PutU32(txBuffer + 3, static_cast<uint32_t>(size));
    PutU32(txBuffer + 7, sum);
    std::memcpy(txBuffer + 11, remoteName, nameLen + 1);
    const int result = Transact(txBuffer, static_cast<int>(nameLen) + 12, timeouts.fileMs);
    std::fclose(file);
    return result == 0;
}

uint8_t* UartLink::SendReadRequest(const char* path, uint32_t offset) {
    if (path == nullptr) return nullptr;
    const size_t pathLen = std::strlen(path);
    // With the default device buffer of 59, a path can have at most 50 characters.
    if (pathLen + 8 >= mDevRxBufSize) return nullptr;
    txBuffer[0] = address;
    txBuffer[1] = kUartRequest;
    txBuffer[2] = kUartReadFile;
    PutU32(txBuffer + 3, offset);
    std::memcpy(txBuffer + 7, path, pathLen + 1);
    if (Transact(txBuffer, static_cast<int>(pathLen) + 8, timeouts.readMs) != 0) return nullptr;
    // The data starts after the reply's 4 header bytes, and rxLength - 4 bytes are valid. The
    // pointer is into rxBuffer, so the next exchange overwrites what it shows.
    return rxBuffer + 4;
}
