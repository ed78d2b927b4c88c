// Serial ports in the shape of the Windows COM port services: the port list, a port
// opened for overlapped I/O, its line state, purging, and reads and writes that finish
// on a manual-reset event the caller waits on.
//
// Port list: the kernel's serial devices (entries of /sys/class/tty backed by a device),
// named by their /dev path, then the NAME=path pairs of PONDREL_SERIAL_PORTS, separated
// by ';', so that a pty or a link can stand for "COM3".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_constants.h"

namespace platform {

// The calling thread's last error, as GetLastError keeps it.
uint32_t GetLastError();
void SetLastError(uint32_t error);

uint32_t GetCurrentProcessId();

// Environment variable with extra ports: "COM5=/dev/pts/7;COM6=/tmp/link".
constexpr const char* kSerialPortsVariable = "PONDREL_SERIAL_PORTS";

// The names of the serial ports, in a stable order: kernel devices first (sorted), then
// the variable's pairs in their order. False when neither source can be read.
bool EnumerateSerialPorts(std::vector<std::wstring>* names);

struct SerialFile;
using SerialHandle = SerialFile*;
inline const SerialHandle kInvalidHandleValue = nullptr;

// Opens "\\.\NAME" (or NAME) for exclusive overlapped use. NAME is a name of the port list:
// a pair's name resolves to its path, anything else must be a device path. Returns
// kInvalidHandleValue and sets the last error on failure.
SerialHandle CreateSerialFile(std::wstring_view path);
bool CloseHandle(SerialHandle handle);

// Line settings, the fields of the Windows DCB that a port can honour here.
constexpr uint8_t kNoParity = 0;
constexpr uint8_t kOddParity = 1;
constexpr uint8_t kEvenParity = 2;
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kTwoStopBits = 2;
constexpr uint8_t kDtrControlDisable = 0;
constexpr uint8_t kDtrControlEnable = 1;
constexpr uint8_t kRtsControlDisable = 0;
constexpr uint8_t kRtsControlEnable = 1;
constexpr uint8_t kRtsControlHandshake = 2;

struct Dcb {
    uint32_t BaudRate = 0;
    uint8_t fBinary = 1;
    uint8_t fParity = 0;
    uint8_t fOutxCtsFlow = 0;
    uint8_t fOutxDsrFlow = 0;
    uint8_t fDtrControl = kDtrControlEnable;
    uint8_t fOutX = 0;
    uint8_t fInX = 0;
    uint8_t fRtsControl = kRtsControlEnable;
    uint8_t ByteSize = 8;
    uint8_t Parity = kNoParity;
    uint8_t StopBits = kOneStopBit;
    char XonChar = 0x11;
    char XoffChar = 0x13;
    char EofChar = 0x04;
};

bool GetCommState(SerialHandle handle, Dcb* dcb);
bool SetCommState(SerialHandle handle, const Dcb& dcb);

constexpr uint32_t kPurgeTxAbort = 0x1;
constexpr uint32_t kPurgeRxAbort = 0x2;
constexpr uint32_t kPurgeTxClear = 0x4;
constexpr uint32_t kPurgeRxClear = 0x8;
// Abort flags end pending I/O of the handle; clear flags drop the queued bytes.
bool PurgeComm(SerialHandle handle, uint32_t flags);

// A manual-reset event that an overlapped serial I/O signals when it finishes.
struct IoEvent;
IoEvent* CreateIoEvent();  // non-signalled; null when it cannot be made
void CloseIoEvent(IoEvent* event);
void ResetEvent(IoEvent* event);

constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
// Waits until the event is signalled; a pending I/O bound to it makes progress meanwhile.
uint32_t WaitForSingleObject(IoEvent* event, uint32_t timeoutMs);

struct PendingIo;
struct Overlapped {
    IoEvent* hEvent = nullptr;
    // Kept by the service while an I/O runs on this record.
    uint32_t Internal = 0;      // result error of the finished I/O
    uint32_t InternalHigh = 0;  // bytes transferred
    PendingIo* pending = nullptr;
};

// Start an overlapped transfer. True when it finished at once (the event is then signalled);
// false with kErrorIoPending while it runs, or false with another error. A read finishes
// with the bytes available once at least one arrived; a write finishes when all bytes are out.
bool ReadFile(SerialHandle handle, void* buffer, uint32_t size, Overlapped* overlapped);
bool WriteFile(SerialHandle handle, const void* buffer, uint32_t size, Overlapped* overlapped);

// The count of a finished transfer. With wait, waits for a running one; without, a running
// one gives false with kErrorIoIncomplete.
bool GetOverlappedResult(SerialHandle handle, Overlapped* overlapped, uint32_t* transferred, bool wait);

// Ends the handle's running transfers with kErrorOperationAborted.
bool CancelIo(SerialHandle handle);

}  // namespace platform
