// The update API that the command line drives and that the USB HID and serial
// implementations fulfil, with the state and the operation bodies they share.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "src/os_release_info.h"
#include "src/progress.h"
#include "src/result_code.h"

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

// The two device operations the update driver runs over.
struct UpdateTransport {
    // Narrow text, its length including the terminating NUL, time-out in ms; true when acknowledged.
    std::function<bool(const char* text, int len, int timeoutMs)> sendCommand;
    // Local file to the remote path; true when transferred and confirmed.
    std::function<bool(const wchar_t* localPath, const char* remotePath)> sendFile;
};

// The user's temporary directory followed by "mic_updater\" (always ends in a backslash).
std::wstring WorkDirectory();
// Deletes everything below dir, then dir itself; true when dir itself was removed. dir ends
// in a separator. Symbolic links are removed, never entered.
bool DeleteDirectoryTree(const std::wstring& dir);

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

    // Extracts the package's fs/etc/os-release into the work directory and parses it into
    // mPackageInfo: 0, -251, -252, -253 or -254. The work directory is gone afterwards.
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

    // The update driver: the body of Update over the implementation's transport.
    int RunUpdate(const UpdateTransport& transport);

    // IsDeviceMatched / IsPackageNewer after the implementation re-read mDeviceInfo.
    bool CompareMatched() const;
    bool CompareNewer() const;

    OsReleaseInfo mPackageInfo;
    OsReleaseInfo mDeviceInfo;
    std::wstring mFullVersion;
    std::wstring mPackagePath;
    int mRebootFlag = 0;
    int mLastPrintedPercent = -1;
    int mForce = 0;
    ProgressAutoUpdater mProgress;
};

// Size of the driver's line and command buffers.
constexpr int kUpdateBufferSize = 2048;

// Reads the next line (ends at CR, LF, 0xFF or end of file; at most 2046 bytes, the rest of a
// longer line comes as the next one). 0 when the file is already at its end, else 1.
int ReadTextLine(FILE* file, char buffer[kUpdateBufferSize]);

// Appends the 32 lowercase hex digits of the file's MD5 to *out; 0 (nothing appended) when the
// file cannot be read.
int ComputeFileMd5(const std::wstring& path, std::wstring* out);

// Splits a checksum list line into digest and path ("  " first, else " *"); false when it has neither.
bool SplitChecksumLine(const char* line, std::string* digest, std::string* path);

enum class UpdateScriptLineKind { kOther, kShellCommand, kFileCopy, kProgress, kVerifiedCopy, kImageWrite };
// The kind of a script line by its first two characters.
UpdateScriptLineKind ClassifyScriptLine(const char* line);
