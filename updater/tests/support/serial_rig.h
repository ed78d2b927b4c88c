// Serial test rigs: a simulated line with devices on it, registered as a named port, and a
// bare pty whose far end a test reads and writes byte by byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_core.h"
#include "sim/serial_front.h"
#include "sim/serial_line.h"

namespace testsupport {

// Sets PONDREL_SERIAL_PORTS for its lifetime and puts the old value back afterwards.
class ScopedSerialPorts {
  public:
    explicit ScopedSerialPorts(const std::string& value);
    ~ScopedSerialPorts();
    ScopedSerialPorts(const ScopedSerialPorts&) = delete;
    ScopedSerialPorts& operator=(const ScopedSerialPorts&) = delete;

  private:
    std::optional<std::string> mOld;
};

// Requests the program gave up waiting for reach the line's thread in their own time, and
// under load that can be after the program moved on. Polls until condition holds or
// timeoutMs passed; the condition's last value.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 5000);

// A device id whose bytes are seed, seed+1, ...
sim::SerialDeviceFront::Id MakeId(uint8_t seed);

// A device front that answers every request with the payload the test makes of it.
class ScriptedFront : public sim::SerialDeviceFront {
  public:
    using Answer = std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>&)>;
    ScriptedFront(uint8_t address, Answer answer);
    std::optional<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& request) override;
    std::atomic<int> requests{0};

  private:
    Answer mAnswer;
};

// A clock that never moves: a receiver going by it never gives up a frame, however long a
// loaded machine keeps the rest of the frame from the line.
sim::SerialLine::Clock StandingClock();

// A simulated line with devices, reachable by the program as portName.
class SerialRig {
  public:
    explicit SerialRig(const std::string& portName = "COM5", sim::SerialLine::Clock clock = StandingClock());
    ~SerialRig();

    bool Ok() const { return mOk; }
    const std::string& PortName() const { return mPortName; }
    sim::SerialLine& Line() { return mLine; }

    // A device with its own core, answering at address.
    sim::SerialDeviceFront& AddDevice(uint8_t address, uint8_t idSeed = 1);
    // A device front of the test's own making (it answers as the test wants).
    void AddFront(std::unique_ptr<sim::SerialDeviceFront> front);
    sim::SerialDeviceFront& Device(size_t i) { return *mFronts.at(i); }
    sim::DeviceCore& Core(size_t i) { return *mCores.at(i); }

  private:
    std::string mPortName;
    sim::SerialLine mLine;
    std::deque<std::unique_ptr<sim::DeviceCore>> mCores;
    std::deque<sim::SerialDeviceFront*> mFronts;
    std::deque<std::unique_ptr<sim::SerialDeviceFront>> mCustom;
    std::unique_ptr<ScopedSerialPorts> mPorts;
    bool mOk = false;
};

// A pty whose slave end the program opens; the test plays the far end through the master.
class RawPty {
  public:
    RawPty();
    ~RawPty();
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    bool Ok() const { return mMaster >= 0; }
    const std::string& SlavePath() const { return mSlavePath; }
    void Write(const std::vector<uint8_t>& bytes);
    // Reads until count bytes arrived or timeoutMs passed without any.
    std::vector<uint8_t> Read(size_t count, int timeoutMs);
    // Waits until at least count bytes written here wait in the program's input queue; a pty
    // hands them over asynchronously. False when they are not there within timeoutMs.
    bool WaitQueued(size_t count, int timeoutMs);

  private:
    int mMaster = -1;
    int mSlaveHold = -1;
    std::string mSlavePath;
};

}  // namespace testsupport
