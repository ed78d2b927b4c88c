// The upgrade procedure shared by the transports.
#include "orvane/src/fireware_impl.h"

#include <chrono>

#include "orvane/platform/win/clock.h"

namespace orvane {
namespace {

// The platform's steady clock, whose time tests may shorten.
using SteadyClock = platform::Clock;

// Percentage reported once the file has opened and passed the version and size checks, before the
// transfer starts.
constexpr int kProgressFileChecked = 5;
constexpr std::chrono::seconds kVerifyInterval{1};

// Sleeps until an absolute time on the platform clock, so tests that shorten that clock also
// shorten the verification waits.
void WaitUntil(SteadyClock::time_point moment) { SteadyClock::SleepUntil(moment); }

}  // namespace

FirewareImpl::FirewareImpl(FirewareType type, const UsbEndpoint& endpoint, Delegate* delegate)
    : FirewareInterface(delegate), fireware_type(type), endpoint(endpoint) {}

FirewareImpl::~FirewareImpl() { DetachExtensionUnits(); }

std::string FirewareImpl::fireware_version() const { return fireware_version_; }
std::string FirewareImpl::model_code() const { return model_code_; }
std::string FirewareImpl::property_21() const { return property_21_; }
std::string FirewareImpl::property_22() const { return property_22_; }
std::string FirewareImpl::property_9() const { return property_9_; }
uint32_t FirewareImpl::model_index() const { return model_index_; }
uint16_t FirewareImpl::vid() const { return endpoint.vid(); }
uint16_t FirewareImpl::pid() const { return endpoint.pid(); }
uint8_t FirewareImpl::port() const { return endpoint.port(); }
uint8_t FirewareImpl::hub() const { return endpoint.hub(); }

void FirewareImpl::ReportProgress(int percent) {
    if (delegate != nullptr) delegate->OnUpgradeProgressUpdated(percent);
}

void FirewareImpl::ReportFinished(const std::string& path, UpgradeStatus status, const std::string& message) {
    if (delegate != nullptr) delegate->OnUpgradeFinished(path, status, message);
}

// The old reader and units go before the new units are stored. Null units leave no reader, and
// ReadDeviceProperties then reads nothing.
void FirewareImpl::AttachExtensionUnits(std::unique_ptr<UvcExtensionUnitsInterface> units) {
    DetachExtensionUnits();
    extension_units = std::move(units);
    if (extension_units) reader = std::make_unique<ExtensionUnitReader>(extension_units.get());
}

// The reader holds a raw pointer into the units, so it goes first.
void FirewareImpl::DetachExtensionUnits() {
    reader.reset();
    extension_units.reset();
}

void FirewareImpl::ReadDeviceProperties() {
    // A text whose read fails keeps what the read left; the device answers what it can.
    if (reader) {
        reader->ReadModelCode(&model_code_);
        reader->ReadProperty9(&property_9_);
        reader->ReadProperty22(&property_22_);
        reader->ReadProperty21(&property_21_);
        reader->ReadFirewareVersion(&fireware_version_);
    }
    // Recomputed on every call, even without a reader, from whatever model code is held. The loop
    // does not stop at a match, so with several entries of the same code the last one wins.
    model_index_ = kModelUnknown;
    for (const SupportedModel& supported : kSupportedModels)
        if (model_code_ == supported.model_code) model_index_ = supported.model;
}

void FirewareImpl::Upgrade(const std::string& path, bool force) {
    // exchange checks and sets in one step, so of two concurrent calls only one goes on. The other
    // returns before ClearOnExit exists and leaves the flag to the first.
    if (upgrading.exchange(true)) {
        ReportFinished(path, kUpgradeInProgress, "Update already exists.");
        return;
    }
    // Declared before the file, so the flag drops after the file has been let go.
    struct ClearOnExit {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag = false; }
    } clear_on_exit{upgrading};

    std::shared_ptr<FirewareFile> file = FirewareFile::Open(path);
    if (!file) {
        ReportFinished(path, kInvalidFirewareFile, "Invaild fireware file.");
        return;
    }
    // Plain string comparison, byte by byte: a device version equal to the file's token or
    // ordering after it is refused unless force is set.
    if (!force && fireware_version_.compare(file->version()) >= 0) {
        ReportFinished(path, kFirewareIsNewest, "This fireware is newest version.");
        return;
    }
    // Open returns only positive sizes, so the cast keeps the value. A file of exactly 31457280
    // bytes is refused as well.
    if (static_cast<uint64_t>(file->size()) >= kMaxFirewareFileSize) {
        ReportFinished(path, kFirewareTooLarge, "This fireware file size is out of limit(30MB).");
        return;
    }
    ReportProgress(kProgressFileChecked);
    // A failed transfer has reported itself.
    if (!TransferImage(file)) return;
    if (VerifyVersion(file))
        ReportFinished(path, kUpgradeSucceeded, "");
    else
        ReportFinished(path, kCheckVersionFailed, "Check version failed.");
}

bool FirewareImpl::VerifyVersion(std::shared_ptr<FirewareFile> file) {
    // The device resets after the transfer and comes back under a new device node.
    std::string version;
    // Stops at the first successful read, even one whose text differs. Each failed attempt waits
    // one second, including the last one before the comparison.
    for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
        if (Reopen() && reader && reader->ReadFirewareVersion(&version)) break;
        WaitUntil(SteadyClock::now() + kVerifyInterval);
    }
    return version == file->version();
}

}  // namespace orvane
