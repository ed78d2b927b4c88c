// The checksum list and the update scripts, run by the update driver over a package that holds
// them. The device acknowledges commands as the input says; every file the driver sends must be
// a file of the package, and the driver must only start the update on a list whose every line
// names a package file with that digest.
//
// Input: 8 bytes of acknowledgements (bit i answers command i, cycling), 1 byte of options
// (bit 0: force), then the checksum list, the script and the SPI script, separated by lines
// "===". The package also holds fs/etc/os-release (K 3, R 1, B 5 against the device's 2, 2, 2),
// cf.sh, cmv.sh and the payload files below, each holding its own name and a line break.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "platform/text.h"
#include "src/update/usb_mic_fw_update_api.h"
#include "tests/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

#define FUZZ_CHECK(condition, what)                                   \
    do {                                                              \
        if (!(condition)) {                                           \
            std::fprintf(stderr, "update_script_fuzz: %s\n", (what)); \
            std::abort();                                             \
        }                                                             \
    } while (0)

constexpr const char* kPayloads[] = {"vorn/mic_array/updater/cf.sh", "vorn/mic_array/updater/cmv.sh",
                                     "app/mic_daemon", "app/mic.conf", "images/rootfs.img"};
constexpr const char* kPackageRecord =
    "NAME=mic\nVERSION=1.1\nBUILD_HOST=h\nBUILD_USER=u\nBUILD_DATE=20250102\nBUILD_TIME=0101\n"
    "BUILD_GIT=g\nBUILD_BRANCH=b\nK_VERSION=3\nR_VERSION=1\nB_VERSION=5\n";
constexpr const char* kDeviceRecord =
    "NAME=mic\nVERSION=1.0\nBUILD_HOST=h\nBUILD_USER=u\nBUILD_DATE=20240101\nBUILD_TIME=0101\n"
    "BUILD_GIT=g\nBUILD_BRANCH=b\nK_VERSION=2\nR_VERSION=2\nB_VERSION=2\n";

// The update API with a scripted device.
class ScriptedApi final : public UsbMicFwUpdateApiCommon {
  public:
    explicit ScriptedApi(UpdateTransport transport)
        : UsbMicFwUpdateApiCommon(2500), mTransport(std::move(transport)) {
        mDeviceInfo.ParseText(kDeviceRecord);
    }
    bool OpenDevice() override { return true; }
    bool ReadDeviceVersion() override { return true; }
    bool IsDeviceMatched() override { return CompareMatched(); }
    bool IsPackageNewer() override { return CompareNewer(); }
    int Update() override { return RunUpdate(mTransport); }
    int GetDeviceCount() override { return 1; }
    bool IsDeviceOccupied() override { return false; }
    int AddDeviceId(int, int) override { return 0; }

  private:
    UpdateTransport mTransport;
};

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string ReadFile(const fs::path& path, bool* ok) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    *ok = f != nullptr;
    if (f == nullptr) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

// The run directory of the update under way (the only one below the work directory), with
// every link resolved.
fs::path RunDirectory(const fs::path& base) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(base, ec))
        return fs::weakly_canonical(e.path(), ec);
    return {};
}

// Where a package path leads below the work directory, or empty when it leaves it.
fs::path Resolve(const fs::path& work, std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const fs::path full = (work / path).lexically_normal();
    const std::string rel = full.lexically_relative(work).generic_string();
    if (rel.empty() || rel == "." || rel.starts_with("..")) return {};
    return full;
}

// The list as an independent reader sees it: lines end at CR, LF or 0xFF and hold at most 2046
// bytes; a line is digest, "  " (else " *"), path.
void CheckListVerified(const fs::path& work, std::string_view list) {
    size_t at = 0;
    while (at < list.size()) {
        size_t end = at;
        while (end < list.size() && end - at < 2046 && list[end] != '\r' && list[end] != '\n' &&
               static_cast<unsigned char>(list[end]) != 0xFF) {
            ++end;
        }
        std::string line(list.substr(at, end - at));
        at = end < list.size() && end - at < 2046 ? end + 1 : end;
        line = line.substr(0, line.find('\0'));
        size_t sep = line.find("  ");
        if (sep == std::string::npos) sep = line.find(" *");
        if (sep == std::string::npos) continue;
        const std::string digest = line.substr(0, sep);
        const fs::path file = Resolve(work, line.substr(sep + 2));
        bool readable = false;
        std::error_code ec;
        const std::string bytes =
            file.empty() || !fs::is_regular_file(file, ec) ? std::string() : ReadFile(file, &readable);
        FUZZ_CHECK(readable, "the update started on a list that names a file it cannot read");
        std::string lower = digest;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        FUZZ_CHECK(lower == Md5Hex(bytes), "the update started on a list whose digest does not match");
    }
}

