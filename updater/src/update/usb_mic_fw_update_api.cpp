#include "src/update/usb_mic_fw_update_api.h"

#include "platform/fs.h"
#include "src/package/zip_reader.h"
#include "src/update/work_directory.h"

UsbMicFwUpdateApiCommon::UsbMicFwUpdateApiCommon(int idleStepMs, int pollMs)
    : mProgress(idleStepMs, pollMs) {}

const wchar_t* UsbMicFwUpdateApiCommon::GetFullVersion() { return mFullVersion.c_str(); }

int UsbMicFwUpdateApiCommon::LoadPackage(const wchar_t* path) {
    mPackagePath = path != nullptr ? path : L"";
    return LoadPackageInfo();
}

int UsbMicFwUpdateApiCommon::GetRebootFlag() { return mRebootFlag; }

const wchar_t* UsbMicFwUpdateApiCommon::GetDeviceName() { return mDeviceInfo.NAME.c_str(); }

const wchar_t* UsbMicFwUpdateApiCommon::GetOtaKey() { return mDeviceInfo.OTA_KEY.c_str(); }

void UsbMicFwUpdateApiCommon::SetForce(int force) { mForce = force; }

const wchar_t* UsbMicFwUpdateApiCommon::GetDeviceInfo(const char* key) {
    const std::wstring* field = mDeviceInfo.FindField(key);
    return field != nullptr ? field->c_str() : nullptr;
}

const wchar_t* UsbMicFwUpdateApiCommon::GetPackageInfo(const char* key) {
    const std::wstring* field = mPackageInfo.FindField(key);
    return field != nullptr ? field->c_str() : nullptr;
}

bool UsbMicFwUpdateApiCommon::CompareMatched() const {
    return mForce != 0 ? mPackageInfo.IsCompatible(mDeviceInfo) : mPackageInfo.IsSameProduct(mDeviceInfo);
}

bool UsbMicFwUpdateApiCommon::CompareNewer() const {
    return mForce != 0 ? mPackageInfo.IsCompatible(mDeviceInfo) : mPackageInfo.IsNewerThan(mDeviceInfo);
}

void UsbMicFwUpdateApiCommon::ReportProgress(int p) { mProgress.Report(p, &mLastPrintedPercent); }

int UsbMicFwUpdateApiCommon::RunUpdate(const UpdateTransport& transport) {
    int rebootFlag = 0;
    const UpdateJob job{mPackagePath, mPackageInfo, mDeviceInfo,
                        mForce,       mProgress,    [this](int p) { ReportProgress(p); }};
    const int result = RunUpdateDriver(job, transport, &rebootFlag);
    ReadDeviceVersion();
    mRebootFlag = rebootFlag;
    return result;
}

int UsbMicFwUpdateApiCommon::LoadPackageInfo() {
    const std::wstring work = WorkDirectory();
    if (work.empty()) return kResultNoWorkDirectory;
    DeleteDirectoryTree(work);
    int result = kResultOk;
    if (!platform::CreateDirectory(work)) {
        result = kResultNoWorkDirectory;
    } else if (ZipHandle* zip = ZipReaderOpen(mPackagePath); zip == nullptr) {
        result = kResultBadPackage;
    } else {
        ZipReaderSetBaseDir(zip, work);
        ZipItemInfo info;
        ZipReaderGetItem(zip, -1, &info);
        const int count = info.index;
        for (int i = 0; i < count; ++i) {
            ZipReaderGetItem(zip, i, &info);  // its result is left in ZipLastError
            const std::wstring name = info.name;
            const bool wanted = (info.attributes == (kZipAttrDirectory | kZipAttrArchive) &&
                                 (name == L"fs/" || name == L"fs/etc/")) ||
                                (info.attributes == kZipAttrArchive && name == L"fs/etc/os-release");
            if (wanted && ZipReaderExtractItem(zip, i, name) != kZipOk) {
                result = kResultExtractFailed;
                break;
            }
        }
        ZipReaderClose(zip);
        if (result == kResultOk) {
            result =
                mPackageInfo.ParseFile(work + L"fs\\etc\\os-release") ? kResultOk : kResultNoPackageVersion;
        }
    }
    DeleteDirectoryTree(work);
    return result;
}
