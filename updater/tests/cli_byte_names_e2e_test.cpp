// Names on Linux are bytes: a package in a Latin-1 folder, with a Latin-1 name, read and
// installed by pondrel with a temporary directory whose name is not UTF-8 either.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/cli_fixture.h"

namespace testsupport {
namespace {

class CliByteNames : public CliFixture {
  protected:
    // pondrel as the fixture runs it, with TMPDIR in the given folder.
    static RunResult PondrelWithTemp(const std::vector<std::string>& args, const std::string& tmp) {
        const std::map<std::string, std::string> env = {{"PONDREL_HID_SIM", Sim().HidSocket()},
                                                        {"TMPDIR", tmp}};
        return testsupport::Run(PONDREL_BIN, args, env);
    }
};

TEST_F(CliByteNames, APackageWhosePathIsNotUtf8IsReadAndInstalled) {
    const std::string folder = Dir() + "/d\xE9p\xF4t";  // "dépôt" in Latin-1
    const std::string tmp = folder + "/tmp\xFF";
    std::filesystem::create_directories(tmp);

    testsupport::Package package;
    package.files["fs/etc/os-release"] = NewerVersion();
    // A member whose stored name is Latin-1 too, as Info-ZIP stores such a file.
    package.files["app/caf\xE9.conf"] = "beams=8\n";
    package.files["vorn/mic_array/updater/script"] = "f:app/caf\xE9.conf:::/etc/cafe.conf\n";
    package.files["vorn/mic_array/updater/script_spi"] = "";
    const std::string pkg = folder + "/caf\xE9.zip";
    package.WriteTo(pkg);

    RunResult r = PondrelWithTemp({"-GetUpdInfo", pkg, "-w", folder, "VERSION="}, tmp);
    EXPECT_EQ(r.out, "1.1.0\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;

    r = PondrelWithTemp({"-u", pkg, "-w", folder}, tmp);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Update done.\n")) << r.out;
    EXPECT_EQ(DeviceFile("hid", "/etc/cafe.conf"), "beams=8\n");
    // The run's own directory went with it; the user's work directory is left empty.
    EXPECT_TRUE(std::filesystem::is_empty(tmp + "/" + UserDirName() + "/mic_updater"));

    // The same bytes under a name that differs in one byte are another file.
    r = PondrelWithTemp({"-GetUpdInfo", folder + "/caf\xC9.zip", "-w", folder, "VERSION="}, tmp);
    EXPECT_EQ(r.out, "Load ota package failed!\n");
    EXPECT_EQ(r.exitCode, 253);
}

}  // namespace
}  // namespace testsupport
