/*
 * Keeps one process-wide module state: the device handle and path, the last input report, the
 * message sequence counter and the overlapped records. Every operation here reads or writes that
 * state. The device is found by scanning HID interfaces for a supported identity on interface 01,
 * or opened from an explicitly set path. Opening happens lazily from any read, poll or send. A
 * message is sent only after polls report the device ready. It is then framed into output reports
 * behind a header and confirmed by an acknowledging input report. Failures close the device and
 * write a status code into the last input report, where HidGetStatus and the request layer read
 * it.
 */
#include "src/hid/hid_transport.h"

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>

#include "platform/device_identity.h"
#include "platform/hid.h"
#include "src/hid/hid_link_clock.h"

using device_identity::kProductIds;
using device_identity::kVendorIds;

// A PVN of 0 matches any version number of that vendor and product.
const PID_VID_PVN kBuiltinDeviceIds[8] = {
    {kVendorIds[0], kProductIds[0], 0}, {kVendorIds[0], kProductIds[1], 0},
    {kVendorIds[0], kProductIds[2], 0}, {kVendorIds[0], kProductIds[3], 0},
    {kVendorIds[0], kProductIds[4], 0}, {kVendorIds[0], kProductIds[5], 0},
    {kVendorIds[1], kProductIds[6], 0}, {kVendorIds[1], kProductIds[7], 0},
};

// Extra identities are consulted after the built-in table and the vendor prefix rule.
std::vector<PID_VID_PVN> DeviceIdTable;

