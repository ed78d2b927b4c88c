// The HID side of the simulated microphone array: takes 2048-byte output reports (polls and
// messages in any number of reports), answers with 512-byte input reports, and drives the
// device core with the queries, commands and file blocks it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/device_core.h"

namespace sim {

// Faults a test can put on the device. Counters count down as they take effect.
struct HidFaults {
    bool notReady = false;         // device state 1 in every answer
    int deviceState = -1;          // this device state in every answer (-1: as notReady says)
    int busyPolls = 0;             // plain polls answered "not ready for a message" (flags clear)
    int answerDelayPolls = 0;      // polls before each answer is posted (slow answers)
    bool neverAnswer = false;      // answers are never posted (the host times out)
    bool silent = false;           // no input report at all (acknowledgements time out)
    int wrongAcks = 0;             // the next acknowledgements carry ack 0 ...
    uint8_t wrongAckStatus = 0;    // ... and this status
    int resetNeeded = 0;           // the next messages are refused with status 108
    int refusedMessages = 0;       // the next messages are refused ...
    uint8_t refusedStatus = 0;     // ... with this status ...
    uint32_t refusedType = 0;      // ... when of this message type (0: any)
    int badReplyStatus = 0;        // the next query answers carry reply status 0
    bool rejectChallenge = false;  // GetChallenge answered with reply status 0
    int dropAfterReports = -1;     // the link drops when this many more output reports arrived
    int stallAfterReports = -1;    // writes stop completing after this many more reports
    int chatterOnOpen = 0;         // stale answers queued for the host when it opens the link
    bool holdWrites = false;       // message reports are taken but their writes never complete
};

// One message as the device took it in.
struct HidReceivedMessage {
    uint32_t type = 0;
    uint32_t sequence = 0;
    uint32_t length = 0;        // the header's payload length
    uint32_t timeoutField = 0;  // the header's time-out field
    uint32_t reportCount = 0;   // the header's count field
    uint32_t reportsReceived = 0;
    bool accepted = false;
    std::string head;                     // the first payload bytes (at most 64)
    uint64_t payloadSum = 0;              // sum of all payload bytes, to check what arrived
    std::vector<uint8_t> lastReportTail;  // bytes of the last report behind the payload
};

struct HidDeviceStats {
    int polls = 0;
    int abortPolls = 0;
    int resets = 0;
    int infoChunkQueries = 0;
    int challenges = 0;
    int answersGood = 0;
    int answersBad = 0;
    int commands = 0;
    int commandsUnauthenticated = 0;  // commands that no good answer preceded
    uint32_t lastChallenge[2] = {0, 0};
    uint32_t lastAnswer[3] = {0, 0, 0};  // the words of the last SendAnswer query
    int strayReports = 0;                // reports that fit no message (or a malformed header)
    int badPolls = 0;                    // polls whose fill is not 0xF6
    uint64_t cpuNanoseconds = 0;         // thread CPU time spent taking in output reports
};

// The answer words the device expects for its challenge (w1, w2) and the host's random r.
struct ChallengeAnswer {
    uint32_t word1, word2, word3;
};
ChallengeAnswer ExpectedChallengeAnswer(uint32_t w1, uint32_t w2, uint32_t r);

class SimHidDevice {
  public:
    using InputSink = std::function<void(const uint8_t* data, size_t size)>;
    enum class WriteOutcome { kDone, kStalled, kGone };

    struct Config {
        uint16_t vid = 0;
        uint16_t pid = 0;
        uint16_t version = 0x0100;
        int interfaceNumber = 1;
        std::wstring path;  // built from the identity when empty
        // Only the expected sequence number (or a Reset) is taken; otherwise a new host
        // session may also begin at 1.
        bool strictSequence = false;
        // Commands are refused unless a good challenge answer came before them.
        bool requireAuth = false;
        // The challenge words the device hands out; random when both are 0.
        uint32_t challenge[2] = {0, 0};
    };

    SimHidDevice(Config config, std::shared_ptr<DeviceCore> core);

    const Config& config() const { return mConfig; }
    const std::wstring& path() const { return mPath; }
    DeviceCore& core() { return *mCore; }
    std::shared_ptr<DeviceCore> coreRef() { return mCore; }

    // The link: one host at a time. onGone is called (under the device lock) when the link
    // drops. False when the device is absent, held elsewhere or already attached.
    bool Attach(InputSink sink, std::function<void()> onGone, uint64_t* token);
    void Detach(uint64_t token);
    WriteOutcome Write(const uint8_t* data, size_t size);

    // Present on the bus (plugged in).
    bool present();
    void SetPresent(bool present);
    // Held open by another program: attribute reads work, opens are refused.
    void SetHeldElsewhere(bool held);
    bool heldElsewhere();
    // After a drop, the device comes back on its own after this many interface listings
    // (-1: only SetPresent brings it back).
    void SetReturnAfterListings(int listings);
    void NoteListing();

    void SetFaults(const HidFaults& faults);
    HidFaults faults();
    HidDeviceStats stats();
    std::vector<HidReceivedMessage> messages();
    // When each output report arrived while writes were held (HidFaults::holdWrites).
    std::vector<std::chrono::steady_clock::time_point> heldWriteArrivals();
    void ClearLog();

  private:
    struct Answer {
        uint32_t result = 0;
        std::vector<uint8_t> reply;  // bytes 47.. of the input report
    };

    WriteOutcome WriteLocked(const uint8_t* data, size_t size);
    void HandlePollLocked(bool abort);
    void HandleReportLocked(const uint8_t* r);
    void FinishMessageLocked();
    void RunQueryLocked(const uint8_t* req, uint32_t len);
    void RunCommandLocked(const uint8_t* payload, uint32_t len);
    void PostLocked(uint32_t result, std::vector<uint8_t> reply = {});
    void SendStatusLocked(uint8_t ack, uint8_t status, bool withAnswer);
    void DropLocked();

    Config mConfig;
    std::wstring mPath;
    std::shared_ptr<DeviceCore> mCore;
    std::mutex mMutex;

    bool mPresent = true;
    bool mHeld = false;
    int mReturnAfterListings = -1;
    bool mAttached = false;
    uint64_t mToken = 0;
    InputSink mSink;
    std::function<void()> mOnGone;

    HidFaults mFaults;
    HidDeviceStats mStats;
    std::vector<HidReceivedMessage> mMessages;
    std::vector<std::chrono::steady_clock::time_point> mHeldArrivals;

    // Reassembly of the message in progress.
    bool mInMessage = false;
    std::vector<uint8_t> mPayload;
    HidReceivedMessage mCurrent;

    uint32_t mExpectedSequence = 1;
    bool mAnswerPending = false;  // a message was taken and its answer is not posted yet
    int mAnswerDelay = 0;
    Answer mAnswer;  // the posted (or to be posted) answer
    bool mPosted = false;
    bool mAuthenticated = false;
    uint32_t mChallenge[2] = {0, 0};
    std::mt19937 mRandom;
};

}  // namespace sim
