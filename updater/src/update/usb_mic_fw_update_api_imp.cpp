/*
 * Runs the shared update operations over USB HID. Construction reads up to sixteen VID/PID pairs
 * from UsbDevCfg.ini into DeviceIdTable. OpenDevice polls the HID layer and, after a reconnect,
 * calls ReadDeviceVersion, which parses the device's record into mDeviceInfo and builds
 * mFullVersion. mVersionRead and the HID reconnect flag carry between OpenDevice calls whether
 * that record must be read again. The comparisons re-read the record, Update hands the base class
 * a HID transport, and the destructor sends a Reset message.
 */
#include "src/update/usb_mic_fw_update_api_imp.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/text.h"
#include "src/hid/hid_requests.h"
#include "src/hid/hid_transport.h"
#include "src/update/dev_cfg_file.h"

UsbMicFwUpdateApiImp* UsbApiInstance = nullptr;

namespace {

// strtoul with base 16 where unsigned long has 32 bits, read back as a signed 32-bit value:
// a magnitude past 32 bits gives ULONG_MAX whatever the sign; a minus sign negates modulo 2^32.
int32_t ParseHexSetting(const std::wstring& value) {
    std::string narrow = platform::WideToNarrow(value);
    const char* p = narrow.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The prefix is skipped only when a hex digit follows it, so "0x" alone parses the '0', stops
    // at 'x' and gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    uint32_t v = 0;
    bool overflow = false;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        char c = *p;
        uint32_t d = c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        // This is tested before the multiply because above 0x0FFFFFFF one more digit cannot fit in
        // 32 bits. Leading zeros keep v at 0 and never set it, so "000000001234" still gives
        // 0x1234.
        if (v > 0x0FFFFFFFu) overflow = true;
        v = v * 16 + d;
    }
    if (overflow) return -1;
    // For example "-10" becomes 0xFFFFFFF0, read as -16, which ReadConfig's range check rejects.
    return static_cast<int32_t>(negative ? 0u - v : v);
}

// Only VID and PID are compared, against entries 0 and 7 of kBuiltinDeviceIds; the third field is
// ignored.
bool IsRecoveryIdentity(const PID_VID_PVN& id) {
    return (id.VID == kBuiltinDeviceIds[0].VID && id.PID == kBuiltinDeviceIds[0].PID) ||
           (id.VID == kBuiltinDeviceIds[7].VID && id.PID == kBuiltinDeviceIds[7].PID);
}

}  // namespace

UsbMicFwUpdateApiImp::UsbMicFwUpdateApiImp() : UsbMicFwUpdateApiImp(GetExeDirectory()) {}

UsbMicFwUpdateApiImp::UsbMicFwUpdateApiImp(const std::wstring& configDirectory)
    : UsbMicFwUpdateApiCommon(kIdleStepMs) {
    // The command line points it at this object once it is built.
    UsbApiInstance = nullptr;
    ReadConfig(configDirectory);
}

void UsbMicFwUpdateApiImp::ReadConfig(const std::wstring& directory) {
    auto cfg = std::make_unique<DevCfgFile>(directory + L"UsbDevCfg.ini");
    // A pair is kept only when both keys exist at index i and both values lie in 0..0xFFFF. It is
    // appended after any entries already present, with no check for duplicates.
    for (int i = 0; i < 16; ++i) {
        std::wstring vidText, pidText;
        if (!cfg->GetIndexedValue(L"VID", &vidText, i) || !cfg->GetIndexedValue(L"PID", &pidText, i))
            continue;
        int32_t vid = ParseHexSetting(vidText);
        int32_t pid = ParseHexSetting(pidText);
        if (vid >= 0 && vid <= 0xFFFF && pid >= 0 && pid <= 0xFFFF) {
            DeviceIdTable.push_back({static_cast<uint16_t>(vid), static_cast<uint16_t>(pid), 0});
        }
    }
}

