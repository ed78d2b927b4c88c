// pondrel's command line as a user types it: the version request, too few words, the
// connection options and the command forms that are not quite right.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/cli_fixture.h"

namespace testsupport {
namespace {

class CliOptions : public CliFixture {};

TEST_F(CliOptions, VersionRequestPrintsTheBuildLineOnly) {
    const std::regex line(
        R"(Version 1\.0\.0\.8\. Build on [A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.\n)");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"-v"}, {"-v", "-g", "name"}, {"-v", "-u", "x.zip", "-w", "d"}}) {
        SCOPED_TRACE(Show(args));
        const RunResult r = Pondrel(args);
        EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 0);
    }
    // "-v" counts only as the first word.
    const RunResult r = Pondrel({"-UART", "-v"});
    EXPECT_EQ(r.out, "Too few args.\n");
    EXPECT_EQ(r.exitCode, 244);
    EXPECT_EQ(Sim().Count("hid", "listings"), 0) << "the device was looked for";
}

TEST_F(CliOptions, FewerThanTwoCommandWordsAfterTheOptions) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-g"},
                                               {"name"},
                                               {"-UART=SIM", "-g"},
                                               {"-UART=SIM", "-ADDR=3", "-UHID=x", "list"},
                                               {"-ADDR=3", "-g"}}) {
        SCOPED_TRACE(Show(args));
        const RunResult r = Pondrel(args);
        EXPECT_EQ(r.out, "Too few args.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 244);
    }
    EXPECT_EQ(Sim().Count("hid", "listings"), 0) << "an API object was made";
}

// The HID device reports 1.0.0, the serial device at 250 reports 2.0.0 and the one at 251
// 3.0.0, so the answer shows which link, port and address a run used.
TEST_F(CliOptions, ConnectionOptions) {
    SetVersion("serial1", testsupport::OsRelease("2.0.0", "2026-01-15", "10:00:00", 1, 1, 1));
    SetVersion("serial2", testsupport::OsRelease("3.0.0", "2026-01-15", "10:00:00", 1, 1, 1));
    const std::vector<Case> cases = {
        {{"-g", "VERSION="}, "1.0.0\n", 0},
        // Serial with no port text: the default port COM3, which is the line here.
        {{"-UART", "-g", "VERSION="}, "2.0.0\n", 0},
        {{"-UARTX", "-g", "VERSION="}, "2.0.0\n", 0},
        {{"-UART=", "-g", "VERSION="}, "2.0.0\n", 0},
        {{"-UART=SIM", "-g", "VERSION="}, "2.0.0\n", 0},
        {{"-UART=DEAD", "-g", "VERSION="}, "Device not found.\n", 248},
        // -UHID= replaces the port of -UART=.
        {{"-UART=DEAD", "-UHID=SIM", "-g", "VERSION="}, "2.0.0\n", 0},
        {{"-UART=SIM", "-UHID=DEAD", "-g", "VERSION="}, "Device not found.\n", 248},
        // The address as atoi reads it.
        {{"-UART=SIM", "-ADDR=251", "-g", "VERSION="}, "3.0.0\n", 0},
        {{"-UART=SIM", "-ADDR= +251x", "-g", "VERSION="}, "3.0.0\n", 0},
        {{"-UART=SIM", "-ADDR=7", "-g", "VERSION="}, "Device not found.\n", 248},
        // An empty HID path is a path: nothing opens it.
        {{"-UHID=", "-g", "VERSION="}, "Device not found.\n", 248},
        // Out of order: the later option is the first command word. Over USB the device is
        // opened and read, and no row matches.
        {{"-ADDR=3", "-UART", "-g", "list"}, "Unknow command!\n", 255},
        {{"-UHID=SIM", "-UART=SIM", "-g", "VERSION="}, "Device not found.\n", 248},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.args));
        const RunResult r = Pondrel(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

TEST_F(CliOptions, CommandFormsThatAreNotQuiteRight) {
    testsupport::Package package;
    package.files["fs/etc/os-release"] = NewerVersion();
    package.files["vorn/mic_array/updater/script"] = "";
    package.files["vorn/mic_array/updater/script_spi"] = "";
    const std::string pkg = WritePackage("newer.zip", package);
    const std::string dir = Dir() + "/no-such-dir";
    const std::vector<Case> cases = {
        // The key is the os-release key with its "=".
        {{"-g", "NAME"}, "Can not found info 'NAME'.\n", 247},
        {{"-g", "NAME="}, "mic\n", 0},
        {{"-g", "NAME=whatever"}, "mic\n", 0},
        {{"-g", ""}, "Can not found info ''.\n", 247},
        // The package request needs exactly its five words; the directory may not exist.
        {{"-GetUpdInfo", pkg, "-w", dir, "VERSION="}, "1.1.0\n", 0},
        {{"-GetUpdInfo", pkg, "-w", dir}, "Unknow command!\n", 255},
        {{"-GetUpdInfo", pkg, "-w", dir, "VERSION=", "more"}, "Unknow command!\n", 255},
        {{"-GetUpdInfo", pkg, "-x", dir, "VERSION="}, "Unknow command!\n", 255},
        {{"-u", pkg, "-w"}, "Unknow command!\n", 255},
        {{"-u", pkg, "-W", dir}, "Unknow command!\n", 255},
        {{"-G", "name"}, "Unknow command!\n", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.args));
        const RunResult r = Pondrel(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
    // A command that is not recognised still opened the device and read its version.
    Sim().Command("fault hid absent");
    const RunResult r = Pondrel({"-GetUpdInfo", pkg, "-w", dir});
    EXPECT_EQ(r.out, "Device not found.\n");
    EXPECT_EQ(r.exitCode, 248);
}

}  // namespace
}  // namespace testsupport
