/*
 * Gives tests a simulated HID bus, installed as the platform's HID backend. Construction and
 * destruction both reset the HID link state and clear DeviceIdTable, and destruction removes the
 * backend and restores the time scale to 1.
 */
#include "tests/support/hid_world.h"

#include "platform/hid.h"
#include "src/hid/hid_link_clock.h"
#include "src/hid/hid_transport.h"

namespace testsupport {

HidWorld::HidWorld(Timeouts timeouts) : mBus(std::make_shared<sim::SimHidBus>()) {
    HidResetState();
    DeviceIdTable.clear();
    platform::SetHidBackend(mBus);
    SetTimeouts(timeouts);
}

void HidWorld::SetTimeouts(Timeouts timeouts) {
    // kShort divides the link's waits by 100, and kReal leaves them at scale 1.
    HidLinkClock::SetTestScale(timeouts == Timeouts::kShort ? 100 : 1);
}

HidWorld::~HidWorld() {
    HidResetState();
    DeviceIdTable.clear();
    platform::SetHidBackend(nullptr);
    HidLinkClock::SetTestScale(1);
}

std::shared_ptr<sim::SimHidDevice> HidWorld::AddMicArray(int identity, const std::string& osRelease) {
    auto core = std::make_shared<sim::DeviceCore>();
    core->SetVersionRecord(osRelease);
    // identity indexes kBuiltinDeviceIds, so the device shows that entry's VID and PID. Each
    // device gets a core of its own.
    return mBus->AddMicArray(kBuiltinDeviceIds[identity].VID, kBuiltinDeviceIds[identity].PID, core);
}

std::string NamedOsRelease(const std::string& name, const std::string& version, const std::string& date,
                           const std::string& time, const std::string& sdk, int k, int r, int b) {
    // Fields are joined with newlines and end with one. Only the name, version, date, time, SDK
    // type and the K, R and B numbers vary.
    return "VERSION=" + version + "\nNAME=" + name +
           "\nBUILD_HOST=builder\nBUILD_USER=dev\nBUILD_DATE=" + date + "\nBUILD_TIME=" + time +
           "\nBUILD_GIT=abc123\nBUILD_BRANCH=main\nK_VERSION=" + std::to_string(k) +
           "\nR_VERSION=" + std::to_string(r) + "\nB_VERSION=" + std::to_string(b) + "\nSDK_TYPE=" + sdk +
           "\nOTA_KEY=key1\n";
}

}  // namespace testsupport
