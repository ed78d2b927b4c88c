// Whole updates with pondrel over USB HID and over the serial line: what the device holds
// afterwards, and the checks and failures of the update sequence.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "tests/support/cli_fixture.h"

namespace testsupport {
namespace {

// The tests compare the device's files with these byte for byte, and the script embeds the MD5 of
// kDaemon, so changing it also changes that digest.
const std::string kDaemon = "#!/bin/sh\nexec /usr/sbin/micd --beams 8\n";
const std::string kConfig = "beams=8\nrate=16000\n";
const std::string kRootfs = "root file system image, revision 2\n";
// The script uploads these first: cf.sh succeeds only when the MD5 of its first argument equals
// its second, and cmv.sh moves its first argument onto its second.
const std::string kHelperCheck = "#!/bin/sh\n[ \"$(md5sum \"$1\" | cut -d' ' -f1)\" = \"$2\" ]\n";
const std::string kHelperMove = "#!/bin/sh\nmv -f \"$1\" \"$2\"\n";

// Each line has a tag before its first colon and ":::" between its arguments. The partition is the
// only difference between the two scripts, so the mtdblock that receives the image shows which
// script ran.
std::string Script(const std::string& partition) {
    return "f:helpers/cf.sh:::/tmp/cf.sh\n"
           "f:helpers/cmv.sh:::/tmp/cmv.sh\n"
           "c:chmod 755 /tmp/cf.sh\n"
           "c:chmod 755 /tmp/cmv.sh\n"
           "p:20\n"
           "cf:app/mic_daemon:::/usr/bin/mic_daemon:::" +
           testsupport::Md5(kDaemon) +
           ":::755\n"
           "cf:app/mic.conf:::/etc/mic.conf:::00000000000000000000000000000000:::644\n"
           "p:60\n"
           "p:40\n"  // a lower mark shows nothing lower
           "ur:images/rootfs.img:::" +
           partition +
           "\n"
           "f:fs/etc/os-release:::/etc/os-release\n"
           "p:100\n"
           "c:reboot\n";
}

// A package of the newer version that installs a daemon, its configuration and a root
// file system image, then its version record.
testsupport::Package UpdatePackage(const std::string& record = NewerVersion()) {
    testsupport::Package p;
    p.files["fs/etc/os-release"] = record;
    p.files["helpers/cf.sh"] = kHelperCheck;
    p.files["helpers/cmv.sh"] = kHelperMove;
    p.files["app/mic_daemon"] = kDaemon;
    p.files["app/mic.conf"] = kConfig;
    p.files["images/rootfs.img"] = kRootfs;
    // With the simulated SPI flash on, pondrel runs script_spi, so the image goes to mtdblock5
    // instead of mtdblock4.
    p.files["vorn/mic_array/updater/script"] = Script("/dev/mtdblock4");
    p.files["vorn/mic_array/updater/script_spi"] = Script("/dev/mtdblock5");
    return p;
}

// True when the percentages of the progress lines never fall (a line may repeat the last one).
bool NeverFalls(const std::string& out) {
    // Each match captures the digits of one "Progress=N%" line, and any text between such lines is
    // skipped.
    const std::regex line(R"(Progress=(\d+)%\n)");
    // Starting at -1 lets a first line of 0% pass.
    int last = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const int percent = std::stoi((*it)[1].str());
        // Only a strictly lower value fails: 20 then 20 passes, 21 then 20 does not.
        if (percent < last) return false;
        last = percent;
    }
    return true;
}

// Checks the helper itself: a repeat passes, a plain fall fails, and a fall after a rise (9, 10,
// 9) fails.
TEST(ProgressOrder, NeverFallsChecksTheOrder) {
    EXPECT_TRUE(NeverFalls("Progress=0%\nProgress=20%\nProgress=20%\nProgress=100%\n"));
    EXPECT_FALSE(NeverFalls("Progress=21%\nProgress=20%\nProgress=100%\n"));
    EXPECT_FALSE(NeverFalls("Progress=9%\nProgress=10%\nProgress=9%\n"));
}

class CliUpdate : public CliFixture, public ::testing::WithParamInterface<Link> {
  protected:
    std::string Target() const { return testsupport::Target(GetParam()); }
    RunResult Update(const std::string& pkg, const std::vector<std::string>& extra = {}) {
        // The -w directory is never created, and the updates still succeed.
        std::vector<std::string> args = {"-u", pkg, "-w", Dir() + "/no-such-dir"};
        // Extra words go after the four fixed ones, as the -F and -f cases need.
        args.insert(args.end(), extra.begin(), extra.end());
        return Pondrel(GetParam(), args);
    }
};

TEST_P(CliUpdate, WholeUpdateLeavesTheNewFilesOnTheDevice) {
    const std::string pkg = WritePackage("update.zip", UpdatePackage());
    // Each pass resets the simulator and reloads the older record on all devices, so the second
    // pass does not see the first pass's files, reboots or new version.
    for (bool spi : {false, true}) {
        SCOPED_TRACE(spi ? "SPI flash" : "no SPI flash");
        ASSERT_EQ(Sim().Command("reset"), "ok");
        SetVersion("all", DeviceVersion());
        // Only the target device's SPI flash is switched; the other mtdblock must stay empty
        // afterwards.
        ASSERT_EQ(Sim().Command("spi " + Target() + (spi ? " on" : " off")), "ok");

        const RunResult r = Update(pkg);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        // Progress only rises, reaches 100, and the run ends with its message.
        const std::regex progress(R"((Progress=\d+%\n)+Update done\.\n)");
        EXPECT_TRUE(std::regex_match(r.out, progress)) << r.out;
        EXPECT_TRUE(NeverFalls(r.out)) << r.out;
        // NeverFalls would also accept output that stops below 100, so 100% must come right before
        // the message.
        EXPECT_NE(r.out.find("Progress=100%\nUpdate done.\n"), std::string::npos) << r.out;

        const std::string received = Received(Target());
        // rfind with position 0 tests for a prefix: the first command the device got must be the
        // start of the update.
        EXPECT_EQ(received.rfind("command start update:\n", 0), 0u) << received;
        EXPECT_TRUE(received.ends_with("command runcmd:reboot\ncommand stop update:\n")) << received;
        EXPECT_EQ(DeviceFile(Target(), "/usr/bin/mic_daemon"), kDaemon);
        EXPECT_EQ(DeviceFile(Target(), "/etc/mic.conf"), kConfig);
        EXPECT_EQ(DeviceFile(Target(), "/etc/os-release"), NewerVersion());
        EXPECT_EQ(DeviceFile(Target(), spi ? "/dev/mtdblock5" : "/dev/mtdblock4"), kRootfs);
        EXPECT_EQ(DeviceFile(Target(), spi ? "/dev/mtdblock4" : "/dev/mtdblock5"), "");
        // One reboot from the script's last command and one stop.
        EXPECT_EQ(Sim().Count(Target(), "reboots"), 1);
        EXPECT_EQ(Sim().Count(Target(), "stops"), 1);

        // The device now reports the package's version; the same package is no longer new.
        EXPECT_EQ(Pondrel(GetParam(), {"-g", "full_version"}).out, "mic__2026-06-01_12:00:00_1.1.0\n");
        // The device now holds the package's version, so the same package is rejected with 245
        // before any update.
        const RunResult again = Update(pkg);
        EXPECT_EQ(again.out, "Ota package is not new!\n");
        EXPECT_EQ(again.exitCode, 245);
    }
}

// Only the exact word "-f" forces: "-F" gives the same 245 as an unforced run, and the words after
// "-f" change nothing.
TEST_P(CliUpdate, ForceIsTheExactWordDashF) {
    // The package is the device's own version: only a forced update runs.
    const std::string pkg = WritePackage("same.zip", UpdatePackage(DeviceVersion()));
    RunResult r = Update(pkg, {"-F"});
    EXPECT_EQ(r.out, "Ota package is not new!\n");
    EXPECT_EQ(r.exitCode, 245);
    r = Update(pkg, {"-f", "ignored", "words"});
    EXPECT_TRUE(r.out.ends_with("Progress=100%\nUpdate done.\n")) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    // Forced, the image is written although its R is not greater than the device's.
    EXPECT_EQ(DeviceFile(Target(), "/dev/mtdblock4"), kRootfs);
}

TEST_P(CliUpdate, UpdateSequenceFailures) {
    const std::string dir = Dir();
    std::string otherProduct = NewerVersion();
    // 8 is the length of "NAME=mic", so only the product name changes and the record stays
    // otherwise newer.
    otherProduct.replace(otherProduct.find("NAME=mic"), 8, "NAME=speaker");
    testsupport::Package badDigest = UpdatePackage();
    // The checksum list now gives a digest that does not match app/mic_daemon, so the run fails
    // with 253 before the device sees a start.
    badDigest.checksum = testsupport::Md5("something else") + "  app/mic_daemon\n";
    testsupport::Package noRecord = UpdatePackage();
    // Without the version record, loading fails with 251.
    noRecord.files.erase("fs/etc/os-release");

    struct Row {
        const char* name;
        std::string pkg;
        const char* fault;  // control command for the device, or null
        std::string lastLine;
        int exitCode;
        // How many start and stop commands the device saw during the run.
        int starts;
        int stops;
    };
    // Failures found in the package or in the version checks come before any start, so they count
    // no start or stop; failures after the start still send one stop. The last three rows reuse
    // dir/update.zip, which the "start refused" row writes, so that row has to come before them.
    const std::vector<Row> rows = {
        {"missing package", dir + "/missing.zip", nullptr, "Load ota package failed!\n", 253, 0, 0},
        {"no version record", WritePackage("no-record.zip", noRecord), nullptr, "Load ota package failed!\n",
         251, 0, 0},
        {"other product", WritePackage("other.zip", UpdatePackage(otherProduct)), nullptr,
         "Device not matched!\n", 246, 0, 0},
        {"older package", WritePackage("older.zip", UpdatePackage(DeviceVersion())), nullptr,
         "Ota package is not new!\n", 245, 0, 0},
        {"digest differs", WritePackage("bad-digest.zip", badDigest), nullptr, "Update failed!\n", 253, 0, 0},
        {"start refused", WritePackage("update.zip", UpdatePackage()), "refuse-start", "Update failed!\n",
         250, 0, 0},
        {"chmod refused", dir + "/update.zip", "refuse runcmd:chmod", "Update failed!\n", 241, 1, 1},
        {"move refused", dir + "/update.zip", "refuse runcmd:/tmp/cmv.sh", "Update failed!\n", 236, 1, 1},
        {"image write refused", dir + "/update.zip", "refuse runcmd:dd ", "Update failed!\n", 235, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Sim().Command("reset"), "ok");
        SetVersion("all", DeviceVersion());
        // The fault makes the device refuse the command that begins with the given text.
        if (row.fault != nullptr) {
            ASSERT_EQ(Sim().Command(std::string("fault ") + Target() + " " + row.fault), "ok");
        }
        const RunResult r = Update(row.pkg);
        // ends_with because progress lines may come before the failure message.
        EXPECT_TRUE(r.out.ends_with(row.lastLine)) << r.out;
        EXPECT_EQ(r.out.find("Update done."), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(Sim().Count(Target(), "starts"), row.starts);
        EXPECT_EQ(Sim().Count(Target(), "stops"), row.stops);
        // No row gets as far as the script's reboot.
        EXPECT_EQ(Sim().Count(Target(), "reboots"), 0);
    }
}

// Runs every CliUpdate test once over USB HID and once over the serial line.
INSTANTIATE_TEST_SUITE_P(Links, CliUpdate, ::testing::Values(kHidLink, kSerialLink), LinkName);

// A device whose identity only UsbDevCfg.ini beside the program lists is found and updated.
TEST(CliDevCfg, IdentityListedInTheConfigurationFileIsFoundAndUpdated) {
    // The test builds its own layout instead of using CliFixture: a copy of pondrel in bin, so
    // that UsbDevCfg.ini can sit beside it, and a simulator with only a HID device of identity
    // 1234:abcd.
    testsupport::TempDir dir;
    const std::string bin = dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir.path() + "/tmp");
    std::filesystem::copy_file(PONDREL_BIN, bin + "/pondrel");
    SimProcess sim(MICARRAY_SIM_BIN,
                   {"--hid-socket", dir.path() + "/hid.sock", "--no-serial", "--hid-id", "1234:abcd"},
                   dir.path() + "/record");
    ASSERT_TRUE(sim.Ok());
    WriteFile(dir.path() + "/version", DeviceVersion());
    ASSERT_EQ(sim.Command("version hid " + dir.path() + "/version"), "ok");
    // PONDREL_HID_SIM points pondrel at this simulator's socket, and TMPDIR keeps its work files
    // inside the temporary directory.
    const std::map<std::string, std::string> env = {{"PONDREL_HID_SIM", sim.HidSocket()},
                                                    {"TMPDIR", dir.path() + "/tmp"}};
    const std::string pkg = dir.path() + "/update.zip";
    UpdatePackage().WriteTo(pkg);

    RunResult r = testsupport::Run(bin + "/pondrel", {"-g", "full_version"}, env);
    EXPECT_EQ(r.out, "Device not found.\n") << "the identity is not a built-in one";
    EXPECT_EQ(r.exitCode, 248);

    // The file gives the identity as VID3 and PID3, with ABCD in upper case while the simulator
    // was given abcd, and the device is still found.
    WriteFile(bin + "/UsbDevCfg.ini", "VID3=1234\nPID3=ABCD\n");
    r = testsupport::Run(bin + "/pondrel", {"-g", "full_version"}, env);
    EXPECT_EQ(r.out, std::string(kDeviceFullVersion) + "\n") << r.err;
    r = testsupport::Run(bin + "/pondrel", {"-u", pkg, "-w", dir.path()}, env);
    EXPECT_TRUE(r.out.ends_with("Progress=100%\nUpdate done.\n")) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0);
    // dump writes the simulator's files below the record directory, where they are read back.
    EXPECT_EQ(sim.Command("dump"), "ok");
    EXPECT_EQ(ReadFile(dir.path() + "/record/hid/files/usr/bin/mic_daemon"), kDaemon);
}

}  // namespace
}  // namespace testsupport
