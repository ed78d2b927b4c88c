// Every command row and every device failure of pondrel, over USB HID and over the serial
// line; the open attempts, the device list and the closing Reset messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/support/cli_fixture.h"

namespace testsupport {
namespace {

class CliLinks : public CliFixture, public ::testing::WithParamInterface<Link> {
  protected:
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Show(c.args));
            const RunResult r = Pondrel(GetParam(), c.args);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exitCode, c.exitCode);
        }
    }
    // Makes the link's device impossible to reach.
    void Unreachable() {
        if (GetParam().name == std::string("hid")) {
            ASSERT_EQ(Sim().Command("fault hid absent"), "ok");
        } else {
            ASSERT_EQ(Sim().Command("fault serial1 silent"), "ok");
        }
    }
};

TEST_P(CliLinks, CommandRows) {
    testsupport::Package package;
    package.files["fs/etc/os-release"] = NewerVersion();
    package.files["vorn/mic_array/updater/script"] = "";
    package.files["vorn/mic_array/updater/script_spi"] = "";
    const std::string pkg = WritePackage("newer.zip", package);
    testsupport::Package noRecord = package;
    noRecord.files.erase("fs/etc/os-release");
    const std::string noRecordPkg = WritePackage("no-record.zip", noRecord);
    const std::string dir = Dir();

    Check({
        {{"-g", "full_version"}, std::string(kDeviceFullVersion) + "\n", 0},
        {{"-g", "name"}, "mic\n", 0},
        {{"-g", "ota_key"}, "key\n", 0},
        {{"-g", "BUILD_GIT="}, "abc123\n", 0},
        {{"-g", "K_VERSION="}, "1\n", 0},
        {{"-g", "SDK_TYPE="}, "Can not found info 'SDK_TYPE='.\n", 247},
        {{"-g", "BOGUS="}, "Can not found info 'BOGUS='.\n", 247},
        {{"-g", ""}, "Can not found info ''.\n", 247},
        {{"-GetUpdInfo", pkg, "-w", dir, "VERSION="}, "1.1.0\n", 0},
        {{"-GetUpdInfo", pkg, "-w", dir, "BUILD_DATE="}, "2026-06-01\n", 0},
        {{"-GetUpdInfo", pkg, "-w", dir, "BOGUS="}, "Can not find 'BOGUS=' info from upd file!\n", 247},
        {{"-GetUpdInfo", dir + "/missing.zip", "-w", dir, "VERSION="}, "Load ota package failed!\n", 253},
        {{"-GetUpdInfo", noRecordPkg, "-w", dir, "VERSION="}, "Load ota package failed!\n", 251},
        {{"-x", "y"}, "Unknow command!\n", 255},
    });

    // A record without OTA_KEY is still valid; the key's text is then empty.
    std::string record = DeviceVersion();
    record.erase(record.find("OTA_KEY="));
    SetVersion(Target(GetParam()), record);
    Check({{{"-g", "ota_key"}, "Can not found info 'ota_key'.\n", 247}, {{"-g", "name"}, "mic\n", 0}});

    // The package request never opens the device.
    Unreachable();
    Check({{{"-GetUpdInfo", pkg, "-w", dir, "NAME="}, "mic\n", 0}});
}

TEST_P(CliLinks, DeviceFailures) {
    Unreachable();
    Check({{{"-g", "name"}, "Device not found.\n", 248}});

    ASSERT_EQ(Sim().Command("reset"), "ok");
    std::string broken = DeviceVersion();
    broken.erase(broken.find("BUILD_BRANCH="), std::string("BUILD_BRANCH=main\n").size());
    SetVersion("all", broken);
    // The USB open itself reads the record and fails while it is not valid; the serial open
    // only probes, and the read after it fails.
    if (GetParam().name == std::string("hid")) {
        Check({{{"-g", "name"}, "Device not found.\n", 248}});
    } else {
        Check({{{"-g", "name"}, "Can not get version info.\n", 249}});
    }
    Check({{{"-GetUpdInfo", Dir() + "/missing.zip", "-w", Dir(), "VERSION="},
            "Load ota package failed!\n",
            253}});
}

