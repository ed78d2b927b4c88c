/*
 * Simulates a microphone array's HID report protocol on top of a DeviceCore. Write takes 2048-byte
 * output reports: a poll returns a status report, a header starts a message, and continuation
 * reports fill its payload until reportCount reports have arrived. A finished message is checked
 * for sequence and injected faults; then type 1 resets, type 2 runs a query, type 3 runs a
 * DeviceCore command, and other types post result 2. The result is posted as an answer that a
 * later poll exposes in a status report, after any configured delay. All state sits under mMutex,
 * the *Locked methods expect it held, and mSink is called while it is held.
 */
#include "sim/hid_device.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "platform/device_identity.h"
#include "platform/hid.h"
#include "platform/text.h"

namespace sim {

namespace {

// Poll and header reports carry this word at byte 4; a report without it is never either.
constexpr uint32_t kMagic = 0xA57A828A;
// Every output report the device handles is exactly this size; input (status) reports are kInSize.
constexpr size_t kOutSize = 2048;
constexpr size_t kInSize = 512;
// A header's declared length is capped here, which also bounds the payload reserve.
constexpr uint32_t kMaxPayload = 2097120;
// A posted reply is copied into the status report from this byte; RunQueryLocked indexes its reply
// relative to it.
constexpr size_t kReplyOffset = 47;

// Little-endian read: bytes 01 02 03 04 give 0x04030201.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text of a command block up to its first zero byte.
std::string TextUpToNul(const uint8_t* p, size_t len) {
    const void* nul = std::memchr(p, 0, len);
    // Without a zero byte the whole block is the text.
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : len;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A start or end block of a file: reserved words zero, the name's zero byte the last one sent.
bool IsControlBlock(const uint8_t* p, size_t len, bool withSum) {
    // Bytes 16 to 19 hold the size and 20 to 23 the sum (only with withSum); the other bytes from
    // 10 to 31 must be zero. The name starts at byte 32, and its only zero must be the last byte:
    // "/tmp/ab" needs len 40 with p[39] zero.
    if (len < 33 || p[len - 1] != 0 || std::memchr(p + 32, 0, len - 33) != nullptr) return false;
    for (size_t i = 10; i < 32; ++i) {
        bool field = (i >= 16 && i < 20) || (withSum && i >= 20 && i < 24);
        if (!field && p[i] != 0) return false;
    }
    return true;
}

}  // namespace

// The third word is a XOR mask A, so a receiver can recover a and then r = a ^ w1, as query 9
// does. The first two words depend on r and both challenge words.
ChallengeAnswer ExpectedChallengeAnswer(uint32_t w1, uint32_t w2, uint32_t r) {
    auto mix = [](uint32_t x) {
        return ((static_cast<uint32_t>(x << (x & device_identity::kAuthShiftMask)) ^ x) + x) * x;
    };
    uint32_t a = r ^ w1;
    uint32_t sum = a + device_identity::kAuthAddend;
    uint32_t e = sum ^ w2;
    return {mix(r) ^ e ^ a ^ device_identity::kAuthMaskB, mix(e) ^ sum ^ r ^ device_identity::kAuthMaskB,
            a ^ device_identity::kAuthMaskA};
}

SimHidDevice::SimHidDevice(Config config, std::shared_ptr<DeviceCore> core)
    : mConfig(std::move(config)),
      mCore(core ? std::move(core) : std::make_shared<DeviceCore>()),
      mRandom(0x5eed0000u + mConfig.pid) {
    if (mConfig.path.empty()) {
        // The counter spans every device built in the process, so two devices with equal IDs still
        // get different paths (sim0001, sim0002).
        static int serial = 0;
        char buf[160];
        std::snprintf(buf, sizeof buf, "\\\\?\\hid#vid_%04x&pid_%04x&mi_%02d#8&sim%04d&0&0000#", mConfig.vid,
                      mConfig.pid, mConfig.interfaceNumber, ++serial);
        mPath = platform::NarrowToWide(buf) + platform::kHidInterfaceClassSuffix;
    } else {
        mPath = mConfig.path;
    }
}

bool SimHidDevice::Attach(InputSink sink, std::function<void()> onGone, uint64_t* token) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mPresent || mHeld || mAttached) return false;
    mAttached = true;
    mSink = std::move(sink);
    mOnGone = std::move(onGone);
    *token = ++mToken;
    // A half-received message from an earlier host is dropped.
    mInMessage = false;
    // Leftovers from an earlier host: they look like posted answers with foreign data.
    for (int i = 0; i < mFaults.chatterOnOpen; ++i) {
        uint8_t r[kInSize];
        std::memset(r, 0xEE, sizeof r);
        r[0] = 1;
        r[1] = 1;
        r[2] = 0;
        r[16] = 1;
        r[17] = 2;
        PutLe32(r + 32, 1);
        r[47] = 1;
        r[50] = 4;
        r[51] = 1;
        r[52] = 0;
        r[53] = 1;
        r[54] = 5;
        // Sent through the new sink before Attach returns, so the host sees them before its first
        // write.
        mSink(r, sizeof r);
    }
    return true;
}

