/*
 * Builds 16-byte queries and text commands on top of the message transport, then polls until the
 * device posts a result word for each one. Replies are read from the transport's single last input
 * report, so each reply must be used before the next link operation. Every command first runs a
 * challenge-response round. A file upload is a sequence of commands: a "sendfile:" control block,
 * "filedata:" blocks read from the file, and a "filedone:" block carrying the size and a byte sum.
 */
#include "src/hid/hid_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/clock.h"
#include "platform/device_identity.h"
#include "platform/fs.h"
#include "platform/hid.h"
#include "src/hid/hid_link_clock.h"
#include "src/hid/hid_transport.h"

namespace {

constexpr uint32_t kQueryTimeoutMs = 3000;
constexpr uint32_t kFileControlTimeoutMs = 3000;
constexpr uint32_t kFileDataTimeoutMs = 5000;

uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes 0 to 2 are fixed, byte 3 is the query command, and bytes 4 to 15 start as zeros for
// little-endian arguments.
void BuildRequest(uint8_t req[16], uint8_t command) {
    std::memset(req, 0, 16);
    req[0] = 0x00;
    req[1] = 0x01;
    req[2] = 0x03;
    req[3] = command;
}

// The reply must carry ack 1 and marker 4 and echo request bytes 0, 1 and 3. Byte 2 is not
// compared.
bool ReplyCheck(const uint8_t req[16]) {
    const uint8_t* in = HidLastInputReport();
    return in[kHidInReplyAck] == 1 && in[kHidInReplyMarker] == 4 && in[kHidInEcho0] == req[0] &&
           in[kHidInEcho1] == req[1] && in[kHidInEchoCommand] == req[3];
}

void SetStatus(uint8_t code) { HidSetStatus(code); }

// The device posts a message's answer in later poll replies: wait for it.
// 0 pending (time-out), 1 answered with result 1, 2 answered otherwise, 3 poll failed.
int WaitForResult(uint32_t timeoutMs) {
    const HidLinkClock::Stopwatch watch;
    for (;;) {
        // A failed poll returns 3 at once, without the abort poll or the time-out status.
        if (!HidPoll(false)) return 3;
        const uint8_t* in = HidLastInputReport();
        // An answer needs flag bit 0 set and a non-zero result word. A zero result keeps polling
        // until the time-out.
        if ((in[kHidInFlags] & 1) && GetLe32(in + kHidInResult) != 0) {
            return GetLe32(in + kHidInResult) == 1 ? 1 : 2;
        }
        if (watch.Exceeded(timeoutMs)) {
            HidPoll(true);
            SetStatus(kHidStatusTimeout);
            return 0;
        }
    }
}

// A failed message: the device asked for a Reset.
void ResetWhenAsked(uint32_t result) {
    // Acts only when the send failed and the status reads reset-needed. The Reset message gets its
    // one zero byte payload from HidSendMessage.
    if (result == kHidSendFailed && HidGetStatus() == kHidDeviceStatusResetNeeded) {
        HidSendMessage(nullptr, 0, kHidMessageReset, 1000);
    }
}

}  // namespace

bool HidQuery(const uint8_t request[16]) {
    // The 3000 ms bounds only the device becoming ready to accept the message; the wait for its
    // answer is timed separately below.
    uint32_t r = HidSendMessage(request, 16, kHidMessageQuery, 3000);
    if (r != kHidSendOk) {
        ResetWhenAsked(r);
        return false;
    }
    // Results 0, 2 and 3 all give false. Only result 1 with a bad reply status records its own
    // status code.
    switch (WaitForResult(kQueryTimeoutMs)) {
        case 1:
            if (HidLastInputReport()[kHidInReplyStatus] == 1) return true;
            SetStatus(kHidStatusBadReplyStatus);
            return false;
        default:
            return false;
    }
}

const uint8_t* HidReadInfoChunk(uint32_t offset) {
    uint8_t req[16];
    BuildRequest(req, kHidQueryReadInfoChunk);
    // The info offset travels little-endian in request bytes 4 to 7.
    PutLe32(req + 4, offset);
    if (!HidQuery(req) || !ReplyCheck(req)) return nullptr;
    return HidLastInputReport() + kHidInReplyData;
}

void HidChallengeAnswer(uint32_t w1, uint32_t w2, uint32_t r, uint32_t answer[3]) {
    using device_identity::kAuthAddend;
    // (((x << (x & shift mask)) ^ x) + x) * x, modulo 2^32.
    auto mix = [](uint32_t x) {
        // The shift count is x masked by kAuthShiftMask. All arithmetic is on uint32_t, so it
        // wraps modulo 2^32; mix(0), for instance, is 0.
        return ((static_cast<uint32_t>(x << (x & device_identity::kAuthShiftMask)) ^ x) + x) * x;
    };
    uint32_t a = r ^ w1;
    uint32_t e = (a + kAuthAddend) ^ w2;
    answer[0] = mix(r) ^ e ^ a ^ device_identity::kAuthMaskB;
    answer[1] = mix(e) ^ (a + kAuthAddend) ^ r ^ device_identity::kAuthMaskB;
    answer[2] = a ^ device_identity::kAuthMaskA;
}

