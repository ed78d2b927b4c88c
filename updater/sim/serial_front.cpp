/*
 * Frames, parses and answers the serial line protocol for one simulated device. A frame is 0xAA
 * 0xBB, a 16-bit little-endian total length, the payload, and a checksum byte that brings the sum
 * of all bytes to zero modulo 256; SerialFrameParser rebuilds frames byte by byte and drops a half
 * frame after a quiet gap. SerialDeviceFront::Handle takes a request payload (address, 0x03,
 * command, arguments), hands the work to the shared DeviceCore and returns the encoded reply
 * bytes, or nothing to stay silent. Its public members take the front's mutex, and the fault
 * counters in SerialFaults are used up as they take effect.
 */
#include "sim/serial_front.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
constexpr uint8_t kRequest = 0x03;
constexpr uint8_t kReply = 0x04;
enum : uint8_t {
    kProbe = 1,
    kRunCommand = 2,
    kStartUpdate = 3,
    kStopUpdate = 4,
    kFileBegin = 5,
    kFileData = 6,
    kFileEnd = 7,
    kReadFile = 8,
    kIdentify = 9,
    kAssignAddress = 10,
};
// Both how many address bytes an address-assignment request carries and the highest address
// PickAddress hands out.
constexpr uint8_t kListedAddresses = 10;

