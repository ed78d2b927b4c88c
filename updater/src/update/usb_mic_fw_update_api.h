// The update API that the command line drives and that the USB HID and serial
// implementations fulfil, with the state and the operation bodies they share.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/fs.h"
#include "src/update/os_release_info.h"
#include "src/update/progress.h"
#include "src/update/result_code.h"
#include "src/update/update_driver.h"

struct UartDeviceListEntry;  // defined by the serial implementation

class UsbMicFwUpdateApi {
  public:
    virtual bool OpenDevice() = 0;
    virtual bool ReadDeviceVersion() = 0;
    virtual const wchar_t* GetFullVersion() = 0;
    virtual bool IsDeviceMatched() = 0;
    virtual bool IsPackageNewer() = 0;
    virtual int LoadPackage(const wchar_t* path) = 0;
    virtual int Update() = 0;
    virtual int GetRebootFlag() = 0;
    virtual int GetDeviceCount() = 0;
    virtual const wchar_t* GetDeviceName() = 0;
    virtual const wchar_t* GetOtaKey() = 0;
    virtual void SetForce(int force) = 0;
    virtual bool IsDeviceOccupied() = 0;
    virtual const wchar_t* GetDeviceInfo(const char* key) = 0;
    virtual const wchar_t* GetPackageInfo(const char* key) = 0;
    virtual int AddDeviceId(int vid, int pid) = 0;
    virtual UartDeviceListEntry* ListDevices() { return nullptr; }
    virtual void SetPort(const char* /*port*/) {}
    virtual void SetAddress(int /*address*/) {}

  protected:
    UsbMicFwUpdateApi() = default;
    // Not virtual: each implementation is destroyed as its own type, never through this one.
    ~UsbMicFwUpdateApi() = default;
    UsbMicFwUpdateApi(const UsbMicFwUpdateApi&) = delete;
    UsbMicFwUpdateApi& operator=(const UsbMicFwUpdateApi&) = delete;
};

// The state both implementations hold and the operation bodies they share, among them the
// update driver behind Update.
class UsbMicFwUpdateApiCommon : public UsbMicFwUpdateApi {
  public:
    const wchar_t* GetFullVersion() override;
    int LoadPackage(const wchar_t* path) override;
    int GetRebootFlag() override;
    const wchar_t* GetDeviceName() override;
    const wchar_t* GetOtaKey() override;
    void SetForce(int force) override;
    const wchar_t* GetDeviceInfo(const char* key) override;
    const wchar_t* GetPackageInfo(const char* key) override;

    // Extracts the package's fs/etc/os-release into a run directory of the work directory and
    // parses it into mPackageInfo: 0, -251, -252, -253 or -254. The run directory is gone afterwards.
    int LoadPackageInfo();

    // Shows progress p (never lowering it) through mProgress.
    void ReportProgress(int p);

    // Where progress lines go (stdout unless set).
    void SetProgressOutput(FILE* out) { mProgress.SetOutput(out); }
    // The progress thread's idle step in ms.
    int ProgressIdleStepMs() const { return mProgress.IntervalMs(); }

  protected:
    // idleStepMs: the progress thread's idle step; pollMs: how often it tests for it.
    explicit UsbMicFwUpdateApiCommon(int idleStepMs, int pollMs = 100);
    ~UsbMicFwUpdateApiCommon() = default;

    // The body of Update: the update driver over the implementation's transport, then the
    // device's version read again.
    int RunUpdate(const UpdateTransport& transport);

    // IsDeviceMatched / IsPackageNewer after the implementation re-read mDeviceInfo.
    bool CompareMatched() const;
    bool CompareNewer() const;

    OsReleaseInfo mPackageInfo;
    OsReleaseInfo mDeviceInfo;
    std::wstring mFullVersion;
    platform::File mPackage;  // opened by LoadPackage; every read of the package goes through it
    int mRebootFlag = 0;
    int mLastPrintedPercent = -1;
    int mForce = 0;
    ProgressAutoUpdater mProgress;
};
