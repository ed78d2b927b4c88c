/*
 * Holds the operation bodies that both implementations share. LoadPackage opens the package once,
 * and LoadPackageInfo extracts only its version record into a temporary run directory to fill
 * mPackageInfo. The comparisons switch to a compatibility test when force is set. RunUpdate wraps
 * the update driver and reads the device version again afterwards. The string getters return
 * pointers into members, which stay valid only until those members change.
 */
#include "src/update/usb_mic_fw_update_api.h"

#include "platform/fs.h"
#include "src/package/zip_reader.h"
#include "src/update/work_directory.h"

UsbMicFwUpdateApiCommon::UsbMicFwUpdateApiCommon(int idleStepMs, int pollMs)
    : mProgress(idleStepMs, pollMs) {}

const wchar_t* UsbMicFwUpdateApiCommon::GetFullVersion() { return mFullVersion.c_str(); }

int UsbMicFwUpdateApiCommon::LoadPackage(const wchar_t* path) {
    // Opened once: the version record and the update read the same file, whatever happens to
    // the name in between. A failure shows when the package is read.
    mPackage.Close();
    if (path != nullptr) mPackage.Open(path, platform::File::Mode::kRead);
    return LoadPackageInfo();
}

int UsbMicFwUpdateApiCommon::GetRebootFlag() { return mRebootFlag; }

const wchar_t* UsbMicFwUpdateApiCommon::GetDeviceName() { return mDeviceInfo.NAME.c_str(); }

const wchar_t* UsbMicFwUpdateApiCommon::GetOtaKey() { return mDeviceInfo.OTA_KEY.c_str(); }

void UsbMicFwUpdateApiCommon::SetForce(int force) { mForce = force; }

const wchar_t* UsbMicFwUpdateApiCommon::GetDeviceInfo(const char* key) {
    const std::wstring* field = mDeviceInfo.FindField(key);
    // Returns nullptr when the record has no such key.
    return field != nullptr ? field->c_str() : nullptr;
}

const wchar_t* UsbMicFwUpdateApiCommon::GetPackageInfo(const char* key) {
    const std::wstring* field = mPackageInfo.FindField(key);
    return field != nullptr ? field->c_str() : nullptr;
}

bool UsbMicFwUpdateApiCommon::CompareMatched() const {
    // With force set, IsCompatible replaces IsSameProduct here, and it replaces IsNewerThan in
    // CompareNewer.
    return mForce != 0 ? mPackageInfo.IsCompatible(mDeviceInfo) : mPackageInfo.IsSameProduct(mDeviceInfo);
}

bool UsbMicFwUpdateApiCommon::CompareNewer() const {
    return mForce != 0 ? mPackageInfo.IsCompatible(mDeviceInfo) : mPackageInfo.IsNewerThan(mDeviceInfo);
}

void UsbMicFwUpdateApiCommon::ReportProgress(int p) { mProgress.Report(p, &mLastPrintedPercent); }

int UsbMicFwUpdateApiCommon::RunUpdate(const UpdateTransport& transport) {
    int rebootFlag = 0;
    const UpdateJob job{mPackage, mPackageInfo, mDeviceInfo,
                        mForce,   mProgress,    [this](int p) { ReportProgress(p); }};
    const int result = RunUpdateDriver(job, transport, &rebootFlag);
    // The device version is read again whatever the result, so the getters show the device after
    // the attempt; the result of this read is not checked.
    ReadDeviceVersion();
    mRebootFlag = rebootFlag;
    return result;
}

int UsbMicFwUpdateApiCommon::LoadPackageInfo() {
    WorkDirectory work;
    if (!work.Create()) return kResultNoWorkDirectory;
    ZipHandle* zip = ZipReaderOpen(mPackage);
    if (zip == nullptr) return kResultBadPackage;
    int result = kResultOk;
    ZipReaderSetBaseDir(zip, work.Path());
    ZipItemInfo info;
    ZipReaderGetItem(zip, -1, &info);
    const int count = info.index;
    for (int i = 0; i < count; ++i) {
        ZipReaderGetItem(zip, i, &info);  // its result is left in ZipLastError
        const std::wstring name = info.name;
        // Attributes must match exactly. Only the directory entries fs/ and fs/etc/ and the file
        // fs/etc/os-release are extracted, and every other item is skipped.
        const bool wanted = (info.attributes == (kZipAttrDirectory | kZipAttrArchive) &&
                             (name == L"fs/" || name == L"fs/etc/")) ||
                            (info.attributes == kZipAttrArchive && name == L"fs/etc/os-release");
        if (wanted && ZipReaderExtractItem(zip, i, name) != kZipOk) {
            result = kResultExtractFailed;
            break;
        }
    }
    ZipReaderClose(zip);
    // Parsing runs only after the archive is closed and every wanted item was extracted.
    if (result == kResultOk) {
        result =
            mPackageInfo.ParseFile(work.Path() + kPackageVersionRecord) ? kResultOk : kResultNoPackageVersion;
    }
    return result;  // the run directory goes with work
}
