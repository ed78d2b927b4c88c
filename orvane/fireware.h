// Camera firmware upgrade.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/export.h"

namespace orvane {

// Made by Factory::CreateFireware; lives until its last shared handle is dropped.
class ORVANE_EXPORT FirewareInterface {
  public:
    // The result of one Upgrade call, reported once through Delegate::OnUpgradeFinished.
    enum UpgradeStatus : int32_t {
        kUpgradeSucceeded = 0,
        kUpgradeInProgress = 1,
        kInvalidFirewareFile = 2,
        kFirewareIsNewest = 3,
        kFirewareTooLarge = 4,
        kSwitchModeFailed = 5,
        kScsiDeviceNotFound = 6,
        kFileReadFailed = 7,
        kScsiLoadFailed = 8,
        kWriteDataFailed = 9,
        kCheckResultFailed = 10,
        kCheckVersionFailed = 11,
        kStorageDriveNotFound = 13,
        kUpgradeDiskMissing = 14,
        kRemoveOldImageFailed = 15,
        kCopyImageFailed = 16,
        kTriggerFailed = 18,
        kCreateTriggerFileFailed = 20,
        kQueryProgressFailed = 21,
        kDeviceReportedFailure = 22,
    };

    // Implemented by the host, which keeps it alive; the library never deletes it. Override only
    // what is needed: both callbacks do nothing by default.
    class ORVANE_EXPORT Delegate {
      public:
        Delegate();
        Delegate(const Delegate& other);
        Delegate& operator=(const Delegate& other);

        virtual void OnUpgradeProgressUpdated(int percent);
        virtual void OnUpgradeFinished(const std::string& path, UpgradeStatus status,
                                       const std::string& message);

      protected:
        virtual ~Delegate();
    };

    FirewareInterface(const FirewareInterface& other);
    FirewareInterface& operator=(const FirewareInterface& other);

    virtual std::string fireware_version() const = 0;
    virtual std::string model_code() const = 0;
    virtual std::string property_21() const = 0;
    virtual std::string property_22() const = 0;
    virtual std::string property_9() const = 0;
    virtual uint32_t model_index() const = 0;
    virtual uint16_t vid() const = 0;
    virtual uint16_t pid() const = 0;
    virtual uint8_t port() const = 0;
    virtual uint8_t hub() const = 0;
    // Blocks the caller; the outcome goes to the delegate.
    virtual void Upgrade(const std::string& path, bool force) = 0;

  protected:
    FirewareInterface();
    explicit FirewareInterface(Delegate* delegate);
    virtual ~FirewareInterface();

    Delegate* delegate;  // not owned
};

}  // namespace orvane
