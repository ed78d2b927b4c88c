// A machine with simulated HID interfaces for tests and benchmarks: installs the in-process
// backend, resets the HID link and shortens its waits; undoes all of it when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/hid_bus.h"

namespace hidtest {

// An os-release text with the fields the program checks.
std::string OsRelease(const std::string& name = "micarray", const std::string& version = "1.0.0",
                      const std::string& date = "20240101", const std::string& time = "120000",
                      const std::string& sdk = "std", int k = 1, int r = 1, int b = 1);

class HidWorld {
public:
    explicit HidWorld(uint32_t timeDivisor = 100);
    ~HidWorld();
    HidWorld(const HidWorld&) = delete;
    HidWorld& operator=(const HidWorld&) = delete;

    sim::SimHidBus& bus() { return *mBus; }
    std::shared_ptr<sim::SimHidBus> busRef() { return mBus; }

    // A microphone array with built-in identity index (0 to 7) and a version record.
    std::shared_ptr<sim::SimHidDevice> AddMicArray(int identity = 1, const std::string& osRelease = OsRelease());

private:
    std::shared_ptr<sim::SimHidBus> mBus;
};

}  // namespace hidtest
