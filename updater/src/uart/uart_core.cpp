/*
 * Drives a serial link with a framed protocol. ComPort holds an overlapped handle and one event
 * per direction. UartCoreOpen allocates a zeroed UartCore, lists the serial ports and opens the
 * one whose name matches case-insensitively. UartCoreSendFrame purges the port and writes header,
 * payload and checksum through ComPortWrite; UartCoreReceiveFrame reads single bytes into
 * core->frame until a complete frame whose bytes sum to zero arrives. A write timeout or read
 * error closes the port handle, and later calls then see it invalid and fail early.
 */
#include "src/uart/uart_core.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/text.h"

// Clock used for write timeouts; it can be pointed at another function that returns local time.
platform::SystemTime (*gUartLocalTime)() = &platform::GetLocalTime;

namespace {
constexpr const char* kCoreTag = "UART";
constexpr const char* kPortTag = "COMP";
// Aborts pending transfers and empties both driver buffers.
constexpr uint32_t kPurgeAll =
    platform::kPurgeTxAbort | platform::kPurgeRxAbort | platform::kPurgeTxClear | platform::kPurgeRxClear;

int ProcessId() { return static_cast<int>(platform::GetCurrentProcessId()); }

// Ranges from 0 to 59999 and wraps each minute; ComPortWrite corrects a single wrap.
int MillisecondOfMinute() {
    const platform::SystemTime now = gUartLocalTime();
    return now.wSecond * 1000 + now.wMilliseconds;
}
}  // namespace

// Closes an open handle once and marks it invalid.
Device::~Device() {
    if (handle != platform::kInvalidHandleValue) {
        platform::CloseHandle(handle);
        handle = platform::kInvalidHandleValue;
    }
}

// One event per direction signals completion of that direction's overlapped operation.
ComPort::ComPort() {
    writeOverlapped.hEvent = platform::CreateIoEvent();
    readOverlapped.hEvent = platform::CreateIoEvent();
}

ComPort::~ComPort() {
    Close();
    platform::CloseIoEvent(writeOverlapped.hEvent);
    platform::CloseIoEvent(readOverlapped.hEvent);
}

// Refills portNames from scratch and returns 1 on success, 0 otherwise.
int ComPort::EnumeratePorts() {
    portNames.clear();
    return platform::EnumerateSerialPorts(&portNames) ? 1 : 0;
}

// index selects from the list EnumeratePorts filled; any handle already open is closed first.
bool ComPort::Open(int index) {
    if (index < 0 || index >= static_cast<int>(portNames.size())) return false;
    Close();
    const std::wstring& name = portNames[static_cast<size_t>(index)];
    handle = platform::CreateSerialFile(L"\\\\.\\" + name);
    if (handle == platform::kInvalidHandleValue) {
        std::fprintf(stderr, "%s E/%s\t(%d): Open %ls fail, error code = %ld.\n", "", kPortTag, ProcessId(),
                     name.c_str(), static_cast<long>(platform::GetLastError()));
        return false;
    }
    platform::Dcb dcb;
    bool ok = platform::GetCommState(handle, &dcb);
    // Line set to 115200 baud, 8 data bits, no parity, one stop bit, binary mode, no CTS/DSR flow
    // control, with DTR and RTS held on.
    if (ok) {
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = platform::kNoParity;
        dcb.StopBits = platform::kOneStopBit;
        dcb.fBinary = 1;
        dcb.fParity = 0;
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fDtrControl = platform::kDtrControlEnable;
        dcb.fRtsControl = platform::kRtsControlEnable;
        ok = platform::SetCommState(handle, dcb);
    }
    // A port that cannot be configured is closed and not used.
    if (!ok) {
        Close();
        return false;
    }
    // Discards anything buffered before the open.
    platform::PurgeComm(handle, kPurgeAll);
    return true;
}

// Returns 1 when a handle was closed, 0 when none was open.
int ComPort::Close() {
    if (handle == platform::kInvalidHandleValue) return 0;
    platform::CloseHandle(handle);
    handle = platform::kInvalidHandleValue;
    return 1;
}

