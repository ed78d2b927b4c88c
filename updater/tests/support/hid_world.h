// A machine with simulated HID interfaces for tests and benchmarks: installs the in-process
// backend, resets the HID link and sets its waits; undoes all of it when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/hid_bus.h"

namespace testsupport {

// An os-release text with the fields the program checks, for a product of this name.
std::string NamedOsRelease(const std::string& name = "micarray", const std::string& version = "1.0.0",
                           const std::string& date = "20240101", const std::string& time = "120000",
                           const std::string& sdk = "std", int k = 1, int r = 1, int b = 1);

// The link's time in a test. Real time-outs cost nothing while the device answers, and a loaded
// machine cannot make an answer late against them: tests whose steps must succeed use them.
// Short ones (a hundredth) are for the steps that must see a time-out run out. Real time also
// gives each open its full wait for late reports (100 ms).
enum class Timeouts { kReal, kShort };

class HidWorld {
  public:
    explicit HidWorld(Timeouts timeouts = Timeouts::kReal);
    ~HidWorld();
    HidWorld(const HidWorld&) = delete;
    HidWorld& operator=(const HidWorld&) = delete;

    void SetTimeouts(Timeouts timeouts);

    sim::SimHidBus& bus() { return *mBus; }
    std::shared_ptr<sim::SimHidBus> busRef() { return mBus; }

    // A microphone array with built-in identity index (0 to 7) and a version record.
    std::shared_ptr<sim::SimHidDevice> AddMicArray(int identity = 1,
                                                   const std::string& osRelease = NamedOsRelease());

  private:
    std::shared_ptr<sim::SimHidBus> mBus;
};

}  // namespace testsupport
