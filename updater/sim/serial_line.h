// A simulated serial line: a pty pair whose slave end a program opens as its port, and a
// thread that serves the devices attached to the master end. Answers of two devices to
// one request collide into garbled bytes, as on a shared bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/serial_front.h"

namespace sim {

class SerialLine {
  public:
    // The time the devices' receivers go by; tests pass a clock they move by hand.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit SerialLine(Clock clock = std::chrono::steady_clock::now) : mClock(std::move(clock)) {}
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens the pty pair and starts serving. False when no pty can be had.
    bool Start();
    void Stop();

    // The path a program opens, e.g. "/dev/pts/4".
    const std::string& SlavePath() const { return mSlavePath; }

    // Devices answer in the order attached; they must outlive the line's service.
    void Attach(SerialDeviceFront* device);
    // A device owned by the line: a serial front over core, answering at address.
    SerialDeviceFront& AddDevice(DeviceCore* core, uint8_t address, const SerialDeviceFront::Id& id);
    void DetachAll();

    // Bytes that crossed the line: from the program to the devices, and back.
    uint64_t BytesToDevices() const { return mToDevices.load(); }
    uint64_t BytesFromDevices() const { return mFromDevices.load(); }
    void ResetCounts();
    // The receiver holds the beginning of a frame whose rest has not come yet.
    bool ReceivingFrame() const;

  private:
    void Serve();
    void WriteAll(const std::vector<uint8_t>& bytes);

    int mMaster = -1;
    int mSlaveHold = -1;  // keeps the line up while the program has no port open
    int mWake[2] = {-1, -1};
    std::string mSlavePath;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    Clock mClock;
    mutable std::mutex mMutex;
    std::vector<SerialDeviceFront*> mDevices;
    std::vector<std::unique_ptr<SerialDeviceFront>> mOwned;
    SerialFrameParser mParser;
    std::atomic<uint64_t> mToDevices{0};
    std::atomic<uint64_t> mFromDevices{0};
};

// Collision of several answers on the line: the bus keeps a 0 bit wherever any sender
// drives one, so the bytes are ANDed; a result that still reads as a good frame is spoiled.
std::vector<uint8_t> CollideAnswers(const std::vector<std::vector<uint8_t>>& answers);

}  // namespace sim
