// Firmware images: opened through the runtime's wide-path file functions, with the length taken
// from a 32-bit position as the device's tools expect.
#include "orvane/src/fireware_file.h"

#include <regex>
#include <vector>

#include "orvane/platform/win/crt_file.h"
#include "orvane/platform/win/kernel.h"

namespace orvane {
namespace {

constexpr std::size_t kHeaderFieldOffset = 8;
constexpr std::size_t kHeaderFieldSize = 32;

// UTF-8 to wide text; empty when it does not convert.
std::wstring Wide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return {};
    std::vector<wchar_t> wide(static_cast<std::size_t>(size));
    if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size) != size) return {};
    return std::wstring(wide.data());
}

bool IsRegularFile(const platform::_stat64& info) {
    return (info.st_mode & platform::_S_IFMT) == platform::_S_IFREG;
}

}  // namespace

std::string VersionFromFileName(const std::string& path) {
    std::size_t cut = path.rfind('\\');
    if (cut == std::string::npos) cut = path.rfind('/');
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    static const std::regex kToken("(V\\d{3}\\-\\d{8}\\-\\d{6})", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(name, match, kToken)) return {};
    return match.str(1);
}

FirewareFile::FirewareFile(FileHandle file, std::string path, int64_t size, std::string version,
                           std::string header_field)
    : file_(std::move(file)),
      path_(std::move(path)),
      size_(size),
      version_(std::move(version)),
      header_field_(std::move(header_field)) {}

std::shared_ptr<FirewareFile> FirewareFile::Open(const std::string& path) {
    std::wstring wide = Wide(path);
    if (wide.empty()) return nullptr;
    // Only a regular file: the first read of a pipe or a device may wait for ever, and opening
    // some devices already does something to them.
    platform::_stat64 info{};
    if (platform::_wstat64(wide.c_str(), &info) != 0 || !IsRegularFile(info)) return nullptr;
    FILE* opened = nullptr;
    if (platform::_wfopen_s(&opened, wide.c_str(), L"rb") != 0 || opened == nullptr) return nullptr;
    FileHandle file(opened);
    // The name may have been given to something else between the look and the open.
    if (platform::_fstat64(platform::_fileno(file.get()), &info) != 0 || !IsRegularFile(info)) return nullptr;

    char header[kFirewareHeaderSize];
    if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header)) return nullptr;
    std::string header_field(header + kHeaderFieldOffset, kHeaderFieldSize);

    std::string version = VersionFromFileName(path);
    if (version.empty()) return nullptr;

    // The position is 32 bits wide: a file of 2 GiB or more reads as -1 and is refused.
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return nullptr;
    LONG size = platform::ftell(file.get());
    if (size <= 0) return nullptr;
    // The transport reads the image from its first byte, header included.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;

    return std::shared_ptr<FirewareFile>(
        new FirewareFile(std::move(file), path, size, std::move(version), std::move(header_field)));
}

bool FirewareFile::Read(void* buffer, std::size_t n) { return std::fread(buffer, 1, n, file_.get()) == n; }

}  // namespace orvane