void SimHidDevice::Detach(uint64_t token) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAttached && token == mToken) {
        mAttached = false;
        mSink = nullptr;
        mOnGone = nullptr;
    }
}

namespace {

uint64_t ThreadCpuNs() {
    timespec ts{};
    // CPU time of the calling thread, so time spent blocked on the lock does not count toward
    // cpuNanoseconds.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

SimHidDevice::WriteOutcome SimHidDevice::Write(const uint8_t* data, size_t size) {
    uint64_t start = ThreadCpuNs();
    std::lock_guard<std::mutex> lock(mMutex);
    WriteOutcome outcome = WriteLocked(data, size);
    mStats.cpuNanoseconds += ThreadCpuNs() - start;
    return outcome;
}

// Faults are checked in order. A dropAfterReports of 2 lets two writes through and drops on the
// third, then is set to -1 so the drop happens once. A stall count of 0 stalls every later write
// without handling it. A report of the wrong size or report ID is counted as stray but still
// reported done.
SimHidDevice::WriteOutcome SimHidDevice::WriteLocked(const uint8_t* data, size_t size) {
    if (!mAttached || !mPresent) return WriteOutcome::kGone;
    if (mFaults.dropAfterReports == 0) {
        mFaults.dropAfterReports = -1;
        DropLocked();
        return WriteOutcome::kGone;
    }
    if (mFaults.dropAfterReports > 0) --mFaults.dropAfterReports;
    if (mFaults.stallAfterReports == 0) return WriteOutcome::kStalled;
    if (mFaults.stallAfterReports > 0) --mFaults.stallAfterReports;
    if (size != kOutSize || data[0] != 1) {
        ++mStats.strayReports;
        return WriteOutcome::kDone;
    }
    // Decided before handling, because with holdWrites polls complete while other writes are
    // reported stalled after they have been handled.
    const bool poll = Le32(data + 4) == kMagic && data[1] == 0 && data[2] == 0 && data[3] == 0;
    HandleReportLocked(data);
    if (mFaults.holdWrites && !poll) {
        mHeldArrivals.push_back(std::chrono::steady_clock::now());
        return WriteOutcome::kStalled;
    }
    return WriteOutcome::kDone;
}

void SimHidDevice::HandleReportLocked(const uint8_t* r) {
    bool magic = Le32(r + 4) == kMagic;
    // Filler from byte 9 must be 0xF6. A mismatch is counted once, but the poll is still served,
    // and byte 8 equal to 1 makes it an abort poll.
    if (magic && r[1] == 0 && r[2] == 0 && r[3] == 0) {
        for (size_t i = 9; i < kOutSize; ++i) {
            if (r[i] != 0xF6) {
                ++mStats.badPolls;
                break;
            }
        }
        HandlePollLocked(r[8] == 1);
        return;
    }
    if (r[1] == 0xFF) {
        if (!mInMessage) {
            ++mStats.strayReports;
            return;
        }
        // A continuation takes up to 2046 bytes (the report minus its first two). With length 3000
        // the header brings 2008 and one continuation the other 992. Bytes past the payload in the
        // final report are kept as lastReportTail.
        size_t want = mCurrent.length - mPayload.size();
        size_t n = want < 2046 ? want : 2046;
        mPayload.insert(mPayload.end(), r + 2, r + 2 + n);
        ++mCurrent.reportsReceived;
        if (mCurrent.reportsReceived >= mCurrent.reportCount) {
            mCurrent.lastReportTail.assign(r + 2 + n, r + kOutSize);
            FinishMessageLocked();
        }
        return;
    }
    // A header carries fixed words the device insists on.
    if (!magic || Le32(r + 16) != 0 || Le32(r + 20) != 0 || Le32(r + 32) != 0xFFFFFFFFu ||
        Le32(r + 36) != 0) {
        ++mStats.strayReports;
        return;
    }
    // A new header while a message is open abandons it.
    if (mInMessage) ++mStats.strayReports;  // the unfinished message is given up
    mInMessage = true;
    mCurrent = HidReceivedMessage{};
    // A 24-bit big-endian count from bytes 1 to 3, e.g. 00 00 02 gives 2. A count of 0 finishes at
    // once, like 1.
    mCurrent.reportCount = (static_cast<uint32_t>(r[1]) << 16) | (static_cast<uint32_t>(r[2]) << 8) | r[3];
    mCurrent.length = Le32(r + 8);
    mCurrent.sequence = Le32(r + 12);
    mCurrent.timeoutField = Le32(r + 24);
    mCurrent.type = Le32(r + 28);
    mCurrent.reportsReceived = 1;
    // Never trust the length beyond what a message can carry.
    if (mCurrent.length > kMaxPayload) mCurrent.length = kMaxPayload;
    mPayload.clear();
    mPayload.reserve(mCurrent.length);
    // A header carries up to 2008 payload bytes from byte 40.
    size_t n = mCurrent.length < 2008 ? mCurrent.length : 2008;
    mPayload.insert(mPayload.end(), r + 40, r + 40 + n);
    if (mCurrent.reportCount <= 1) {
        mCurrent.lastReportTail.assign(r + 40 + n, r + kOutSize);
        FinishMessageLocked();
    }
}

void SimHidDevice::FinishMessageLocked() {
    mInMessage = false;
    HidReceivedMessage& m = mCurrent;
    // head keeps up to the first 64 payload bytes for inspection.
    m.head.assign(reinterpret_cast<const char*>(mPayload.data()),
                  mPayload.size() < 64 ? mPayload.size() : 64);
    for (uint8_t b : mPayload) m.payloadSum += b;

    // Type 1 is exempt and strict checking is optional. After a reset the expected sequence is 2,
    // and accepting sequence 2 makes it 3.
    bool sequenceOk = m.type == 1 || !mConfig.strictSequence || m.sequence == mExpectedSequence;
    if (mFaults.resetNeeded > 0) {
        --mFaults.resetNeeded;
        sequenceOk = false;
    }
    // Rejected messages are logged as not accepted and answered with ack 0 and a status, leaving
    // the earlier answer as it was.
    if (!sequenceOk) {
        mMessages.push_back(m);
        SendStatusLocked(0, 108, false);
        return;
    }
    // A refusedType of 0 matches every type.
    if (mFaults.refusedMessages > 0 && (mFaults.refusedType == 0 || mFaults.refusedType == m.type)) {
        --mFaults.refusedMessages;
        mMessages.push_back(m);
        SendStatusLocked(0, mFaults.refusedStatus, false);
        return;
    }
    if (mFaults.wrongAcks > 0) {
        --mFaults.wrongAcks;
        mMessages.push_back(m);
        SendStatusLocked(0, mFaults.wrongAckStatus, false);
        return;
    }
    m.accepted = true;
    mMessages.push_back(m);
    mExpectedSequence = m.type == 1 ? 2 : m.sequence + 1;
    // The previous answer is cleared before handling, so a later poll cannot return a stale one.
    mPosted = false;
    mAnswer = Answer{};
    mAnswerPending = false;
    if (m.type == 1) {
        ++mStats.resets;
        mAuthenticated = false;
    } else if (m.type == 2) {
        RunQueryLocked(mPayload.data(), static_cast<uint32_t>(mPayload.size()));
    } else if (m.type == 3) {
        RunCommandLocked(mPayload.data(), static_cast<uint32_t>(mPayload.size()));
    } else {
        PostLocked(2);
    }
    // The ack goes out after the handler ran, with ready false so it carries no answer.
    SendStatusLocked(1, 0, false);
}

void SimHidDevice::PostLocked(uint32_t result, std::vector<uint8_t> reply) {
    mAnswer.result = result;
    mAnswer.reply = std::move(reply);
    mAnswerPending = true;
    // Each post restarts the delay: the answer shows after that many non-abort polls.
    mAnswerDelay = mFaults.answerDelayPolls;
}

// Byte 3 of the request picks the query. Reply byte i lands at report byte 47 + i, and data starts
// at report byte 56; requests under 16 bytes get result 2.
void SimHidDevice::RunQueryLocked(const uint8_t* req, uint32_t len) {
    if (len < 16) {
        PostLocked(2);
        return;
    }
    std::vector<uint8_t> reply(kInSize - kReplyOffset, 0);
    uint8_t* data = reply.data() + (56 - kReplyOffset);
    uint8_t status = 1;
    switch (req[3]) {
        case 5: {
            ++mStats.infoChunkQueries;
            std::string text = mCore->VersionRecord();
            // The offset comes from request bytes 4 to 7, and up to 456 bytes are copied, reaching
            // the end of the 512-byte report. A 500-byte record at offset 456 gives 44 bytes,
            // while an offset past the end leaves the data zero.
            uint32_t offset = Le32(req + 4);
            if (offset < text.size()) {
                size_t n = text.size() - offset;
                std::memcpy(data, text.data() + offset, n < 456 ? n : 456);
            }
            break;
        }
        case 8:
            ++mStats.challenges;
            // A configured challenge is used when either word is nonzero; otherwise two random
            // words.
            if (mConfig.challenge[0] != 0 || mConfig.challenge[1] != 0) {
                mChallenge[0] = mConfig.challenge[0];
                mChallenge[1] = mConfig.challenge[1];
            } else {
                mChallenge[0] = static_cast<uint32_t>(mRandom());
                mChallenge[1] = static_cast<uint32_t>(mRandom());
            }
            mStats.lastChallenge[0] = mChallenge[0];
            mStats.lastChallenge[1] = mChallenge[1];
            PutLe32(data, mChallenge[0]);
            PutLe32(data + 4, mChallenge[1]);
            if (mFaults.rejectChallenge) status = 0;
            break;
        case 9: {
            uint32_t w1 = Le32(req + 4), w2 = Le32(req + 8), w3 = Le32(req + 12);
            // r is recovered from the third word the same way ExpectedChallengeAnswer built it,
            // and only the first two words are compared. Each answer replaces the earlier
            // authentication, so a bad one clears a good one.
            uint32_t a = w3 ^ device_identity::kAuthMaskA;
            uint32_t r = a ^ mChallenge[0];
            mStats.lastAnswer[0] = w1;
            mStats.lastAnswer[1] = w2;
            mStats.lastAnswer[2] = w3;
            auto want = ExpectedChallengeAnswer(mChallenge[0], mChallenge[1], r);
            bool good = want.word1 == w1 && want.word2 == w2;
            mAuthenticated = good;
            ++(good ? mStats.answersGood : mStats.answersBad);
            status = good ? 1 : 0;
            break;
        }
        default:
            PostLocked(2);
            return;
    }
    // The injected fault overrides whatever status the query set.
    if (mFaults.badReplyStatus > 0) {
        --mFaults.badReplyStatus;
        status = 0;
    }
    // Report byte 47 holds the status; bytes 50 to 54 hold fixed bytes 4 and 1, then request bytes
    // 0, 1 and 3.
    reply[0] = status;
    reply[50 - kReplyOffset] = 4;
    reply[51 - kReplyOffset] = 1;
    reply[52 - kReplyOffset] = req[0];
    reply[53 - kReplyOffset] = req[1];
    reply[54 - kReplyOffset] = req[3];
    PostLocked(1, std::move(reply));
}

void SimHidDevice::RunCommandLocked(const uint8_t* p, uint32_t len) {
    ++mStats.commands;
    bool authenticated = mAuthenticated;
    // Authentication is consumed by every command, even where it is not required.
    mAuthenticated = false;  // every command needs its own answer
    if (!authenticated) {
        ++mStats.commandsUnauthenticated;
        if (mConfig.requireAuth) {
            PostLocked(2);
            return;
        }
    }
    bool ok;
    // Each prefix is compared with its zero byte, 10 bytes in all. File data is everything after
    // that prefix.
    if (len >= 10 && std::memcmp(p, "sendfile:\0", 10) == 0) {
        ok = IsControlBlock(p, len, false) && mCore->BeginFile(TextUpToNul(p + 32, len - 32), Le32(p + 16));
    } else if (len >= 10 && std::memcmp(p, "filedata:\0", 10) == 0) {
        ok = mCore->FileData(p + 10, len - 10);
    } else if (len >= 10 && std::memcmp(p, "filedone:\0", 10) == 0) {
        ok = IsControlBlock(p, len, true) &&
             mCore->EndFile(TextUpToNul(p + 32, len - 32), Le32(p + 16), Le32(p + 20));
    } else {
        // Any other block is text up to its first zero, passed to DeviceCore::RunCommand.
        CommandResult result = mCore->RunCommand(TextUpToNul(p, len));
        if (result.reply == Reply::kNoReply) {
            // Taken, but the result never comes: the host's wait runs out.
            mAnswerPending = true;
            // A delay of -1 keeps the answer pending: polls release only delays of 0 or more, and
            // a pending answer keeps the ready byte 0.
            mAnswerDelay = -1;
            return;
        }
        ok = result.reply == Reply::kDone;
    }
    PostLocked(ok ? 1 : 2);
}

void SimHidDevice::HandlePollLocked(bool abort) {
    ++mStats.polls;
    bool busy = false;
    // An abort poll discards a half-received message and any pending or posted answer.
    if (abort) {
        ++mStats.abortPolls;
        mInMessage = false;
        mAnswerPending = false;
        mPosted = false;
        mAnswer = Answer{};
    } else {
        if (mAnswerPending && !mFaults.neverAnswer && mAnswerDelay >= 0) {
            if (mAnswerDelay > 0) {
                --mAnswerDelay;
            } else {
                mAnswerPending = false;
                mPosted = true;
            }
        }
        // A busy poll is acknowledged but not marked ready, so no answer is shown.
        if (mFaults.busyPolls > 0) {
            --mFaults.busyPolls;
            busy = true;
        }
    }
    // The wrongAcks fault is consumed by polls as well as by messages.
    if (mFaults.wrongAcks > 0) {
        --mFaults.wrongAcks;
        SendStatusLocked(0, mFaults.wrongAckStatus, false);
        return;
    }
    SendStatusLocked(1, 0, !busy);
}

void SimHidDevice::SendStatusLocked(uint8_t ack, uint8_t status, bool ready) {
    // Nothing is sent while silent or unattached. The ready byte is set only when ready was asked
    // and no answer is pending, and a posted answer is repeated on every ready poll until the next
    // accepted message or abort.
    if (mFaults.silent || !mSink) return;
    uint8_t r[kInSize] = {};
    r[0] = 1;
    r[1] = ack;
    r[2] = status;
    bool idle = !mAnswerPending;
    r[16] = (ready && idle) ? 1 : 0;
    // A nonnegative deviceState overrides; otherwise notReady gives 1, else 2.
    r[17] = mFaults.deviceState >= 0 ? static_cast<uint8_t>(mFaults.deviceState) : mFaults.notReady ? 1 : 2;
    if (ready && mPosted) {
        PutLe32(r + 32, mAnswer.result);
        if (!mAnswer.reply.empty()) std::memcpy(r + kReplyOffset, mAnswer.reply.data(), mAnswer.reply.size());
    }
    mSink(r, sizeof r);
}

void SimHidDevice::DropLocked() {
    mPresent = false;
    mInMessage = false;
    mAnswerPending = false;
    mPosted = false;
    if (mAttached) {
        mAttached = false;
        mSink = nullptr;
        // The callback is moved out before it runs, and it runs with mMutex still held.
        auto gone = std::move(mOnGone);
        mOnGone = nullptr;
        if (gone) gone();
    }
}

bool SimHidDevice::present() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPresent;
}

void SimHidDevice::SetPresent(bool present) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (present) {
        // Coming back does not reattach; the host must open the device again.
        mPresent = true;
    } else {
        DropLocked();
    }
}

void SimHidDevice::SetHeldElsewhere(bool held) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = held;
}

bool SimHidDevice::heldElsewhere() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld;
}

void SimHidDevice::SetReturnAfterListings(int listings) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReturnAfterListings = listings;
}

void SimHidDevice::NoteListing() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts down only while absent. At zero the device returns and the counter becomes -1, so a
    // value of 2 brings it back on the second listing, once.
    if (!mPresent && mReturnAfterListings > 0 && --mReturnAfterListings == 0) {
        mPresent = true;
        mReturnAfterListings = -1;
    }
}

void SimHidDevice::SetFaults(const HidFaults& faults) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults = faults;
}

HidFaults SimHidDevice::faults() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFaults;
}

HidDeviceStats SimHidDevice::stats() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStats;
}

std::vector<HidReceivedMessage> SimHidDevice::messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

std::vector<std::chrono::steady_clock::time_point> SimHidDevice::heldWriteArrivals() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeldArrivals;
}

// Faults, the expected sequence and authentication are kept.
void SimHidDevice::ClearLog() {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.clear();
    mHeldArrivals.clear();
    mStats = HidDeviceStats{};
}

}  // namespace sim
