/*
 * Fulfils the update API over USB HID. The constructor resets the object's state and loads up to
 * sixteen VID/PID pairs from UsbDevCfg.ini. OpenDevice re-reads the device's record after a
 * reconnect, using mVersionRead and the HID reconnect flag. ReadDeviceOsRelease feeds mDeviceInfo
 * for the version text and both comparisons, while Update runs the shared driver over HID senders.
 */
#include "src/usb_mic_fw_update_api_imp.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/text.h"
#include "src/dev_cfg_file.h"
#include "src/hid_transport.h"

UsbMicFwUpdateApiImp* UsbApiInstance = nullptr;

namespace {

// strtoul with base 16 on a 32-bit unsigned long, read back as a signed 32-bit value.
int32_t ParseHexSetting(const std::wstring& value) {
    std::string narrow = platform::WideToNarrow(value);
    // strtoull sets errno only on failure, so errno must be zeroed here for the test below to mean
    // anything.
    errno = 0;
    unsigned long long v = std::strtoull(narrow.c_str(), nullptr, 16);
    // Any value over 32 bits, including a negated one such as "-1", which strtoull returns as
    // ULLONG_MAX, becomes 0xFFFFFFFF. That is returned as -1 and fails ReadConfig's range check.
    if (errno == ERANGE || v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

bool IsRecoveryIdentity(const PID_VID_PVN& id) {
    return (id.VID == kBuiltinDeviceIds[0].VID && id.PID == kBuiltinDeviceIds[0].PID) ||
           (id.VID == kBuiltinDeviceIds[7].VID && id.PID == kBuiltinDeviceIds[7].PID);
}

}  // namespace

UsbMicFwUpdateApiImp::UsbMicFwUpdateApiImp() : UsbMicFwUpdateApiImp(GetExeDirectory()) {}

UsbMicFwUpdateApiImp::UsbMicFwUpdateApiImp(const std::wstring& configDirectory)
    : UsbMicFwUpdateApiCommon(kIdleStepMs) {
    ReadConfig(configDirectory);
}

void UsbMicFwUpdateApiImp::ReadConfig(const std::wstring& directory) {
    auto cfg = std::make_unique<DevCfgFile>(directory + L"UsbDevCfg.ini");
    // These fields and the global pointer are set back to their starting values before the table
    // is extended.
    mVersionRead = 0;
    UsbApiInstance = nullptr;
    mLastPrintedPercent = -1;
    mForce = 0;
    for (int i = 0; i < 16; ++i) {
        std::wstring vidText, pidText;
        // Index i is skipped unless both the VID and the PID key exist there.
        if (!cfg->GetIndexedValue(L"VID", &vidText, i) || !cfg->GetIndexedValue(L"PID", &pidText, i)) continue;
        int32_t vid = ParseHexSetting(vidText);
        int32_t pid = ParseHexSetting(pidText);
        if (vid >= 0 && vid <= 0xFFFF && pid >= 0 && pid <= 0xFFFF) {
            DeviceIdTable.push_back({static_cast<uint16_t>(vid), static_cast<uint16_t>(pid), 0});
        }
    }
}

UsbMicFwUpdateApiImp::~UsbMicFwUpdateApiImp() {
    static const uint8_t zero = 0;
    // If the one-byte Reset fails while the device reports that it needs a reset, a second Reset
    // is sent with an empty payload.
    uint32_t r = HidSendMessage(&zero, 1, kHidMessageReset, 1000);
    if (r == kHidSendFailed && HidGetStatus() == kHidDeviceStatusResetNeeded) {
        HidSendMessage(nullptr, 0, kHidMessageReset, 1000);
    }
}

bool UsbMicFwUpdateApiImp::OpenDevice() {
    bool polled = HidPoll(true);
    // A failed poll, more than one device, a closed device or a low state all fail the open. The
    // version is then forgotten, and the reconnect flag asks for a fresh read.
    if (!polled || HidGetDeviceCount() > 1 || !HidIsDeviceOpen() || HidGetDeviceState() <= 1) {
        if (mVersionRead == 1) HidSetReconnectFlag(true);
        mVersionRead = 0;
        return false;
    }
    if (HidGetReconnectFlag() && ReadDeviceVersion()) {
        mVersionRead = 1;
        HidSetReconnectFlag(false);
    }
    return mVersionRead != 0;
}

bool UsbMicFwUpdateApiImp::ReadDeviceVersion() {
    mFullVersion.clear();
    if (ReadDeviceOsRelease() != 0) return false;
    mFullVersion = mDeviceInfo.JoinFullVersion();
    if (IsRecoveryIdentity(HidGetFoundIdentity())) mFullVersion += L"_Recovery";
    return true;
}

int UsbMicFwUpdateApiImp::ReadDeviceOsRelease() {
    // At most 8 × 456 = 3648 bytes are copied, so the buffer's zero tail keeps the parsed text
    // terminated.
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
    // Whatever ReadDeviceOsRelease returns, the comparison runs on the record just parsed.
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
    // Values outside 0..0xFFFF return 0 and add nothing.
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