std::vector<std::string_view> Sections(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const size_t sep = text.find("\n===\n");
        if (sep == std::string_view::npos) {
            out.push_back(text);
            return out;
        }
        out.push_back(text.substr(0, sep + 1));
        text.remove_prefix(sep + 5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    uint64_t acks = 0;
    for (int i = 0; i < 8; ++i) acks |= static_cast<uint64_t>(data[i]) << (8 * i);
    const bool force = (data[8] & 1) != 0;
    const std::vector<std::string_view> sections =
        Sections(std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9));

    const fuzzing::ScratchDir& scratch = fuzzing::ScratchDir::Get();
    testsupport::ZipWriter writer;
    testsupport::ZipMember record = testsupport::UnixFile("fs/etc/os-release", kPackageRecord);
    record.method = 0;
    writer.Add(record);
    static constexpr const char* kTexts[] = {"vorn/mic_array/updater/checksum",
                                             "vorn/mic_array/updater/script",
                                             "vorn/mic_array/updater/script_spi"};
    for (size_t i = 0; i < sections.size() && i < 3; ++i) {
        testsupport::ZipMember m = testsupport::UnixFile(kTexts[i], std::string(sections[i]));
        m.method = 0;
        writer.Add(m);
    }
    for (const char* name : kPayloads) {
        testsupport::ZipMember m = testsupport::UnixFile(name, std::string(name) + "\n");
        m.method = 0;
        writer.Add(m);
    }
    const fs::path package = scratch.Write("update.zip", writer.Build());
    const fs::path workBase = scratch.path() / ("pondrel-" + std::to_string(geteuid())) / "mic_updater";
    const std::string checksumList = sections.empty() ? std::string() : std::string(sections[0]);

    // FUZZ_TRACE=1 shows what the device was asked, for checking a seed.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    int commands = 0;
    UpdateTransport transport;
    transport.sendCommand = [&](const char* text, int len, int) {
        FUZZ_CHECK(
            text != nullptr && len > 0 && len <= 2048 && static_cast<size_t>(len) == std::strlen(text) + 1,
            "a command went out with a wrong length");
        if (std::string_view(text) == "start update:")
            CheckListVerified(RunDirectory(workBase), checksumList);
        const bool ack = ((acks >> (commands++ % 64)) & 1) != 0;
        if (trace) std::fprintf(stderr, "command %s: %s\n", text, ack ? "acknowledged" : "refused");
        return ack;
    };
    transport.sendFile = [&](const wchar_t* localPath, const char* remotePath) {
        FUZZ_CHECK(localPath != nullptr && remotePath != nullptr, "a file went out without a name");
        std::string narrow = platform::WideToNarrow(localPath);
        std::replace(narrow.begin(), narrow.end(), '\\', '/');
        std::error_code ec;
        const fs::path full = fs::weakly_canonical(fs::path(narrow), ec);
        const std::string relative = full.lexically_relative(RunDirectory(workBase)).generic_string();
        FUZZ_CHECK(!relative.empty() && relative != "." && !relative.starts_with(".."),
                   "a file from outside the package went out");
        if (trace) std::fprintf(stderr, "file %s to %s\n", relative.c_str(), remotePath);
        return fs::is_regular_file(full, ec);
    };

    static FILE* devnull = std::fopen("/dev/null", "w");
    ScriptedApi api(transport);
    api.SetProgressOutput(devnull);
    api.SetForce(force ? 1 : 0);
    if (api.LoadPackage(fuzzing::Wide(package).c_str()) != 0) return 0;
    const int result = api.Update();
    if (trace) std::fprintf(stderr, "update: %d\n", result);
    return 0;
}
