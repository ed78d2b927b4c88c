// Serial port and frame core: the COM port, and frames of the form
// AA BB <u16 total length> <payload> <checksum>, where the checksum makes all bytes sum to 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial.h"

// An abstract serial device: the names of the ports found and the open handle.
class Device {
  public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    virtual int EnumeratePorts() = 0;

    std::vector<std::wstring> portNames;
    platform::SerialHandle handle = platform::kInvalidHandleValue;
};

class ComPort final : public Device {
  public:
    ComPort();
    ~ComPort();

    // False when the events could not be made; such a port is not usable.
    bool IsBuilt() const { return writeOverlapped.hEvent != nullptr && readOverlapped.hEvent != nullptr; }

    int EnumeratePorts() override;
    bool Open(int index);
    int Close();

    platform::Overlapped writeOverlapped;
    platform::Overlapped readOverlapped;
};

constexpr int kUartFrameBufferSize = 65536;
constexpr int kUartMaxFrameLength = 65535;
constexpr int kUartMaxPayload = kUartMaxFrameLength - 5;
constexpr int kUartBytesPerSecond = 11520;  // 115200 baud, 10 bits a byte

struct UartCore {
    uint8_t frame[kUartFrameBufferSize];
    ComPort* port;
};

struct UartChannel {
    UartCore* core = nullptr;
    int32_t rxByteCount = 0;

    void Close();
};

UartCore* UartCoreOpen(const char* portName);
int ComPortWrite(ComPort* port, const uint8_t* data, int len);
int UartCoreSendFrame(UartCore* core, const uint8_t* payload, int len);
uint8_t* UartCoreReceiveFrame(UartCore* core, int* payloadLen, int timeoutMs, int* rxByteCount);

// The local-time source of the write deadline; tests replace it to move time on.
extern platform::SystemTime (*gUartLocalTime)();
