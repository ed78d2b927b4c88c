// Fixture of the command-line tests: one micarray-sim per test suite (a HID device and two
// serial devices at addresses 250 and 251), fresh devices for every test, and pondrel runs
// with their output. Needs PONDREL_BIN and MICARRAY_SIM_BIN from the build.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/e2e_rig.h"
#include "tests/support/package_builder.h"

namespace testsupport {

// How a test reaches the device: the options that select the link.
struct Link {
    const char* name;
    std::vector<std::string> options;
};
inline void PrintTo(const Link& link, std::ostream* os) { *os << link.name; }
inline const Link kHidLink{"hid", {}};
inline const Link kSerialLink{"serial", {"-UART=SIM"}};
inline std::string LinkName(const ::testing::TestParamInfo<Link>& info) { return info.param.name; }

// The device's own version record in every test unless it sets another.
inline std::string DeviceVersion() {
    return testsupport::OsRelease("1.0.0", "2026-01-15", "10:00:00", 1, 1, 1);
}
inline const char* kDeviceFullVersion = "mic__2026-01-15_10:00:00_1.0.0";
// A newer record of the same product.
inline std::string NewerVersion() {
    return testsupport::OsRelease("1.1.0", "2026-06-01", "12:00:00", 1, 2, 1);
}

class CliFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = std::make_unique<testsupport::TempDir>();
        std::filesystem::create_directories(sDir->path() + "/tmp");
        sSim = std::make_unique<SimProcess>(
            MICARRAY_SIM_BIN,
            std::vector<std::string>{"--hid-socket", sDir->path() + "/hid.sock", "--serial-device", "250",
                                     "--serial-device", "251"},
            sDir->path() + "/record", sDir->path());
    }
    // The suite's folder goes when the simulator ends, also after this program was killed;
    // the folder's own object is the fallback for a simulator that had to be killed.
    static void TearDownTestSuite() {
        sSim.reset();
        sDir.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(sSim->Ok()) << "micarray-sim did not start";
        ASSERT_EQ(sSim->Command("reset"), "ok");
        SetVersion("all", DeviceVersion());
    }

    static SimProcess& Sim() { return *sSim; }
    static std::string Dir() { return sDir->path(); }

    static void SetVersion(const std::string& target, const std::string& text) {
        const std::string file = Dir() + "/version-" + target;
        WriteFile(file, text);
        ASSERT_EQ(sSim->Command("version " + target + " " + file), "ok");
    }

    // pondrel with the simulator's HID socket and serial line: the line is the port "SIM"
    // and "COM3" (the serial default); "DEAD" names a port that does not exist.
    static RunResult Pondrel(const std::vector<std::string>& args) {
        std::map<std::string, std::string> env = {
            {"PONDREL_HID_SIM", sSim->HidSocket()},
            {"PONDREL_SERIAL_PORTS",
             "SIM=" + sSim->SerialPty() + ";COM3=" + sSim->SerialPty() + ";DEAD=" + Dir() + "/no-such-tty"},
            {"TMPDIR", Dir() + "/tmp"},
        };
        return testsupport::Run(PONDREL_BIN, args, env);
    }
    static RunResult Pondrel(const Link& link, const std::vector<std::string>& args) {
        std::vector<std::string> all = link.options;
        all.insert(all.end(), args.begin(), args.end());
        return Pondrel(all);
    }

    // Writes the package under the suite's folder; returns its path.
    static std::string WritePackage(const std::string& name, const testsupport::Package& package) {
        const std::string path = Dir() + "/" + name;
        package.WriteTo(path);
        return path;
    }

    // The device's record after a "dump": what it received and its files.
    static std::string Received(const std::string& target) {
        EXPECT_EQ(sSim->Command("dump"), "ok");
        return ReadFile(sSim->RecordDir() + "/" + target + "/received.log");
    }
    static std::string DeviceFile(const std::string& target, const std::string& path) {
        EXPECT_EQ(sSim->Command("dump"), "ok");
        return ReadFile(sSim->RecordDir() + "/" + target + "/files" + path);
    }

    static inline std::unique_ptr<testsupport::TempDir> sDir;
    static inline std::unique_ptr<SimProcess> sSim;
};

// The target name of the device a link reaches.
inline std::string Target(const Link& link) { return link.name == std::string("hid") ? "hid" : "serial1"; }

// One run of pondrel and what it must print (standard output) and return.
struct Case {
    std::vector<std::string> args;
    std::string out;
    int exitCode;
};

// The command line as a shell would show it, for failure traces.
inline std::string Show(const std::vector<std::string>& args) {
    std::string s = "pondrel";
    for (const std::string& a : args) s += " '" + a + "'";
    return s;
}

}  // namespace testsupport
