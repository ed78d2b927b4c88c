// The package reader over any archive: open it, read every item's record and extract every item
// into a fresh base directory, as an update does. Whatever the archive says, nothing may appear
// outside the base directory and no link may appear inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/scratch_dir.h"
#include "src/package/zip_reader.h"

namespace {

namespace fs = std::filesystem;

// Declared sizes bound what an item writes; past this total the rest is only listed, so that a
// small archive cannot fill the disk during a long run.
constexpr uint64_t kMaxExtractedBytes = 32u << 20;

// The base lies a few levels below the scratch root, so that a climb out of it lands in a place
// that is watched.
constexpr const char* kBase = "a/b/c/base";

[[noreturn]] void Fail(const char* what, const fs::path& path) {
    std::fprintf(stderr, "package_fuzz: %s: %s\n", what, path.c_str());
    std::abort();
}

void CheckNothingEscaped(const fs::path& root, const fs::path& package) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == package) continue;
        const std::string r = p.lexically_relative(root).generic_string();
        if (r == "a" || r == "a/b" || r == "a/b/c" || r == kBase) continue;
        if (!r.starts_with(std::string(kBase) + "/")) Fail("written outside the base directory", p);
        if (it->is_symlink(ec)) Fail("a link appeared inside the base directory", p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzing::ScratchDir& scratch = fuzzing::ScratchDir::Get();
    const fs::path root = scratch.Fresh("package");
    const fs::path base = root / kBase;
    fs::create_directories(base);
    const fs::path package = root / "package.zip";
    scratch.Write("package/package.zip", std::string_view(reinterpret_cast<const char*>(data), size));

    ZipHandle* zip = ZipReaderOpen(fuzzing::Wide(package));
    if (zip == nullptr) return 0;
    ZipReaderSetBaseDir(zip, fuzzing::Wide(base) + L"/");
    ZipItemInfo info;
    ZipReaderGetItem(zip, -1, &info);
    const int count = info.index;
    uint64_t declared = 0;
    for (int i = 0; i < count; ++i) {
        // As an update does, the extraction goes ahead with the record the call left.
        ZipReaderGetItem(zip, i, &info);
        declared += static_cast<uint32_t>(info.uncompressedSize);
        if (declared <= kMaxExtractedBytes) ZipReaderExtractItem(zip, i, info.name);
    }
    ZipReaderClose(zip);
    CheckNothingEscaped(root, package);
    return 0;
}
