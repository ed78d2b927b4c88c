// The serial side of the simulated microphone array: frames in both directions, the
// address it answers to, and the requests of its serial service, carried out on a device core.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/device_core.h"

namespace sim {

// Frame bytes: AA BB <u16 length> payload <zero-sum checksum>.
std::vector<uint8_t> EncodeSerialFrame(const std::vector<uint8_t>& payload);
// True when the bytes are one whole frame whose bytes sum to 0.
bool IsValidSerialFrame(const std::vector<uint8_t>& frame);

// Quiet inside a frame after which the receiver gives the frame up. The program writes a
// frame in one go, so a frame this quiet lost its sender (killed or stopped mid-frame). It
// stays below the shortest wait for an answer (200 ms), after which the program sends its
// next request; that request must find the receiver looking for a frame start again.
constexpr std::chrono::milliseconds kFrameQuietLimit{150};

// Finds frames in a byte stream, as the device's receiver does.
class SerialFrameParser {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Feeds one byte taken in at now; true when it completed a frame with a good checksum
    // (see Payload()).
    bool Feed(uint8_t byte, TimePoint now);
    // The line was seen quiet at now, nothing having come since the last byte fed. A frame
    // begun is dropped once that quiet is longer than kFrameQuietLimit. Late bytes alone never
    // drop one: a reader that wakes late sees a gap the sender never left.
    void Idle(TimePoint now);
    // A frame has begun and is not complete yet.
    bool Receiving() const { return !mFrame.empty(); }
    // The moment from which Idle drops the frame begun.
    TimePoint GiveUpAfter() const { return mLastByte + kFrameQuietLimit; }
    const std::vector<uint8_t>& Payload() const { return mPayload; }

  private:
    std::vector<uint8_t> mFrame;
    size_t mExpected = 0;
    unsigned mSum = 0;
    TimePoint mLastByte{};
    std::vector<uint8_t> mPayload;
};

struct SerialFaults {
    bool silent = false;                  // answers nothing at all
    int silentReplies = 0;                // the next N requests get no answer
    int noisyReplies = 0;                 // the next N answers come after noise bytes
    int badChecksumReplies = 0;           // the next N answers carry a wrong checksum
    bool resendAfterBadChecksum = false;  // ... each followed by the good answer
    int notReadyProbes = 0;               // the first N probes answer "not ready"
    uint8_t refuseCommand = 0;            // command byte to refuse (0: none)
    int refusals = 0;                     // how many of those to refuse (-1: all)
};

class SerialDeviceFront {
  public:
    using Id = std::array<uint8_t, 16>;

    SerialDeviceFront(DeviceCore* core, uint8_t address, const Id& id);
    virtual ~SerialDeviceFront() = default;

    // One request payload seen on the line; the bytes this device puts on the line in
    // answer (a frame, maybe with noise or a bad checksum), or nothing when it keeps quiet.
    virtual std::optional<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& request);

    void SetAddress(uint8_t address);
    uint8_t Address() const;
    void SetStatus(uint8_t status);
    // The buffer size announced by Probe; requests of larger frames are not taken in.
    void SetBufferSize(uint16_t size);
    // Largest piece of a ReadFile answer (0: as much as the buffer size allows).
    void SetReadPiece(uint16_t bytes);
    void SetFaults(const SerialFaults& faults);
    SerialFaults Faults() const;
    const Id& DeviceId() const { return mId; }
    int Requests(uint8_t command) const;

  private:
    std::vector<uint8_t> Reply(uint8_t command, bool ack, const std::vector<uint8_t>& data) const;
    bool Refuse(uint8_t command);
    uint8_t PickAddress(uint8_t current, const uint8_t* list);

    mutable std::mutex mMutex;
    DeviceCore* mCore;
    uint8_t mAddress;
    Id mId;
    uint8_t mStatus = 1;
    uint16_t mBufferSize = 1024;
    uint16_t mReadPiece = 0;
    SerialFaults mFaults;
    int mProbes = 0;
    std::array<int, 256> mRequestCounts{};
    std::mt19937 mRandom;
};

}  // namespace sim
