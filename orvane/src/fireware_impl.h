// The transport-independent half of a camera firmware upgrade: the attached device's texts and
// model, the file checks, the order of the upgrade's reports, and the version check after the
// device came back. A transport derives from it and supplies the transfer and the re-attachment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "orvane/endpoint.h"
#include "orvane/fireware.h"
#include "orvane/src/extension_unit_reader.h"
#include "orvane/src/fireware_file.h"
#include "orvane/uvc_extension_units.h"

namespace orvane {

// The device model, from its model code text.
enum FirewareModel : uint32_t {
    kModelUnknown = 0,
    kModelRX50210 = 1,  // upgraded over SCSI
    kModelRX50620 = 2,  // upgraded over its disk
};

struct SupportedModel {
    const char* model_code;
    FirewareModel model;
};
inline constexpr SupportedModel kSupportedModels[] = {{"RX50210", kModelRX50210}, {"RX50620", kModelRX50620}};

// Re-attachment tries after a transfer, one second apart.
inline constexpr int kVerifyAttempts = 20;

class FirewareImpl : public FirewareInterface {
  public:
    // Not attached: no unit, no reader, empty texts, model 0. The delegate may be null; the
    // upgrade then runs without reporting.
    FirewareImpl(FirewareType type, const UsbEndpoint& endpoint, Delegate* delegate);
    ~FirewareImpl() override;

    std::string fireware_version() const override;
    std::string model_code() const override;
    std::string property_21() const override;
    std::string property_22() const override;
    std::string property_9() const override;
    uint32_t model_index() const override;
    uint16_t vid() const override;
    uint16_t pid() const override;
    uint8_t port() const override;
    uint8_t hub() const override;
    // Checks the file, compares versions unless forced, reports progress 5, transfers, verifies.
    // Every call ends with one OnUpgradeFinished, except when the transfer fails (the transport
    // has reported) or the model has no transport (nothing is reported).
    void Upgrade(const std::string& path, bool force) override;

    // Sends the image and reports the transport's own failures and progress; false after a
    // reported failure, and for a model without transport (nothing reported then).
    virtual bool TransferImage(std::shared_ptr<FirewareFile> file) = 0;
    // Attaches again to the same device after it re-enumerated; on success the unit, the reader
    // and the device texts are new.
    virtual bool Reopen() = 0;

    // Reads the five texts through the reader (results ignored) and derives the model.
    void ReadDeviceProperties();
    // Re-attaches and reads the version, up to kVerifyAttempts times with a one-second wait after
    // each failed try; true when the version read last equals the file's.
    bool VerifyVersion(std::shared_ptr<FirewareFile> file);

  protected:
    // Reports to the delegate; without one nothing happens.
    void ReportProgress(int percent);
    void ReportFinished(const std::string& path, UpgradeStatus status, const std::string& message);

    // Takes over a unit on kDevicePropertiesXuGuid and makes a new reader over it; the old reader
    // and unit are destroyed first, in that order.
    void AttachExtensionUnits(std::unique_ptr<UvcExtensionUnitsInterface> units);
    // Destroys the reader, then the unit.
    void DetachExtensionUnits();

    std::unique_ptr<UvcExtensionUnitsInterface> extension_units;
    std::unique_ptr<ExtensionUnitReader> reader;  // over extension_units
    FirewareType fireware_type;
    UsbEndpoint endpoint;
    std::string model_code_;
    std::string fireware_version_;
    std::string property_21_;
    std::string property_22_;
    std::string property_9_;
    uint32_t model_index_ = kModelUnknown;
    // True while an Upgrade call of this object runs.
    std::atomic<bool> upgrading{false};
};

}  // namespace orvane