UsbMicFwUpdateApiImp::~UsbMicFwUpdateApiImp() {
    static const uint8_t zero = 0;
    // The first Reset carries one zero byte with a 1000 ms time-out. If that send fails and the
    // device reports that it needs a reset, the Reset goes once more with no payload.
    uint32_t r = HidSendMessage(&zero, 1, kHidMessageReset, 1000);
    if (r == kHidSendFailed && HidGetStatus() == kHidDeviceStatusResetNeeded) {
        HidSendMessage(nullptr, 0, kHidMessageReset, 1000);
    }
}

bool UsbMicFwUpdateApiImp::OpenDevice() {
    bool polled = HidPoll(true);
    // If a version had been read, the reconnect flag is raised so that the next successful open
    // reads it again.
    if (!polled || HidGetDeviceCount() > 1 || !HidIsDeviceOpen() || HidGetDeviceState() <= 1) {
        if (mVersionRead == 1) HidSetReconnectFlag(true);
        mVersionRead = 0;
        return false;
    }
    // The version is read only while the reconnect flag is up. mVersionRead then stays 1 across
    // calls until an open fails.
    if (HidGetReconnectFlag() && ReadDeviceVersion()) {
        mVersionRead = 1;
        HidSetReconnectFlag(false);
    }
    return mVersionRead != 0;
}

bool UsbMicFwUpdateApiImp::ReadDeviceVersion() {
    // This is cleared first, so a failed read leaves the full version empty.
    mFullVersion.clear();
    if (ReadDeviceOsRelease() != 0) return false;
    mFullVersion = mDeviceInfo.JoinFullVersion();
    if (IsRecoveryIdentity(HidGetFoundIdentity())) mFullVersion += L"_Recovery";
    return true;
}

int UsbMicFwUpdateApiImp::ReadDeviceOsRelease() {
    // Eight chunks of 456 bytes fill at most 3648 bytes, so at least 448 trailing zeros always end
    // the text. Chunk i is read at offset i*456 (1368 for i = 3), and the first null chunk stops
    // the reading.
    char buffer[4096] = {};
    for (int i = 0; i < kMaxChunks; ++i) {
        const uint8_t* chunk = HidReadInfoChunk(static_cast<uint32_t>(i) * kChunkSize);
        if (!chunk) break;
        std::memcpy(buffer + i * kChunkSize, chunk, kChunkSize);
    }
    mDeviceInfo.ParseText(buffer);
    return mDeviceInfo.IsValid() ? 0 : kResultBadDeviceVersion;
}

bool UsbMicFwUpdateApiImp::IsDeviceMatched() {
    // The result is not tested; the comparison uses whatever the parse left in mDeviceInfo.
    ReadDeviceOsRelease();
    return CompareMatched();
}

bool UsbMicFwUpdateApiImp::IsPackageNewer() {
    ReadDeviceOsRelease();
    return CompareNewer();
}

int UsbMicFwUpdateApiImp::Update() {
    UpdateTransport transport;
    transport.sendCommand = [](const char* text, int len, int timeoutMs) {
        return HidSendCommand(text, len, static_cast<uint32_t>(timeoutMs));
    };
    transport.sendFile = [](const wchar_t* localPath, const char* remotePath) {
        return HidSendFile(localPath, remotePath);
    };
    return RunUpdate(transport);
}

int UsbMicFwUpdateApiImp::GetDeviceCount() { return HidGetDeviceCount(); }

bool UsbMicFwUpdateApiImp::IsDeviceOccupied() { return HidGetOccupiedFlag(); }

int UsbMicFwUpdateApiImp::AddDeviceId(int vid, int pid) {
    // Returns 0 for a value such as -1 or 0x10000, and 1 once the pair is appended.
    if (vid < 0 || vid > 0xFFFF || pid < 0 || pid > 0xFFFF) return 0;
    DeviceIdTable.push_back({static_cast<uint16_t>(vid), static_cast<uint16_t>(pid), 0});
    return 1;
}

void UsbMicFwUpdateApiImp::SetPort(const char* port) {
    if (!port) {
        HidSetExplicitPath(false);
        return;
    }
    // A path too long for the link's buffer is not cut short: nothing will open then.
    if (!HidSetDevicePath(platform::NarrowToWide(port))) HidSetDevicePath(std::wstring());
    HidSetExplicitPath(true);
}