// Only a regular file is a package. A pipe without a writer would hold the open for ever (the
// run's time limit then ends it), and with "-u" the device with it.
TEST_P(CliLinks, PackagePathThatIsNoFileFailsToLoadAtOnce) {
    const std::string dir = Dir() + "/not-files";
    std::filesystem::create_directories(dir + "/folder.zip");
    ASSERT_EQ(::mkfifo((dir + "/pipe.zip").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir + "/pipe.zip", dir + "/link-to-pipe.zip");
    for (const std::string& pkg :
         {dir + "/pipe.zip", dir + "/link-to-pipe.zip", dir + "/folder.zip", std::string("/dev/zero")}) {
        Check({{{"-GetUpdInfo", pkg, "-w", Dir(), "VERSION="}, "Load ota package failed!\n", 253},
               {{"-u", pkg, "-w", Dir()}, "Load ota package failed!\n", 253},
               // The device was let go of.
               {{"-g", "name"}, "mic\n", 0}});
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Links, CliLinks, ::testing::Values(kHidLink, kSerialLink), LinkName);

class CliHid : public CliFixture {};

TEST_F(CliHid, DeviceHeldByAnotherProgramIsOccupied) {
    ASSERT_EQ(Sim().Command("fault hid occupied"), "ok");
    const RunResult r = Pondrel({"-g", "full_version"});
    EXPECT_EQ(r.out, "Device is occupied.\n");
    EXPECT_EQ(r.exitCode, 243);
    // One line on standard error names the interface and the system's reason.
    const std::regex detail(
        R"(Can not open \\\\\?\\hid#vid_[0-9a-f]{4}&pid_[0-9a-f]{4}&mi_01#[^\n]*: Device or resource busy\.\n)");
    EXPECT_TRUE(std::regex_match(r.err, detail)) << r.err;
}

// Every attempt to open the device begins with a listing of the HID interfaces; the run
// makes one more when its closing Reset message looks for the device.
TEST_F(CliHid, ADeviceThatCannotBeOpenedIsTriedThreeTimes) {
    struct Row {
        const char* fault;
        std::string out;
        int exitCode;
        int listings;
    };
    for (const Row& row :
         {Row{"absent", "Device not found.\n", 248, 3 + 1},
          Row{"occupied", "Device is occupied.\n", 243, 3 + 1}, Row{nullptr, "mic\n", 0, 1}}) {
        SCOPED_TRACE(row.fault != nullptr ? row.fault : "present");
        ASSERT_EQ(Sim().Command("reset"), "ok");
        SetVersion("hid", DeviceVersion());
        if (row.fault != nullptr) {
            ASSERT_EQ(Sim().Command(std::string("fault hid ") + row.fault), "ok");
        }
        const RunResult r = Pondrel({"-g", "name"});
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(Sim().Count("hid", "listings"), row.listings);
    }
}

TEST_F(CliHid, TeardownSendsResetAndRepeatsItWhenTheDeviceAsks) {
    // "-g list" has no device list over USB; only the closing Reset reaches the device.
    RunResult r = Pondrel({"-g", "list"});
    EXPECT_EQ(r.out, "Can not open device!\n");
    EXPECT_EQ(r.exitCode, 234);
    EXPECT_EQ(Sim().Count("hid", "reset-messages"), 1);
    EXPECT_EQ(Sim().Count("hid", "resets"), 1);

    ASSERT_EQ(Sim().Command("reset"), "ok");
    ASSERT_EQ(Sim().Command("fault hid reset-needed 1"), "ok");
    r = Pondrel({"-g", "list"});
    EXPECT_EQ(r.exitCode, 234);
    EXPECT_EQ(Sim().Count("hid", "reset-messages"), 2) << "a refused Reset is sent once more";
    EXPECT_EQ(Sim().Count("hid", "resets"), 1);

    // After a normal run the device got exactly one Reset, at the end.
    ASSERT_EQ(Sim().Command("reset"), "ok");
    SetVersion("hid", DeviceVersion());
    r = Pondrel({"-g", "name"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Sim().Count("hid", "reset-messages"), 1);
}

class CliSerial : public CliFixture {};

TEST_F(CliSerial, AMissingPortIsTriedThreeTimes) {
    const RunResult r = Pondrel({"-UART=DEAD", "-g", "name"});
    EXPECT_EQ(r.out, "Device not found.\n");
    EXPECT_EQ(r.exitCode, 248);
    const std::regex attempt("Can not open DEAD\\.");
    const auto n =
        std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), attempt), std::sregex_iterator());
    EXPECT_EQ(n, 3) << r.err;
}

TEST_F(CliSerial, ListsTheDevicesAtAddressesOneToTen) {
    // Both devices of the line answer at addresses outside 1..10.
    RunResult r = Pondrel({"-UART=SIM", "-g", "list"});
    EXPECT_EQ(r.out, "No device found.\n");
    EXPECT_EQ(r.exitCode, 248);

    ASSERT_EQ(Sim().Command("address serial1 7"), "ok");
    r = Pondrel({"-UART=SIM", "-g", "list"});
    EXPECT_EQ(r.out, "device found: addr=7, stat=1, ID=101112131415161718191A1B1C1D1E1F\n");
    EXPECT_EQ(r.exitCode, 0);

    r = Pondrel({"-UART=DEAD", "-g", "list"});
    EXPECT_EQ(r.out, "Can not open device!\n");
    EXPECT_EQ(r.exitCode, 234);
}

TEST_F(CliSerial, TwoDevicesSharingAnAddressAreBothListed) {
    ASSERT_EQ(Sim().Command("address serial 4"), "ok");
    const RunResult r = Pondrel({"-UART=SIM", "-g", "list"});
    EXPECT_EQ(r.exitCode, 0);
    const std::regex line(R"(device found: addr=(\d+), stat=1, ID=([0-9A-F]{32})\n)");
    std::vector<int> addresses;
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator();
         ++it) {
        addresses.push_back(std::stoi((*it)[1]));
        ids.push_back((*it)[2]);
    }
    ASSERT_EQ(addresses.size(), 2u) << r.out;
    EXPECT_NE(addresses[0], addresses[1]);
    for (int a : addresses) EXPECT_TRUE(a >= 1 && a <= 10) << a;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"101112131415161718191A1B1C1D1E1F",
                                             "202122232425262728292A2B2C2D2E2F"}));

    // The devices now answer at the addresses the list gave them.
    for (int a : addresses) {
        const RunResult v = Pondrel({"-UART=SIM", "-ADDR=" + std::to_string(a), "-g", "name"});
        EXPECT_EQ(v.out, "mic\n");
    }
}

}  // namespace
}  // namespace testsupport
