// The simulated microphone array as micarray-sim runs it: one device on a local socket for
// PONDREL_HID_SIM, devices on a pty serial line, control commands, faults and the record of
// what the devices received.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_identity.h"
#include "sim/device_core.h"
#include "sim/hid_device.h"
#include "sim/hid_socket_server.h"
#include "sim/serial_front.h"
#include "sim/serial_line.h"

namespace sim {

constexpr uint16_t kDefaultSerialBuffer = 1024;

// The version record every device reports unless told otherwise.
std::string DefaultVersionRecord();
// A file's whole content; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);

// What the program was started with.
struct SimulatorOptions {
    std::string hidSocket;
    bool hid = true;
    uint16_t hidVid = device_identity::kVendorIds[0];
    uint16_t hidPid = device_identity::kProductIds[1];
    bool serial = true;
    std::vector<int> serialAddresses;
    uint16_t serialBuffer = kDefaultSerialBuffer;
    std::string versionText = DefaultVersionRecord();
    bool spi = false;
    std::vector<std::string> faults;  // TARGET:NAME[=N]
    std::string recordDir;
    bool control = false;
};

class CountingBus;

// The devices of one run and the control commands that drive them.
class Simulator {
  public:
    explicit Simulator(SimulatorOptions options) : mOptions(std::move(options)) {}
    bool Start(std::string* error);
    void Stop();
    std::string SerialPath() const { return mOptions.serial ? mLine.SlavePath() : std::string(); }
    // One control line; the answer is one line ("ok ..." or "error: ...").
    std::string Execute(const std::string& line);

  private:
    struct Device {
        std::string name;  // hid, serial1, ...
        std::shared_ptr<DeviceCore> core;
        std::shared_ptr<SimHidDevice> hid;
        std::unique_ptr<SerialDeviceFront> front;
    };

    std::shared_ptr<DeviceCore> NewCore();
    // Fresh devices with the start options; the ones before leave the bus and the line.
    void BuildDevices();
    std::vector<Device*> Targets(const std::string& target);
    std::string Fault(const std::string& target, const std::string& name, const std::string& value);
    std::string Counts(Device& d);
    // A device path below the record folder; false for one that would leave it.
    static bool SafeRelative(const std::string& devicePath, std::string* out);
    static bool MakeDirs(const std::string& path);
    // DIR/<device>/received.log: "command TEXT" and "file PATH" lines in the order received;
    // DIR/<device>/files/PATH: the device's copy of each received file (also where a move or
    // an image write put it); DIR/<device>/counts.
    bool DumpLocked();

    SimulatorOptions mOptions;
    std::mutex mMutex;
    std::shared_ptr<CountingBus> mBus;
    std::unique_ptr<HidSocketServer> mServer;
    SerialLine mLine;
    std::deque<Device> mDevices;
    std::deque<Device> mRetired;  // the line and the bus may still hold them
};

}  // namespace sim
