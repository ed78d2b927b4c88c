// The USB HID link to the microphone array: a module of free functions over process-wide
// state, one device per process. Finding and opening the device, reports, polls and messages;
// the requests built on them are in hid_requests.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One supported identity; PVN 0 matches any version.
struct PID_VID_PVN {
    uint16_t VID;
    uint16_t PID;
    uint16_t PVN;
};

extern const PID_VID_PVN kBuiltinDeviceIds[8];
// Identities added from UsbDevCfg.ini and by AddDeviceId; never shrinks.
extern std::vector<PID_VID_PVN> DeviceIdTable;

enum HidMessageType : uint32_t {
    kHidMessageReset = 1,
    kHidMessageQuery = 2,
    kHidMessageCommand = 3,
};

constexpr uint32_t HidFrameMagic = 0xA57A828A;
constexpr uint32_t kHidOutputReportSize = 2048;
constexpr uint32_t kHidInputReportSize = 512;
constexpr uint32_t kHidHeaderSize = 40;
constexpr uint32_t kHidFirstReportPayload = 2008;
constexpr uint32_t kHidContinuationPayload = 2046;
constexpr uint32_t kHidMaxPayload = 2097120;
constexpr uint32_t kHidMaxReports = 1026;

// Bytes of HidInputReport.
constexpr int kHidInAck = 1;
constexpr int kHidInStatus = 2;
constexpr int kHidInFlags = 16;
constexpr int kHidInDeviceState = 17;
constexpr int kHidInResult = 32;
constexpr int kHidInReplyStatus = 47;
constexpr int kHidInReplyMarker = 50;
constexpr int kHidInReplyAck = 51;
constexpr int kHidInEcho0 = 52;
constexpr int kHidInEcho1 = 53;
constexpr int kHidInEchoCommand = 54;
constexpr int kHidInReplyData = 56;

// Host status codes written into the status byte of the last input report.
constexpr uint8_t kHidStatusBadReplyStatus = 249;
constexpr uint8_t kHidStatusNotReady = 250;
constexpr uint8_t kHidStatusTimeout = 251;
constexpr uint8_t kHidStatusNoMemory = 252;
constexpr uint8_t kHidStatusCannotOpen = 254;
constexpr uint8_t kHidStatusIoError = 255;
// The device's status that asks for a Reset message.
constexpr uint8_t kHidDeviceStatusResetNeeded = 108;

// Results of HidSendMessage other than the failed readiness wait.
constexpr uint32_t kHidSendOk = 0;
constexpr uint32_t kHidSendNoPayload = 1;
constexpr uint32_t kHidSendTooLong = 2;
constexpr uint32_t kHidSendNoBuffer = 3;
constexpr uint32_t kHidSendCannotOpen = 6;
constexpr uint32_t kHidSendFailed = 7;

// Reports a message of this many payload bytes takes.
constexpr uint32_t HidMessageReportCount(uint32_t length) {
    return length <= kHidFirstReportPayload
               ? 1
               : 1 + (length - kHidFirstReportPayload + kHidContinuationPayload - 1) /
                         kHidContinuationPayload;
}

bool HidIsSupportedDevice(uint16_t vid, uint16_t pid, uint16_t version);
bool HidOpenDevice();
bool HidReadReport(uint32_t timeoutMs);
bool HidReadAck();
bool HidPoll(bool abort);
uint32_t HidSendMessage(const void* data, int length, uint32_t type, uint32_t timeoutMs);

// Module state that the USB implementation and the command line read or set.
bool HidIsDeviceOpen();
int HidGetDeviceCount();
bool HidGetOccupiedFlag();
// While the occupied flag is set: one line telling which node could not be opened and the
// system's reason ("Can not open /dev/hidraw3: Permission denied. ..."); empty when the open
// gave no reason.
std::string HidOccupiedDetail();
PID_VID_PVN HidGetFoundIdentity();  // VID, PID and version number
bool HidGetReconnectFlag();
void HidSetReconnectFlag(bool value);
// Takes at most 1023 characters; false (nothing changed) for a longer path.
bool HidSetDevicePath(const std::wstring& path);
std::wstring HidGetDevicePath();
void HidSetExplicitPath(bool value);
const uint8_t* HidLastInputReport();
uint8_t HidGetStatus();
void HidSetStatus(uint8_t code);
uint8_t HidGetDeviceState();

// Back to the state at program start (closes the device). For tests and hot restarts.
void HidResetState();