void HidAuthenticate() {
    uint8_t req[16];
    BuildRequest(req, kHidQueryGetChallenge);
    if (!HidQuery(req) || !ReplyCheck(req)) return;
    const uint8_t* data = HidLastInputReport() + kHidInReplyData;
    uint32_t w1 = GetLe32(data);
    uint32_t w2 = GetLe32(data + 4);
    platform::SystemTime now = platform::GetLocalTime();
    // The seed combines only the seconds and milliseconds of local time.
    std::srand(static_cast<unsigned>(now.wSecond) * 1000u + now.wMilliseconds);
    uint32_t hi = static_cast<uint32_t>(std::rand() % 32768);
    uint32_t lo = static_cast<uint32_t>(std::rand() % 32768);
    // Each rand() % 32768 gives 15 bits, so r keeps bit 15 and bit 31 clear. For example, hi 1 and
    // lo 2 give r 65538.
    uint32_t r = hi * 65536u + lo;
    uint32_t answer[3];
    HidChallengeAnswer(w1, w2, r, answer);
    BuildRequest(req, kHidQuerySendAnswer);
    PutLe32(req + 4, answer[0]);
    PutLe32(req + 8, answer[1]);
    PutLe32(req + 12, answer[2]);
    // The answer's result is ignored, so a failed authentication still lets the command be sent.
    HidQuery(req);  // the command follows whatever the device says
}

bool HidSendCommand(const char* text, int length, uint32_t timeoutMs) {
    // Authentication runs before every command, so each file block costs two extra queries.
    HidAuthenticate();
    uint32_t r = HidSendMessage(text, length, kHidMessageCommand, 3000);
    if (r != kHidSendOk) {
        ResetWhenAsked(r);
        return false;
    }
    return WaitForResult(timeoutMs) == 1;
}

bool HidSendFile(const wchar_t* localPath, const char* remoteName) {
    if (!localPath || !remoteName) return false;
    size_t nameLen = std::strlen(remoteName);
    // The name must fit the control block behind its 32 header bytes.
    if (nameLen + 33 > kHidFileBlockSize) return false;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kHidFileBlockSize]);
    if (!block) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(platform::OpenFile(localPath, "rb"), &std::fclose);
    if (!file) return false;
    // The size comes from seeking to the end. An empty file, a failed ftell or a failed seek back
    // ends the upload before anything is sent.
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    long size = std::ftell(file.get());
    if (size <= 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    uint32_t fileSize = static_cast<uint32_t>(size);
    uint8_t* b = block.get();
    int controlLen = static_cast<int>(33 + nameLen);

    // Control block layout: the tag with its terminator in bytes 0 to 9, zeros up to byte 31, the
    // file size little-endian at 16, and the terminated name at 32.
    std::memset(b, 0, 32);
    std::memcpy(b, "sendfile:", 10);
    PutLe32(b + 16, fileSize);
    std::memcpy(b + 32, remoteName, nameLen + 1);
    if (!HidSendCommand(reinterpret_cast<const char*>(b), controlLen, kFileControlTimeoutMs)) return false;

    uint32_t sum = 0;
    for (;;) {
        // File data is read behind the 10-byte tag, at most kHidFileDataMax bytes per block. A
        // read that returns nothing ends the data phase.
        size_t got = std::fread(b + 10, 1, kHidFileDataMax, file.get());
        if (got == 0) break;
        // A 32-bit sum of every file byte, wrapping on overflow, sent later in the end block.
        for (size_t i = 0; i < got; ++i) sum += b[10 + i];
        // Written after the read, so the first data block replaces the "sendfile:" tag left in the
        // block.
        std::memcpy(b, "filedata:", 10);
        if (!HidSendCommand(reinterpret_cast<const char*>(b), static_cast<int>(10 + got),
                            kFileDataTimeoutMs)) {
            return false;
        }
    }

    // The end block repeats the control layout and adds the byte sum little-endian at offset 20.
    std::memset(b, 0, 32);
    std::memcpy(b, "filedone:", 10);
    PutLe32(b + 16, fileSize);
    PutLe32(b + 20, sum);
    std::memcpy(b + 32, remoteName, nameLen + 1);
    return HidSendCommand(reinterpret_cast<const char*>(b), controlLen, kFileControlTimeoutMs);
}