// core came from calloc and port from new, hence free and delete.
void UartChannel::Close() {
    if (core == nullptr) return;
    if (core->port != nullptr) {
        core->port->Close();
        delete core->port;
    }
    std::free(core);
    core = nullptr;
}

UartCore* UartCoreOpen(const char* portName) {
    // Zeroed, so port and frame start empty.
    auto* core = static_cast<UartCore*>(std::calloc(1, sizeof(UartCore)));
    if (core == nullptr) {
        std::fprintf(stderr, "%s E/%s\t(%d): malloc core fail.\n", "", kCoreTag, ProcessId());
        return nullptr;
    }
    // COM3 is used when no name is given.
    const char* name = portName != nullptr ? portName : "COM3";
    auto* port = new (std::nothrow) ComPort;
    if (port == nullptr || !port->IsBuilt()) {
        delete port;
        std::printf("%s W/%s\t(%d): Can not create COM.\n", "", kCoreTag, ProcessId());
        std::free(core);
        return nullptr;
    }
    core->port = port;
    // The first port whose name matches and that opens wins; if none does, everything is freed.
    if (port->EnumeratePorts() == 1) {
        const std::wstring wide = platform::NarrowToWide(name);
        for (size_t i = 0; i < port->portNames.size(); ++i) {
            if (platform::WideCompareNoCase(port->portNames[i], wide) == 0 &&
                port->Open(static_cast<int>(i))) {
                return core;
            }
        }
    }
    std::fprintf(stderr, "%s E/%s\t(%d): Can not open %s.\n", "", kCoreTag, ProcessId(), name);
    delete port;
    std::free(core);
    return nullptr;
}

int ComPortWrite(ComPort* port, const uint8_t* data, int len) {
    if (port == nullptr) return -1;
    if (port->handle == platform::kInvalidHandleValue) return -2;
    // Transfer time at the line rate plus one second of slack.
    const int budgetMs = len * 1000 / kUartBytesPerSecond + 1000;
    // budgetMs uses integer division, and elapsed time is measured on the minute clock.
    const int start = MillisecondOfMinute();
    int written = 0;
    for (;;) {
        const int now = MillisecondOfMinute();
        int elapsed = now - start;
        // start 59500 and now 200 give an elapsed time of 700 ms.
        if (now < start) elapsed += 60000;
        if (elapsed > budgetMs) break;
        platform::ResetEvent(port->writeOverlapped.hEvent);
        // Pending is the normal overlapped case; any other error ends the loop.
        if (!platform::WriteFile(port->handle, data + written, static_cast<uint32_t>(len - written),
                                 &port->writeOverlapped) &&
            platform::GetLastError() != platform::kErrorIoPending) {
            break;
        }
        // The wait has no limit, so the time budget is checked only between chunks.
        platform::WaitForSingleObject(port->writeOverlapped.hEvent, platform::kInfinite);
        uint32_t count = 0;
        platform::GetOverlappedResult(port->handle, &port->writeOverlapped, &count, true);
        written += static_cast<int>(count);
        // A partial write loops to send the rest, starting after the last byte written.
        if (written >= len) return len;
    }
    // Closing marks the port invalid for every later call.
    port->Close();
    return -2;
}

int UartCoreSendFrame(UartCore* core, const uint8_t* payload, int len) {
    if (core == nullptr || core->port == nullptr) return -1;
    // Stale bytes in both directions are dropped before a frame goes out.
    if (core->port->handle != platform::kInvalidHandleValue)
        platform::PurgeComm(core->port->handle, kPurgeAll);
    // A length the 16-bit field cannot carry never leaves as a header.
    if (len < 0 || len > kUartMaxPayload || (payload == nullptr && len > 0)) return -2;
    // The length field counts the whole frame (4 header bytes, payload, 1 checksum byte); len 3
    // gives 8, sent as bytes 08 00.
    const int total = len + 5;
    const uint8_t header[4] = {0xAA, 0xBB, static_cast<uint8_t>(total & 0xFF),
                               static_cast<uint8_t>(total >> 8)};
    unsigned sum = 0;
    for (uint8_t b : header) sum += b;
    for (int i = 0; i < len; ++i) sum += payload[i];
    // The two's complement of the byte sum, so header, payload and checksum add to 0 mod 256, the
    // test UartCoreReceiveFrame applies.
    const uint8_t checksum = static_cast<uint8_t>(0u - sum);
    // -2, -3 or -4 tells which part failed to go out.
    if (ComPortWrite(core->port, header, 4) != 4) return -2;
    if (ComPortWrite(core->port, payload, len) != len) return -3;
    if (ComPortWrite(core->port, &checksum, 1) != 1) return -4;
    return len;
}

