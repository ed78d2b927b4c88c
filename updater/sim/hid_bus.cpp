/*
 * Serves as an in-process HID backend over a list of simulated microphone arrays plus inert other
 * interfaces. Listing, attribute lookup and opening go through Find, which matches only present
 * arrays by case-insensitive path. The other interfaces are listed and described but cannot be
 * opened. Open wraps an array in a SimHidHandle that attaches input and disconnect callbacks and
 * relays writes to SimHidDevice::Write; stalled writes wait until CancelWrites aborts them. The
 * bus mutex guards only its two lists, and device calls run on a copied list outside it.
 */
#include "sim/hid_bus.h"

#include <cerrno>
#include <cwctype>

#include "platform/device_identity.h"
#include "platform/text.h"

namespace sim {

namespace {

// Lengths must match, then each character is compared after towlower.
bool SamePath(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

// The host end of the link to one simulated device.
class SimHidHandle : public platform::HidHandle {
  public:
    explicit SimHidHandle(std::shared_ptr<SimHidDevice> device) : mDevice(std::move(device)) {}
    ~SimHidHandle() override {
        // Detaching before Shutdown stops the device calling DeliverInput or Disconnect on this
        // object. The token keeps an older handle from detaching a newer one.
        mDevice->Detach(mToken);
        Shutdown();
    }

    // Fails when the device is absent, held elsewhere or already attached. The callbacks capture
    // this, so they stay valid only until the destructor detaches.
    bool Attach() {
        return mDevice->Attach([this](const uint8_t* d, size_t n) { DeliverInput(d, n); },
                               [this] { Disconnect(); }, &mToken);
    }

  protected:
    bool SubmitWrite(const std::shared_ptr<platform::HidIoOp>& op) override {
        // True is returned for every outcome. A stalled write completes nothing yet; it waits in
        // mStalled.
        switch (mDevice->Write(op->data.data(), op->data.size())) {
            case SimHidDevice::WriteOutcome::kDone:
                CompleteWrite(op, static_cast<uint32_t>(op->data.size()), platform::kErrorSuccess);
                break;
            case SimHidDevice::WriteOutcome::kGone:
                CompleteWrite(op, 0, platform::kErrorDeviceNotConnected);
                break;
            case SimHidDevice::WriteOutcome::kStalled: {
                std::lock_guard<std::mutex> lock(mMutex);
                mStalled.push_back(op);
                break;
            }
        }
        return true;
    }
    void CancelWrites() override {
        std::vector<std::shared_ptr<platform::HidIoOp>> stalled;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The list is swapped out under the lock and completed outside it, so completion runs
            // without mMutex held.
            stalled.swap(mStalled);
        }
        for (auto& op : stalled) CompleteWrite(op, 0, platform::kErrorOperationAborted);
    }

  private:
    std::shared_ptr<SimHidDevice> mDevice;
    uint64_t mToken = 0;
    std::mutex mMutex;
    std::vector<std::shared_ptr<platform::HidIoOp>> mStalled;
};

}  // namespace

std::pair<uint16_t, uint16_t> BuiltinIdentity(int index) {
    // An out-of-range index falls back to 1. Indices 0 to 5 take the first vendor ID and 6 and 7
    // the second, while the product ID is indexed directly: 6 gives kVendorIds[1] and
    // kProductIds[6].
    if (index < 0 || index > 7) index = 1;
    return {device_identity::kVendorIds[index < 6 ? 0 : 1], device_identity::kProductIds[index]};
}

std::shared_ptr<SimHidDevice> SimHidBus::AddMicArray(int identity, std::shared_ptr<DeviceCore> core) {
    auto [vid, pid] = BuiltinIdentity(identity);
    return AddMicArray(vid, pid, std::move(core));
}

std::shared_ptr<SimHidDevice> SimHidBus::AddDevice(SimHidDevice::Config config,
                                                   std::shared_ptr<DeviceCore> core) {
    // The device is built before the lock is taken, so construction does not hold the bus mutex.
    auto device = std::make_shared<SimHidDevice>(std::move(config), std::move(core));
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices.push_back(device);
    return device;
}

std::shared_ptr<SimHidDevice> SimHidBus::AddMicArray(uint16_t vid, uint16_t pid,
                                                     std::shared_ptr<DeviceCore> core) {
    SimHidDevice::Config config;
    config.vid = vid;
    config.pid = pid;
    return AddDevice(config, std::move(core));
}

void SimHidBus::AddOtherInterface(const std::wstring& path, platform::HidAttributes attributes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOthers.push_back({path, attributes});
}

std::vector<std::shared_ptr<SimHidDevice>> SimHidBus::devices() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy so callers can use devices without holding the bus lock.
    return mDevices;
}

std::vector<std::wstring> SimHidBus::ListInterfaces() {
    std::vector<std::wstring> paths;
    for (auto& d : devices()) {
        // Each listing ticks every array, present or not, so an absent array can return after a
        // set number of listings. Other interfaces are always listed after the arrays.
        d->NoteListing();
        if (d->present()) paths.push_back(d->path());
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& o : mOthers) paths.push_back(o.path);
    return paths;
}

std::shared_ptr<SimHidDevice> SimHidBus::Find(const std::wstring& path) {
    for (auto& d : devices()) {
        if (d->present() && SamePath(d->path(), path)) return d;
    }
    return nullptr;
}

bool SimHidBus::GetAttributes(const std::wstring& path, platform::HidAttributes* out) {
    // Arrays are searched first, then the other interfaces.
    if (auto d = Find(path)) {
        *out = {d->config().vid, d->config().pid, d->config().version};
        return true;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& o : mOthers) {
        if (SamePath(o.path, path)) {
            *out = o.attributes;
            return true;
        }
    }
    return false;
}

std::unique_ptr<platform::HidHandle> SimHidBus::Open(const std::wstring& path) {
    auto d = Find(path);
    // ENOENT when no present array matches, which includes the other interfaces; EBUSY when the
    // device refuses to attach.
    if (!d) {
        platform::SetHidOpenError(platform::WideToNarrow(path), ENOENT);
        return nullptr;
    }
    auto handle = std::make_unique<SimHidHandle>(d);
    if (!handle->Attach()) {
        platform::SetHidOpenError(platform::WideToNarrow(path), EBUSY);
        return nullptr;
    }
    return handle;
}

}  // namespace sim