namespace {

constexpr size_t kDevicePathMax = 1023;
constexpr uint32_t kAckTimeoutMs = 5000;
constexpr uint32_t kWriteTimeoutMs = 3000;

struct HidModule {
    std::unique_ptr<platform::HidHandle> device;
    std::wstring devicePath;
    bool explicitPath = false;
    int deviceCount = 0;
    PID_VID_PVN found = {0, 0, 0};
    bool occupied = false;
    // Filled only when the open of a found interface failed; it is cleared on every other outcome.
    platform::HidOpenError occupiedBy;  // why the interface behind the occupied flag did not open
    bool reconnect = false;
    uint32_t sequence = 1;
    // Every read lands here, and status codes are stored inside it. Clearing it before a read also
    // clears the status.
    uint8_t lastInput[kHidInputReportSize] = {};
    std::unique_ptr<uint8_t[]> pollReport;
    std::unique_ptr<uint8_t[]> messageBuffer;
    platform::HidOverlapped readOv;
    platform::HidOverlapped ackOv;
    platform::HidOverlapped pollOv;
    // Message writes use the eight records in turn.
    platform::HidOverlapped writeOv[8];
    uint8_t zeroByte = 0;
};

// A function-local static, built on first use and shared by every call.
HidModule& M() {
    static HidModule module;
    return module;
}

void SetStatus(uint8_t code) { M().lastInput[kHidInStatus] = code; }

void CloseDevice() { M().device.reset(); }

void CancelAndClose() {
    if (M().device) {
        M().device->CancelIo();
        CloseDevice();
    }
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Case-insensitive search, like StrStrIW.
size_t FindNoCase(const std::wstring& text, const wchar_t* needle) {
    size_t n = std::wcslen(needle);
    if (n == 0 || text.size() < n) return std::wstring::npos;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t k = 0;
        while (k < n && std::towlower(text[i + k]) == std::towlower(needle[k])) ++k;
        if (k == n) return i;
    }
    return std::wstring::npos;
}

// Hexadecimal digits at pos; false when there are none or the value overflows 16 bits.
bool ReadHex16(const std::wstring& text, size_t pos, uint16_t* out) {
    uint32_t v = 0;
    size_t digits = 0;
    for (; pos < text.size(); ++pos, ++digits) {
        wchar_t c = text[pos];
        uint32_t d;
        if (c >= L'0' && c <= L'9')
            d = static_cast<uint32_t>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            d = static_cast<uint32_t>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F')
            d = static_cast<uint32_t>(c - L'A' + 10);
        else
            break;
        v = v * 16 + d;
        if (v > 0xFFFF) return false;
    }
    if (digits == 0) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

bool MatchesTable(const PID_VID_PVN* table, size_t n, uint16_t vid, uint16_t pid, uint16_t version) {
    for (size_t i = 0; i < n; ++i) {
        // A table entry whose PVN is 0 accepts any version.
        if (table[i].VID == vid && table[i].PID == pid && (table[i].PVN == 0 || table[i].PVN == version)) {
            return true;
        }
    }
    return false;
}

bool OpenPath() {
    M().device = platform::HidOpen(M().devicePath);
    return M().device != nullptr;
}

// A read of one input report into the last input report, on the given record, waiting at most
// waitMs; the device must be open. 0 read, 1 nothing arrived in time (pending read
// cancelled), 2 failed at once.
int ReadInto(platform::HidOverlapped* ov, uint32_t waitMs) {
    auto& m = M();
    uint32_t err = 0;
    // A read that is queued as pending counts as started; any other failure returns 2 at once.
    if (!m.device->ReadFile(m.lastInput, kHidInputReportSize, ov, &err) && err != platform::kErrorIoPending) {
        return 2;
    }
    HidLinkClock::Wait(ov->event(), waitMs);
    uint32_t bytes = 0;
    m.device->GetOverlappedResult(ov, &bytes, &err);
    // Whatever the wait gave, success needs a full report whose first byte is 1. A short or late
    // read is cancelled and reported as 1.
    if (bytes == kHidInputReportSize && m.lastInput[0] == 1) return 0;
    m.device->CancelIo();
    return 1;
}

uint32_t ReadinessFailure() {
    auto& m = M();
    // With no device the state part is 0xFFFF. For example, state 3 with status 5 gives 3 * 65536
    // + 5 * 256 + 255, which is 0x030005FF.
    uint32_t state = m.device ? m.lastInput[kHidInDeviceState] : 0xFFFF;
    return state * 65536u + m.lastInput[kHidInStatus] * 256u + 0xFF;
}

}  // namespace

bool HidIsSupportedDevice(uint16_t vid, uint16_t pid, uint16_t version) {
    if (MatchesTable(kBuiltinDeviceIds, 8, vid, pid, version)) return true;
    // Also accepts any product of the first vendor whose PID high byte equals that of the first
    // built-in PID, at any version.
    if (vid == kVendorIds[0] && (pid >> 8) == (kBuiltinDeviceIds[0].PID >> 8)) return true;
    return MatchesTable(DeviceIdTable.data(), DeviceIdTable.size(), vid, pid, version);
}

bool HidOpenDevice() {
    auto& m = M();
    if (m.device) return true;
    // Set on each call that has to open, and read back through HidGetReconnectFlag.
    m.reconnect = true;
    if (m.explicitPath) {
        m.deviceCount = 0;
        if (!OpenPath()) return false;
        m.occupied = false;
        m.occupiedBy = {};
        m.deviceCount = 1;
    } else {
        m.deviceCount = 0;
        bool seen = false;
        for (const std::wstring& path : platform::HidListInterfaces()) {
            // A longer path would not fit the device path; such an interface is passed over.
            if (path.size() > kDevicePathMax) continue;
            // Only interface 01 of a supported device is used.
            bool hasMi01 = path.find(L"&mi_01") != std::wstring::npos;
            size_t v = FindNoCase(path, L"hid#vid_");
            if (v != std::wstring::npos) {
                size_t afterVid = v + 8;
                size_t p = FindNoCase(path, L"&pid_");
                uint16_t vid = 0, pid = 0;
                // The path must read "hid#vid_" with exactly four characters before "&pid_". A
                // path naming a supported identity on another interface is skipped, and its
                // attributes are not read.
                if (ReadHex16(path, afterVid, &vid) && p == afterVid + 4 && ReadHex16(path, p + 5, &pid) &&
                    HidIsSupportedDevice(vid, pid, 0)) {
                    if (!hasMi01) continue;
                    seen = true;
                }
            }
            platform::HidAttributes attr;
            // Counts every qualifying interface but keeps the path and identity of the first. A
            // supported path on interface 01 sets seen even when its attributes fail.
            if (platform::HidGetAttributes(path, &attr) &&
                HidIsSupportedDevice(attr.VendorID, attr.ProductID, attr.VersionNumber) && hasMi01) {
                seen = true;
                if (m.deviceCount == 0) {
                    m.devicePath = path;
                    m.found = {attr.VendorID, attr.ProductID, attr.VersionNumber};
                }
                ++m.deviceCount;
            }
        }
        if (m.deviceCount == 0) {
            // Occupied means a supported interface was seen but none qualified, or the chosen one
            // would not open. Only the open failure records its platform error.
            m.occupied = seen;
            m.occupiedBy = {};
            return false;
        }
        if (!OpenPath()) {
            m.occupied = seen;
            m.occupiedBy = platform::HidLastOpenError();
            return false;
        }
        m.occupied = false;
        m.occupiedBy = {};
    }
    m.device->SetNumInputBuffers(0);
    m.device->SetNumInputBuffers(512);
    // Drain what the device queued before we came. A read that fails outright closes the
    // device again; the open is then not retried from here.
    int r;
    // Reads with a 1 ms wait until one returns nothing. One more read then waits up to 100 ms. A
    // report arriving there is consumed, and either outcome of that wait counts as success.
    do {
        std::memset(m.lastInput, 0, sizeof m.lastInput);
        r = ReadInto(&m.readOv, 1);
    } while (r == 0);
    if (r == 1) {
        std::memset(m.lastInput, 0, sizeof m.lastInput);
        r = ReadInto(&m.readOv, 100);
    }
    if (r == 2) {
        CancelAndClose();
        SetStatus(kHidStatusIoError);
        return false;
    }
    return true;
}

bool HidReadReport(uint32_t timeoutMs) {
    auto& m = M();
    std::memset(m.lastInput, 0, sizeof m.lastInput);
    if (!m.device && !HidOpenDevice()) {
        SetStatus(kHidStatusCannotOpen);
        return false;
    }
    // A time-out only cancels the pending read. Only an outright read failure closes the device.
    int r = ReadInto(&m.readOv, timeoutMs);
    if (r == 2) {
        CancelAndClose();
        SetStatus(kHidStatusIoError);
    }
    return r == 0;
}

bool HidReadAck() {
    auto& m = M();
    std::memset(m.lastInput, 0, sizeof m.lastInput);
    if (!m.device && !HidOpenDevice()) {
        SetStatus(kHidStatusCannotOpen);
        return false;
    }
    // Unlike a report read, an ack read that times out also closes the device.
    if (ReadInto(&m.ackOv, kAckTimeoutMs) != 0) {
        CancelAndClose();
        SetStatus(kHidStatusIoError);
        return false;
    }
    return true;
}

bool HidPoll(bool abort) {
    auto& m = M();
    if (!m.pollReport) {
        // Allocated once and filled with 0xF6. Only the first nine bytes are rewritten on each
        // poll.
        m.pollReport.reset(new (std::nothrow) uint8_t[kHidOutputReportSize]);
        if (!m.pollReport) {
            SetStatus(kHidStatusNoMemory);
            return false;
        }
        std::memset(m.pollReport.get(), 0xF6, kHidOutputReportSize);
    }
    uint8_t* r = m.pollReport.get();
    // Word 0 is 1 and word 1 is the frame magic, both little-endian; byte 8 carries the abort
    // flag.
    PutLe32(r, 1);
    PutLe32(r + 4, HidFrameMagic);
    r[8] = abort ? 1 : 0;
    if (!m.device && !HidOpenDevice()) {
        SetStatus(kHidStatusCannotOpen);
        return false;
    }
    uint32_t err = 0;
    bool started = m.device->WriteFile(r, kHidOutputReportSize, &m.pollOv, &err);
    if (started) {
        HidLinkClock::Wait(m.pollOv.event(), kWriteTimeoutMs);
        uint32_t bytes = 0;
        m.device->GetOverlappedResult(&m.pollOv, &bytes, &err);
        // Success needs the whole report written, an ack read and its ack byte equal to 1. Every
        // other outcome closes the device.
        if (bytes == kHidOutputReportSize && HidReadAck() && m.lastInput[kHidInAck] == 1) return true;
    }
    CancelAndClose();
    SetStatus(kHidStatusIoError);
    return false;
}

uint32_t HidSendMessage(const void* data, int length, uint32_t type, uint32_t timeoutMs) {
    auto& m = M();
    if (type == kHidMessageReset) {
        // A Reset with no payload gets one zero byte, so it passes the payload checks below.
        if (!data) data = &m.zeroByte;
        if (length == 0) length = 1;
    }
    if (!data || length <= 0) return kHidSendNoPayload;
    if (static_cast<uint32_t>(length) > kHidMaxPayload) return kHidSendTooLong;

    const HidLinkClock::Stopwatch watch;
    for (;;) {
        // The time-out runs from before the first poll. It ends with an abort poll and returns the
        // state and status packed by ReadinessFailure.
        if (watch.Exceeded(timeoutMs)) {
            HidPoll(true);
            SetStatus(kHidStatusTimeout);
            return ReadinessFailure();
        }
        if (!HidPoll(false)) return ReadinessFailure();
        // A device state of 0 or 1 ends the send as not ready, after an abort poll and a 10 ms
        // pause.
        if (m.lastInput[kHidInDeviceState] <= 1) {
            HidPoll(true);
            HidLinkClock::Sleep(10);
            SetStatus(kHidStatusNotReady);
            return ReadinessFailure();
        }
        // Polls again every 1 ms until flag bit 0 is set.
        if (!(m.lastInput[kHidInFlags] & 1)) {
            HidLinkClock::Sleep(1);
            continue;
        }
        break;
    }

    if (!m.messageBuffer) {
        m.messageBuffer.reset(new (std::nothrow) uint8_t[size_t{kHidMaxReports} * kHidOutputReportSize]);
        if (!m.messageBuffer) {
            SetStatus(kHidStatusNoMemory);
            return kHidSendNoBuffer;
        }
    }
    uint8_t* buf = m.messageBuffer.get();
    uint32_t len = static_cast<uint32_t>(length);
    // A Reset always uses sequence 1 and restarts the counter. If m.sequence is 7, a Reset sends 1
    // and the next message sends 2.
    uint32_t sequence = type == kHidMessageReset ? 1 : m.sequence;
    m.sequence = sequence + 1;
    PutLe32(buf + 4, HidFrameMagic);
    PutLe32(buf + 8, len);
    PutLe32(buf + 12, sequence);
    PutLe32(buf + 16, 0);
    PutLe32(buf + 20, 0);
    // Values from 501 to 9999 are sent as given and anything else as 3000. For example, 1000 stays
    // 1000, while 10000 and 500 become 3000.
    PutLe32(buf + 24, timeoutMs >= 501 && timeoutMs <= 9999 ? timeoutMs : 3000);
    PutLe32(buf + 28, type);
    PutLe32(buf + 32, 0xFFFFFFFF);
    PutLe32(buf + 36, 0);

    const auto* src = static_cast<const uint8_t*>(data);
    uint32_t reports = HidMessageReportCount(len);
    // The first report carries the header and up to kHidFirstReportPayload bytes. Each later
    // report starts with 1 and 0xFF and carries up to kHidContinuationPayload bytes.
    uint32_t first = len < kHidFirstReportPayload ? len : kHidFirstReportPayload;
    buf[0] = 1;
    std::memcpy(buf + kHidHeaderSize, src, first);
    uint32_t done = first;
    for (uint32_t i = 1; i < reports; ++i) {
        uint8_t* rep = buf + size_t{i} * kHidOutputReportSize;
        uint32_t n = len - done < kHidContinuationPayload ? len - done : kHidContinuationPayload;
        rep[0] = 1;
        rep[1] = 0xFF;
        std::memcpy(rep + 2, src + done, n);
        done += n;
    }
    // Zero fill behind the payload in the last report.
    uint8_t* last = buf + size_t{reports - 1} * kHidOutputReportSize;
    // For one report, the bytes used are the header plus the payload. Otherwise they are 2 plus
    // what remains after the first report and the full middle reports. With three reports that is
    // 2 + len - kHidFirstReportPayload - kHidContinuationPayload.
    size_t used = reports == 1 ? kHidHeaderSize + first
                               : 2 + (len - kHidFirstReportPayload - (reports - 2) * kHidContinuationPayload);
    std::memset(last + used, 0, kHidOutputReportSize - used);
    // The report count goes into bytes 1 to 3, high byte first.
    buf[1] = static_cast<uint8_t>(reports >> 16);
    buf[2] = static_cast<uint8_t>(reports >> 8);
    buf[3] = static_cast<uint8_t>(reports);

    // The polls may have closed the device, so it is reopened here if needed.
    if (!m.device && !HidOpenDevice()) return kHidSendCannotOpen;

    for (uint32_t i = 0; i < reports; ++i) {
        platform::HidOverlapped* ov = &m.writeOv[i % 8];
        uint32_t err = 0;
        if (!m.device->WriteFile(buf + size_t{i} * kHidOutputReportSize, kHidOutputReportSize, ov, &err) &&
            err != platform::kErrorIoPending) {
            SetStatus(kHidStatusIoError);
            CancelAndClose();
            return kHidSendFailed;
        }
        // After every eighth report, it waits up to kWriteTimeoutMs on that report's record before
        // the records are used again. The wait's result is not checked.
        if (i % 8 == 7) HidLinkClock::Wait(ov->event(), kWriteTimeoutMs);
    }
    // A missing or negative ack closes the device, and the caller sees kHidSendFailed.
    if (HidReadAck() && m.lastInput[kHidInAck] == 1) return kHidSendOk;
    CloseDevice();
    return kHidSendFailed;
}

bool HidIsDeviceOpen() { return M().device != nullptr; }
int HidGetDeviceCount() { return M().deviceCount; }
bool HidGetOccupiedFlag() { return M().occupied; }

std::string HidOccupiedDetail() {
    const auto& m = M();
    // Text is built only when the occupied flag is set and an open failure named a node. A hint is
    // added for EACCES or EPERM.
    if (!m.occupied || m.occupiedBy.node.empty()) return {};
    std::string text = "Can not open " + m.occupiedBy.node + ": " + std::strerror(m.occupiedBy.error) + ".";
    if (m.occupiedBy.error == EACCES || m.occupiedBy.error == EPERM) {
        text += " The user needs read and write access to it.";
    }
    return text;
}
PID_VID_PVN HidGetFoundIdentity() { return M().found; }
bool HidGetReconnectFlag() { return M().reconnect; }
void HidSetReconnectFlag(bool value) { M().reconnect = value; }

bool HidSetDevicePath(const std::wstring& path) {
    // The same 1023-character limit the scan applies. A longer path is rejected and the stored
    // path is kept.
    if (path.size() > kDevicePathMax) return false;
    M().devicePath = path;
    return true;
}

std::wstring HidGetDevicePath() { return M().devicePath; }
void HidSetExplicitPath(bool value) { M().explicitPath = value; }
const uint8_t* HidLastInputReport() { return M().lastInput; }
uint8_t HidGetStatus() { return M().lastInput[kHidInStatus]; }
uint8_t HidGetDeviceState() { return M().lastInput[kHidInDeviceState]; }

// Closes the device and returns every field to its start value, including sequence 1. The
// allocated poll and message buffers are kept.
void HidResetState() {
    auto& m = M();
    CancelAndClose();
    m.devicePath.clear();
    m.explicitPath = false;
    m.deviceCount = 0;
    m.found = {0, 0, 0};
    m.occupied = false;
    m.occupiedBy = {};
    m.reconnect = false;
    m.sequence = 1;
    std::memset(m.lastInput, 0, sizeof m.lastInput);
}

void HidSetStatus(uint8_t code) { SetStatus(code); }