uint8_t* UartCoreReceiveFrame(UartCore* core, int* payloadLen, int timeoutMs, int* rxByteCount) {
    int localLen = 0;
    int localCount = 0;
    // Null out-parameters are redirected to locals, so they can be written unconditionally.
    if (payloadLen == nullptr) payloadLen = &localLen;
    if (rxByteCount == nullptr) rxByteCount = &localCount;
    *payloadLen = 0;
    *rxByteCount = 0;
    if (core == nullptr) return nullptr;
    if (core->port == nullptr) {
        // The pause keeps a caller looping on a core without a port from spinning.
        platform::Sleep(100);
        return nullptr;
    }
    ComPort* port = core->port;
    // A negative timeout means no wait: a byte must already be available.
    const uint32_t waitMs = timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs);
    int position = 0;
    // Until the length bytes arrive, expected holds the maximum, so the length test below cannot
    // end the frame early.
    int expected = kUartMaxFrameLength;
    unsigned sum = 0;
    for (;;) {
        if (port->handle == platform::kInvalidHandleValue) {
            std::printf("%s W/%s\t(%d): read failed! ret=%d\n", "", kCoreTag, ProcessId(), -1);
            return nullptr;
        }
        uint8_t byte = 0;
        platform::ResetEvent(port->readOverlapped.hEvent);
        if (!platform::ReadFile(port->handle, &byte, 1, &port->readOverlapped) &&
            platform::GetLastError() != platform::kErrorIoPending) {
            platform::CancelIo(port->handle);
            port->Close();
            std::printf("%s W/%s\t(%d): read failed! ret=%d\n", "", kCoreTag, ProcessId(), -2);
            return nullptr;
        }
        // The timeout applies to each byte, not to the whole frame.
        platform::WaitForSingleObject(port->readOverlapped.hEvent, waitMs);
        uint32_t count = 0;
        platform::GetOverlappedResult(port->handle, &port->readOverlapped, &count, false);
        // An unfinished read is cancelled, so it cannot later complete into byte.
        if (count != 1) platform::CancelIo(port->handle);
        // No byte within the wait ends the call with nothing, and any partly received frame is
        // abandoned.
        if (count == 0) return nullptr;
        ++*rxByteCount;

        if (position == 0) {
            if (byte != 0xAA) continue;
            core->frame[0] = byte;
            sum = 0;
            position = 1;
        } else if (position == 1) {
            if (byte != 0xBB) {
                position = 0;  // this byte does not open a frame, even an 0xAA
                continue;
            }
            core->frame[1] = byte;
            position = 2;
        } else if (position == 2) {
            core->frame[2] = byte;
            position = 3;
        } else if (position == 3) {
            core->frame[3] = byte;
            // Little-endian total frame length, as UartCoreSendFrame writes it.
            expected = byte * 256 + core->frame[2];
            position = 4;
        } else {
            // Bytes beyond the buffer are counted and summed but not stored.
            if (position < kUartMaxFrameLength) core->frame[position] = byte;
            ++position;
        }
        sum += byte;
        if (position < expected) continue;
        // A bad sum drops the frame, and the hunt for 0xAA resumes with the next byte.
        if ((sum & 0xFF) != 0) {
            position = 0;
            expected = kUartMaxFrameLength;
            continue;
        }
        // A total of 5 or less leaves payloadLen at 0.
        if (expected > 5) *payloadLen = expected - 5;
        // The pointer is into core->frame, and the next receive overwrites it.
        return core->frame + 4;
    }
}
