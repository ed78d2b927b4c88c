/*
 * Builds the files and environment that update tests need: a temporary directory deleted with its
 * owner, a scoped TMPDIR that makes each test's work directory private, an os-release text, and
 * OTA packages written through ZipWriter. Package::WriteTo adds two directory members, then the
 * files in name order together with a checksum list (made by MakeChecksumList unless set or
 * omitted), then the extra members as given. When encrypt is set, every file member gets the
 * password from the platform settings.
 */
#include "tests/support/package_builder.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/settings.h"
#include "platform/text.h"
#include "sim/device_core.h"

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so the template has to be a
    // writable buffer, which std::string::data() gives since C++17.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pondrel-test-XXXXXX").string();
    // On failure the constructor throws, so no TempDir ever holds an unfilled template as its
    // path.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(mPath, ec);  // removes links, never their targets
}

std::wstring TempDir::wpath() const { return platform::NarrowToWide(mPath); }

// Keyed by the effective uid, so uid 1000 gives "pondrel-1000".
std::string UserDirName() { return "pondrel-" + std::to_string(geteuid()); }

ScopedTempEnv::ScopedTempEnv() {
    // mDir is a member and is already created when the body runs, so TMPDIR can point at it at
    // once.
    if (const char* old = std::getenv("TMPDIR")) mOld = old;
    setenv("TMPDIR", mDir.path().c_str(), 1);
}

ScopedTempEnv::~ScopedTempEnv() {
    // A TMPDIR that was unset before is unset again, not left as an empty string.
    if (mOld) {
        setenv("TMPDIR", mOld->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

void ScopedTempEnv::MakeUserDir() const {
    std::filesystem::create_directory(UserDir());
    // This sets the mode to owner read, write and execute only (0700), whatever mode the umask
    // gave create_directory.
    std::filesystem::permissions(UserDir(), std::filesystem::perms::owner_all);
}

std::vector<std::string> ScopedTempEnv::Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing work directory sets ec in the constructor and yields an empty list; an error while
    // stepping ends the walk early.
    for (auto it = std::filesystem::recursive_directory_iterator(WorkDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        out.push_back(it->path().lexically_relative(WorkDir()).string());
    }
    // Sorting removes the dependence on directory order, so tests can compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

std::string OsRelease(const std::string& version, const std::string& date, const std::string& time, int k,
                      int r, int b, const std::string& extra) {
    std::ostringstream s;
    // extra is appended after OTA_KEY as it stands and must bring its own line ends.
    s << "NAME=mic\nVERSION=" << version << "\nBUILD_HOST=host\nBUILD_USER=user\nBUILD_DATE=" << date
      << "\nBUILD_TIME=" << time << "\nBUILD_GIT=abc123\nBUILD_BRANCH=main\nK_VERSION=" << k
      << "\nR_VERSION=" << r << "\nB_VERSION=" << b << "\nOTA_KEY=key\n"
      << extra;
    return s.str();
}

std::string Md5(const std::string& bytes) { return sim::Md5Hex(bytes); }

std::string ReadNative(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Package::MakeChecksumList() const {
    std::string list;
    for (const auto& [name, data] : files) {
        // The list cannot name itself, and the scripts are left out.
        if (name == kChecksumName || name == kScriptName || name == kSpiScriptName) continue;
        list += Md5(data) + "  " + name + "\n";
    }
    return list;
}

std::wstring Package::WriteTo(const std::string& path) const {
    // With encrypt off or no password configured, the password is empty, and an empty password
    // leaves members unencrypted.
    const std::string password = encrypt ? platform::GetOtaPassword().value_or("") : "";
    testsupport::ZipWriter writer;
    writer.Add(testsupport::UnixDir("fs/"));
    writer.Add(testsupport::UnixDir("fs/etc/"));
    std::map<std::string, std::string> all = files;
    // omitChecksum wins: when both it and checksum are set, no list is written.
    if (!omitChecksum) all[kChecksumName] = checksum ? *checksum : MakeChecksumList();
    for (const auto& [name, data] : all) {
        testsupport::ZipMember m = testsupport::UnixFile(name, data);
        m.password = password;
        writer.Add(m);
    }
    // Extra members go last, and this step does not give them a password.
    for (const testsupport::ZipMember& m : extra) writer.Add(m);
    if (!writer.WriteTo(path)) throw std::runtime_error("cannot write package");
    return platform::NarrowToWide(path);
}

}  // namespace testsupport
