// The version record parser: a package's record read from its file and a device's record read
// from the text the device sends, then the comparisons an update makes between the two.
// Input: the package record's text, a NUL byte, the device record's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "src/update/os_release_info.h"

namespace {

bool SameFields(const OsReleaseInfo& a, const OsReleaseInfo& b) {
    return a.VERSION == b.VERSION && a.NAME == b.NAME && a.BUILD_HOST == b.BUILD_HOST &&
           a.BUILD_USER == b.BUILD_USER && a.BUILD_DATE == b.BUILD_DATE && a.BUILD_TIME == b.BUILD_TIME &&
           a.BUILD_GIT == b.BUILD_GIT && a.BUILD_BRANCH == b.BUILD_BRANCH && a.K_VERSION == b.K_VERSION &&
           a.R_VERSION == b.R_VERSION && a.B_VERSION == b.B_VERSION && a.SDK_TYPE == b.SDK_TYPE &&
           a.OTA_KEY == b.OTA_KEY && a.FULL_VER == b.FULL_VER && a.K == b.K && a.R == b.R && a.B == b.B;
}

void LookUpEveryLine(const OsReleaseInfo& record, std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        const std::string line(text.substr(0, end));
        int keyLen = -1;
        const std::wstring* field = record.FindField(line.c_str(), &keyLen);
        FUZZ_CHECK(field != nullptr ? keyLen > 0 && line[static_cast<size_t>(keyLen) - 1] == '='
                                    : keyLen == 0);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view packageText = input.substr(0, split);
    const std::string deviceText(split == std::string_view::npos ? std::string_view()
                                                                 : input.substr(split + 1));

    OsReleaseInfo package;
    const auto path = fuzzing::ScratchDir::Get().Write("os-release", packageText);
    FUZZ_CHECK(package.ParseFile(fuzzing::Wide(path)));

    // The same text from memory, its last line closed, reads the same.
    OsReleaseInfo fromText;
    fromText.ParseText((std::string(packageText) + "\n").c_str());
    FUZZ_CHECK(SameFields(package, fromText));

    OsReleaseInfo device;
    device.ParseText(deviceText.c_str());
    LookUpEveryLine(package, packageText);
    LookUpEveryLine(device, deviceText);

    const bool newer = package.IsNewerThan(device);
    const bool compatible = package.IsCompatible(device);
    const bool same = package.IsSameProduct(device);
    if (newer) FUZZ_CHECK(compatible && same);
    FUZZ_CHECK(!package.IsNewerThan(package));
    FUZZ_CHECK(package.JoinFullVersion() == package.FULL_VER);

    // A re-read keeps SDK_TYPE when the new text lacks it.
    OsReleaseInfo reread = device;
    reread.ParseText("");
    FUZZ_CHECK(reread.SDK_TYPE == device.SDK_TYPE && reread.NAME.empty());
    return 0;
}
