/*
 * Creates one private directory per process under the system temporary directory, points TMPDIR
 * and the package password variable at it for all later code, and removes it at exit; Write and
 * Fresh place files and emptied subdirectories below it, aborting on failure.
 */
#include "fuzz/scratch_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/settings.h"
#include "platform/text.h"

namespace fuzzing {

namespace {
std::filesystem::path gRemoveAtExit;
void RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(gRemoveAtExit, ec);
}
}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pondrel-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    mPath = tmpl;
    gRemoveAtExit = mPath;
    // atexit handlers take no arguments, hence the global path; the error_code form of remove_all
    // does not throw during exit.
    std::atexit(&RemoveScratch);
    // Every work directory of the program lies in here, and packages open with the seeds' password.
    setenv("TMPDIR", mPath.c_str(), 1);
    setenv(platform::kOtaPasswordVariable, kFuzzOtaPassword, 1);
}

const ScratchDir& ScratchDir::Get() {
    // Function-local static: the first call makes the directory and sets the variables, later
    // calls return the same one.
    static const ScratchDir dir;
    return dir;
}

std::filesystem::path ScratchDir::Write(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path file = mPath / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::abort();
    }
    return file;
}

std::filesystem::path ScratchDir::Fresh(std::string_view name) const {
    const std::filesystem::path dir = mPath / name;
    std::error_code ec;
    // Only a failure of create_directories leaves ec set and aborts.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot make %s\n", dir.c_str());
        std::abort();
    }
    return dir;
}

std::wstring Wide(const std::filesystem::path& path) { return platform::NarrowToWide(path.string()); }

}  // namespace fuzzing