// Little-endian: bytes 01 02 03 04 at 'at' give 0x04030201; each caller checks that the four bytes
// exist before calling.
uint32_t U32At(const std::vector<uint8_t>& v, size_t at) {
    return static_cast<uint32_t>(v[at]) | (static_cast<uint32_t>(v[at + 1]) << 8) |
           (static_cast<uint32_t>(v[at + 2]) << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

// The NUL-terminated text at 'at', or nothing when the request ends before its NUL.
std::optional<std::string> TextAt(const std::vector<uint8_t>& v, size_t at) {
    if (at >= v.size()) return std::nullopt;
    const auto begin = v.begin() + static_cast<std::ptrdiff_t>(at);
    const auto nul = std::find(begin, v.end(), uint8_t{0});
    if (nul == v.end()) return std::nullopt;
    return std::string(begin, nul);
}

// Bytes a receiver must skip: stray bytes and an 0xAA that no 0xBB follows. It never
// ends in 0xAA, which would swallow the frame start behind it.
const std::vector<uint8_t> kNoise = {0x00, 0x13, 0xAA, 0x42, 0xFF, 0xAA, 0xAA, 0x7E};
}  // namespace

std::vector<uint8_t> EncodeSerialFrame(const std::vector<uint8_t>& payload) {
    // total counts the 4 header bytes and the checksum byte, so a 3-byte payload gives total 8,
    // written as 08 00.
    const size_t total = payload.size() + 5;
    std::vector<uint8_t> frame = {0xAA, 0xBB, static_cast<uint8_t>(total & 0xFF),
                                  static_cast<uint8_t>(total >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : frame) sum += b;
    // The low byte of 0 - sum is the checksum: if the other bytes sum to 0x1F3 it is 0x0D, and the
    // whole frame then sums to 0x200, which is 0 modulo 256.
    frame.push_back(static_cast<uint8_t>(0u - sum));
    return frame;
}

bool IsValidSerialFrame(const std::vector<uint8_t>& frame) {
    if (frame.size() < 5 || frame[0] != 0xAA || frame[1] != 0xBB) return false;
    // The length field must equal the actual frame size, header and checksum included.
    if (static_cast<size_t>(frame[2] | (frame[3] << 8)) != frame.size()) return false;
    unsigned sum = 0;
    for (uint8_t b : frame) sum += b;
    return (sum & 0xFF) == 0;
}

// True only on the byte that completes a frame whose checksum is good, with its payload left in
// mPayload; a completed frame with a bad checksum is dropped without notice.
bool SerialFrameParser::Feed(uint8_t byte, TimePoint now) {
    mLastByte = now;
    const size_t position = mFrame.size();
    // Bytes before an 0xAA are skipped one by one, and the running sum restarts at each frame
    // start.
    if (position == 0) {
        if (byte != 0xAA) return false;
        mSum = 0;
    } else if (position == 1 && byte != 0xBB) {
        mFrame.clear();
        return false;
    }
    mFrame.push_back(byte);
    mSum += byte;
    // mExpected is set once the length field is in; until then the size test below keeps the frame
    // waiting.
    if (mFrame.size() == 4) mExpected = static_cast<size_t>(mFrame[2] | (mFrame[3] << 8));
    if (mFrame.size() < 4 || mFrame.size() < mExpected) return false;
    // A length field below 5 completes the frame at 4 bytes, and the size test here rejects it.
    const bool good = (mSum & 0xFF) == 0 && mFrame.size() >= 5;
    // The payload leaves out the 4 header bytes and the checksum.
    if (good) mPayload.assign(mFrame.begin() + 4, mFrame.end() - 1);
    mFrame.clear();
    return good;
}

void SerialFrameParser::Idle(TimePoint now) {
    // Only a partial frame is dropped, and only when more than kFrameQuietLimit has passed since
    // its last byte, so the next byte is looked at as a possible frame start.
    if (!mFrame.empty() && now - mLastByte > kFrameQuietLimit) mFrame.clear();
}

SerialDeviceFront::SerialDeviceFront(DeviceCore* core, uint8_t address, const Id& id)
    : mCore(core), mAddress(address), mId(id) {
    // Seeding from the id bytes gives each device its own repeatable sequence of address picks.
    std::seed_seq seed(id.begin(), id.end());
    mRandom.seed(seed);
}

void SerialDeviceFront::SetAddress(uint8_t address) {
    std::lock_guard lock(mMutex);
    mAddress = address;
}

uint8_t SerialDeviceFront::Address() const {
    std::lock_guard lock(mMutex);
    return mAddress;
}

void SerialDeviceFront::SetStatus(uint8_t status) {
    std::lock_guard lock(mMutex);
    mStatus = status;
}

void SerialDeviceFront::SetBufferSize(uint16_t size) {
    std::lock_guard lock(mMutex);
    mBufferSize = size;
}

void SerialDeviceFront::SetReadPiece(uint16_t bytes) {
    std::lock_guard lock(mMutex);
    mReadPiece = bytes;
}

void SerialDeviceFront::SetFaults(const SerialFaults& faults) {
    std::lock_guard lock(mMutex);
    mFaults = faults;
    // New faults also restart the probe count that notReadyProbes is measured against.
    mProbes = 0;
}

SerialFaults SerialDeviceFront::Faults() const {
    std::lock_guard lock(mMutex);
    return mFaults;
}

int SerialDeviceFront::Requests(uint8_t command) const {
    std::lock_guard lock(mMutex);
    return mRequestCounts[command];
}

std::vector<uint8_t> SerialDeviceFront::Reply(uint8_t command, bool ack,
                                              const std::vector<uint8_t>& data) const {
    // Reply payload: this device's address, 0x04, 1 for ack or 0 for refusal, the command, then
    // the data.
    std::vector<uint8_t> payload = {mAddress, kReply, static_cast<uint8_t>(ack ? 1 : 0), command};
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

bool SerialDeviceFront::Refuse(uint8_t command) {
    // Zero refusals refuse nothing, a positive count refuses that many more requests of the
    // command, and a negative count refuses every one without counting down.
    if (mFaults.refuseCommand != command || mFaults.refusals == 0) return false;
    if (mFaults.refusals > 0) --mFaults.refusals;
    return true;
}

// Candidates are the current address when it is not 0 and each address 1..10 that is neither
// current nor in the request's list, so the device may keep its address; with current 0 and a list
// of 1..9 and 0, only 10 remains.
uint8_t SerialDeviceFront::PickAddress(uint8_t current, const uint8_t* list) {
    std::vector<uint8_t> candidates;
    if (current != 0) candidates.push_back(current);
    for (uint8_t a = 1; a <= kListedAddresses; ++a) {
        if (a == current || std::find(list, list + kListedAddresses, a) != list + kListedAddresses) continue;
        candidates.push_back(a);
    }
    // With no candidate left the address stays as it is.
    if (candidates.empty()) return current;
    std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
    return candidates[pick(mRandom)];
}

std::optional<std::vector<uint8_t>> SerialDeviceFront::Handle(const std::vector<uint8_t>& request) {
    std::lock_guard lock(mMutex);
    // Requests for another address, non-requests and ones too short to carry a command are ignored
    // without being counted.
    if (request.size() < 3 || request[1] != kRequest || request[0] != mAddress) return std::nullopt;
    // A frame larger than its receive buffer never reaches the device's service.
    if (request.size() + 5 > std::max<size_t>(mBufferSize, 64)) return std::nullopt;
    const uint8_t command = request[2];
    // Counted before the silence faults, so Requests shows what arrived even when nothing was
    // answered.
    ++mRequestCounts[command];
    if (mFaults.silent) return std::nullopt;
    if (mFaults.silentReplies > 0) {
        --mFaults.silentReplies;
        return std::nullopt;
    }

    std::vector<uint8_t> payload;
    // A refusal fault answers without the command reaching the core.
    if (Refuse(command)) {
        payload = Reply(command, false, {});
    } else {
        switch (command) {
            case kProbe: {
                // The first notReadyProbes probes report 0 and later ones 1, followed by the
                // buffer size as 16-bit little-endian.
                const uint8_t ready = mProbes++ < mFaults.notReadyProbes ? 0 : 1;
                payload = Reply(command, true,
                                {ready, static_cast<uint8_t>(mBufferSize & 0xFF),
                                 static_cast<uint8_t>(mBufferSize >> 8)});
                break;
            }
            case kRunCommand: {
                const auto line = TextAt(request, 3);
                if (!line) {
                    payload = Reply(command, false, {});
                    break;
                }
                // The command line goes to the core behind the "runcmd:" prefix.
                const CommandResult result = mCore->RunCommand("runcmd:" + *line);
                // A core result of kNoReply leaves the request unanswered.
                if (result.reply == sim::Reply::kNoReply) return std::nullopt;
                payload = Reply(command, result.reply == sim::Reply::kDone, {});
                break;
            }
            case kStartUpdate:
            case kStopUpdate: {
                const CommandResult result =
                    mCore->RunCommand(command == kStartUpdate ? "start update:" : "stop update:");
                if (result.reply == sim::Reply::kNoReply) return std::nullopt;
                payload = Reply(command, result.reply == sim::Reply::kDone, {});
                break;
            }
            case kFileBegin: {
                // A 32-bit value at bytes 3..6 and the file name from byte 7; fewer than 8 bytes
                // or no NUL gives a refusal.
                const auto name = request.size() >= 8 ? TextAt(request, 7) : std::nullopt;
                payload = Reply(command, name && mCore->BeginFile(*name, U32At(request, 3)), {});
                break;
            }
            case kFileData:
                // The file data is every byte after the command byte, passed on as it is.
                payload = Reply(command, mCore->FileData(request.data() + 3, request.size() - 3), {});
                break;
            case kFileEnd: {
                // Two 32-bit values at bytes 3 and 7, and the file name from byte 11.
                const auto name = request.size() >= 12 ? TextAt(request, 11) : std::nullopt;
                payload =
                    Reply(command, name && mCore->EndFile(*name, U32At(request, 3), U32At(request, 7)), {});
                break;
            }
            case kReadFile: {
                const auto path = request.size() >= 8 ? TextAt(request, 7) : std::nullopt;
                // The buffer (at least 64) less 11 bytes: 5 of framing, 4 of reply header and 2 of
                // length field; with buffer 1024 a piece is at most 1013 bytes unless mReadPiece
                // sets it.
                const size_t room = std::max<size_t>(mBufferSize, 64) - 11;
                const size_t piece = mReadPiece != 0 ? mReadPiece : room;
                const auto content = path ? mCore->ReadFile(*path, U32At(request, 3), piece) : std::nullopt;
                if (!content) {
                    payload = Reply(command, false, {});
                    break;
                }
                const size_t n = content->size();
                // The content length comes first, as 16-bit little-endian.
                std::vector<uint8_t> data = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
                data.insert(data.end(), content->begin(), content->end());
                payload = Reply(command, true, data);
                break;
            }
            case kIdentify: {
                // Identify data: the address, the status, then the id bytes.
                std::vector<uint8_t> data = {mAddress, mStatus};
                data.insert(data.end(), mId.begin(), mId.end());
                payload = Reply(command, true, data);
                break;
            }
            case kAssignAddress: {
                if (request.size() < 3u + kListedAddresses) {
                    payload = Reply(command, false, {});
                    break;
                }
                // The ack is built before the address changes, so it goes out under the old
                // address.
                payload = Reply(command, true, {});
                mAddress = PickAddress(mAddress, request.data() + 3);
                break;
            }
            default:
                payload = Reply(command, false, {});
                break;
        }
    }

    std::vector<uint8_t> bytes;
    // Noise goes in front of the reply frame, for the host's parser to skip.
    if (mFaults.noisyReplies > 0) {
        --mFaults.noisyReplies;
        bytes = kNoise;
    }
    const std::vector<uint8_t> frame = EncodeSerialFrame(payload);
    if (mFaults.badChecksumReplies > 0) {
        --mFaults.badChecksumReplies;
        std::vector<uint8_t> bad = frame;
        // Flipping bits of the checksum byte spoils the frame; with resendAfterBadChecksum the
        // good frame follows right behind it.
        bad.back() ^= 0x5A;
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        if (mFaults.resendAfterBadChecksum) bytes.insert(bytes.end(), frame.begin(), frame.end());
    } else {
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

}  // namespace sim
