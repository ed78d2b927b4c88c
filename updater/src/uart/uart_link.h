// Request/reply link to one device address on a shared serial line.
#pragma once

#include <cstdint>

#include "src/uart/uart_core.h"

enum UartLinkCommand : uint8_t {
    kUartProbe = 1,
    kUartRunCommand = 2,
    kUartStartUpdate = 3,
    kUartStopUpdate = 4,
    kUartFileBegin = 5,
    kUartFileData = 6,
    kUartFileEnd = 7,
    kUartReadFile = 8,
    kUartIdentify = 9,
    kUartAssignAddress = 10,
};

constexpr uint8_t kUartRequest = 0x03;
constexpr uint8_t kUartReply = 0x04;
constexpr int kUartRxBufferSize = 65551;
constexpr int kUartTxBufferSize = 65536;
constexpr uint16_t kUartDefaultDevRxBufSize = 59;

// Receive time-outs and pauses of the serial operations, in ms. Tests shorten them.
struct UartTimeouts {
    int probeMs = 300;
    int identifyMs = 200;
    int assignMs = 200;
    int fileMs = 3000;
    int readMs = 3000;
    int openWindowMs = 500;
    int probePauseMs = 10;
    int listPauseMs = 20;
};

class UartLink {
  public:
    UartLink();
    ~UartLink();
    UartLink(const UartLink&) = delete;
    UartLink& operator=(const UartLink&) = delete;

    int Transact(const uint8_t* payload, int len, int timeoutMs);
    bool SendFile(const wchar_t* localPath, const char* remoteName);
    uint8_t* SendReadRequest(const char* path, uint32_t offset);

    uint8_t* rxBuffer = nullptr;
    uint8_t* txBuffer = nullptr;
    uint8_t address = 0;
    const char* portName = nullptr;
    UartChannel channel;
    uint16_t mDevRxBufSize = kUartDefaultDevRxBufSize;
    uint8_t connected = 0;
    // Payload length of the reply in rxBuffer, so that reply data is never read past it.
    int rxLength = 0;
    UartTimeouts timeouts;
};

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
