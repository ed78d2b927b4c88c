// Test helpers for update packages: a private temporary directory that stands in for the
// user's one, and a builder of encrypted OTA packages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/zip_writer.h"

namespace testsupport {

// A fresh directory, removed (without following links) when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::wstring wpath() const;

  private:
    std::string mPath;
};

// The name of the user's own directory below TMPDIR, in which the work directory lies.
std::string UserDirName();

// Points TMPDIR at its own fresh directory for its lifetime, so that every work directory
// of a test is private to it.
class ScopedTempEnv {
  public:
    ScopedTempEnv();
    ~ScopedTempEnv();
    const TempDir& dir() const { return mDir; }
    // The user's own directory below TMPDIR, and the work directory's native path in it.
    std::string UserDir() const { return mDir.path() + "/" + UserDirName(); }
    std::string WorkDir() const { return UserDir() + "/mic_updater"; }
    // Makes the user's directory (mode 0700), as a first run would.
    void MakeUserDir() const;
    // Every path below the work directory (relative to it, sorted): what runs left there.
    std::vector<std::string> Leftovers() const;

  private:
    TempDir mDir;
    std::optional<std::string> mOld;
};

constexpr const char* kChecksumName = "vorn/mic_array/updater/checksum";
constexpr const char* kScriptName = "vorn/mic_array/updater/script";
constexpr const char* kSpiScriptName = "vorn/mic_array/updater/script_spi";

std::string OsRelease(const std::string& version, const std::string& date, const std::string& time, int k,
                      int r, int b, const std::string& extra = {});

// An OTA package: files by name; the checksum list is made from the payload files unless set.
struct Package {
    std::map<std::string, std::string> files;
    std::optional<std::string> checksum;  // the list as written, when set
    bool omitChecksum = false;
    std::vector<testsupport::ZipMember> extra;  // added as they are
    bool encrypt = true;

    // Writes the archive; returns its path as a wide string.
    std::wstring WriteTo(const std::string& path) const;
    // The md5sum-style list of every file but the list and the scripts.
    std::string MakeChecksumList() const;
};

std::string Md5(const std::string& bytes);
std::string ReadNative(const std::string& path);

}  // namespace testsupport
