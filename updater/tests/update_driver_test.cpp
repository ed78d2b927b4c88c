/*
 * Drives the whole update flow against a simulated device core. SimApi routes the driver's
 * commands and file uploads to the core and records each command's text, length, timeout and
 * progress state. The fixture builds a package with a version record, payload files, a main script
 * and an SPI script. RunUpdate loads it, reads the device and runs Update, then checks the rules
 * every run must keep: no work directory left, progress stopped, update mode left, one version
 * re-read and a stop only after a start. Further tests cover failure codes, package changes after
 * the check, and the line-reading, checksum-splitting, script-classifying and hashing helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "sim/device_core.h"
#include "src/update/usb_mic_fw_update_api.h"
#include "tests/support/captured_output.h"
#include "tests/support/core_upload.h"
#include "tests/support/package_builder.h"

namespace {

using sim::DeviceEvent;
using sim::Reply;
using testsupport::Md5;

// Sent right after start update; when it succeeds, the SPI script runs instead of the main script.
constexpr const char* kProbe = "runcmd:echo ${SPI_FLASH_MODE} | grep \"^true$\" > /dev/null";
// Every verified copy and image goes to this device path first, where it is checked before being
// moved or written.
constexpr const char* kTmp = "/tmp/.ota_tmp_file";

// What the transport was asked to send.
struct Sent {
    std::string text;
    // Length passed with the text; RunUpdate expects it to count the terminating NUL.
    int len;
    int timeoutMs;
    // Whether progress output was already running when the command was sent.
    bool progressRunning;
};

// The shared bodies and the driver over a transport bound to the simulated device core->
class SimApi final : public UsbMicFwUpdateApiCommon {
  public:
    explicit SimApi(sim::DeviceCore* core) : UsbMicFwUpdateApiCommon(600000, 1), mCore(core) {
        // A command succeeds only when the core answers kDone, and each one is recorded first.
        mTransport.sendCommand = [this](const char* text, int len, int timeoutMs) {
            sent.push_back({text, len, timeoutMs, mProgress.IsRunning()});
            return mCore->RunCommand(text).reply == Reply::kDone;
        };
        // Uploads to a path in failSendTo fail without touching the core. afterSend runs only
        // after a successful upload, so a test can change the local file between its upload and
        // later use.
        mTransport.sendFile = [this](const wchar_t* local, const char* remote) {
            if (failSendTo.count(remote) != 0) return false;
            const bool sent = testsupport::UploadToCore(*mCore, local, remote);
            if (sent && afterSend) afterSend(local);
            return sent;
        };
    }

    bool OpenDevice() override { return true; }
    // Clears the held version before parsing, so a failed parse leaves no stale value, and counts
    // each call for RunUpdate's check.
    bool ReadDeviceVersion() override {
        ++versionReads;
        mFullVersion.clear();
        mDeviceInfo.ParseText(mCore->VersionRecord().c_str());
        if (!mDeviceInfo.IsValid()) return false;
        mFullVersion = mDeviceInfo.FULL_VER;
        return true;
    }
    // Both checks parse the core's current record first, so a core replaced through SetCore is
    // seen.
    bool IsDeviceMatched() override {
        mDeviceInfo.ParseText(mCore->VersionRecord().c_str());
        return CompareMatched();
    }
    bool IsPackageNewer() override {
        mDeviceInfo.ParseText(mCore->VersionRecord().c_str());
        return CompareNewer();
    }
    int Update() override { return RunUpdate(mTransport); }
    int GetDeviceCount() override { return 1; }
    bool IsDeviceOccupied() override { return false; }
    int AddDeviceId(int, int) override { return 1; }

    bool ProgressRunning() { return mProgress.IsRunning(); }
    // The transport lambdas read mCore on every call, so they follow the new core.
    void SetCore(sim::DeviceCore* core) { mCore = core; }

    std::vector<Sent> sent;
    // Remote paths whose upload is forced to fail.
    std::set<std::string> failSendTo;
    std::function<void(const wchar_t* local)> afterSend;
    int versionReads = 0;

  private:
    sim::DeviceCore* mCore;
    UpdateTransport mTransport;
};

using Output = testsupport::CapturedOutput;

// Builders for expected device events, and for the check command the driver sends for a path and
// digest.
DeviceEvent Cmd(const std::string& text) { return {DeviceEvent::Kind::kCommand, text}; }
DeviceEvent File(const std::string& path) { return {DeviceEvent::Kind::kFile, path}; }
std::string CfCheck(const std::string& path, const std::string& md5) {
    return "runcmd:/tmp/cf.sh \"" + path + "\" \"" + md5 + "\"";
}

const std::string kBinary = "application binary\n";
const std::string kSame = "already on the device";
const std::string kKernel(70000, 'k');
const std::string kRootfs = "rootfs image";
const std::string kBoot = "boot image";

class UpdateDriverTest : public ::testing::Test {
  protected:
    // The device starts at 1.0.0 with K, R and B at 1, with helper scripts, three partitions and
    // /opt/app/already holding kSame. Setup events are cleared so tests see only the update's. The
    // package raises K to 2 and B to 3 but keeps R at 1.
    void SetUp() override {
        core->SetVersionRecord(testsupport::OsRelease("1.0.0", "2024-01-01", "10:00:00", 1, 1, 1));
        core->InstallHelperScripts();
        core->AddDevicePath("/dev/mtdblock4");
        core->AddDevicePath("/dev/mtdblock5");
        core->AddDevicePath("/dev/mtdblock6");
        core->StoreFile("/opt/app/already", kSame);
        core->ClearEvents();

        package.files["fs/etc/os-release"] =
            testsupport::OsRelease("1.0.1", "2024-02-01", "10:00:00", 2, 1, 3);
        package.files["fs/opt/app/bin"] = kBinary;
        package.files["fs/opt/app/already"] = kSame;
        package.files["images/kernel.img"] = kKernel;
        package.files["images/rootfs.img"] = kRootfs;
        package.files["images/boot.img"] = kBoot;
        package.files["vorn/mic_array/updater/hello.txt"] = "hello";
        package.files[testsupport::kScriptName] =
            "# full update\n"
            "c:mkdir -p /opt/app\n"
            "f:vorn/mic_array/updater/hello.txt:::/tmp/hello.txt\n"
            "p:50\n"
            "cf:fs/opt/app/bin:::/opt/app/bin:::" +
            Md5(kBinary) +
            ":::755\n"
            "cf:fs/opt/app/already:::/opt/app/already:::" +
            Md5(kSame) +
            ":::644\n"
            "uk:images/kernel.img:::/dev/mtdblock4\n"
            "ur:images/rootfs.img:::/dev/mtdblock5\n"
            "ub:images/boot.img:::/dev/mtdblock6\n"
            "\n"
            "c:sleep 2 && reboot &\n"
            "p:100\n";
        package.files[testsupport::kSpiScriptName] = "c:echo spi\n";
    }

    // Loads the package, reads the device, runs Update; checks what must hold after any run.
    int RunUpdate(bool force = false) {
        const std::wstring path = package.WriteTo(env.dir().path() + "/ota.zip");
        EXPECT_EQ(api.LoadPackage(path.c_str()), 0);
        EXPECT_TRUE(api.ReadDeviceVersion());
        api.SetForce(force ? 1 : 0);
        api.SetProgressOutput(out.file());
        // Reset after the read above, so the count below sees only reads made inside Update.
        api.versionReads = 0;
        const int result = api.Update();
        EXPECT_EQ(env.Leftovers(), std::vector<std::string>{}) << "work directory left behind";
        EXPECT_FALSE(api.ProgressRunning());
        EXPECT_FALSE(core->InUpdateMode());
        EXPECT_EQ(api.versionReads, 1) << "device version not re-read exactly once";
        const auto commands = core->Commands();
        // Update mode was entered only if start update came first and the core counted one start.
        // Then exactly one stop is required, and none otherwise.
        const bool started =
            !commands.empty() && commands.front() == "start update:" && core->StartCount() == 1;
        EXPECT_EQ(core->StopCount(), started ? 1 : 0);
        // Every command length includes its terminating NUL.
        for (const Sent& s : api.sent) EXPECT_EQ(s.len, static_cast<int>(s.text.size()) + 1) << s.text;
        return result;
    }

    // A fresh device with the old firmware.
    void NewDevice() {
        // Replacing the owner frees the old core, so api is repointed at once. The new core has no
        // partitions or stored files; callers add the device paths they need.
        mCoreStore = std::make_unique<sim::DeviceCore>();
        core = mCoreStore.get();
        api.SetCore(core);
        core->SetVersionRecord(testsupport::OsRelease("1.0.0", "2024-01-01", "10:00:00", 1, 1, 1));
        core->InstallHelperScripts();
    }

    testsupport::ScopedTempEnv env;
    // Declared before core and api: members initialise in declaration order, so core takes a live
    // pointer and api receives it.
    std::unique_ptr<sim::DeviceCore> mCoreStore = std::make_unique<sim::DeviceCore>();
    sim::DeviceCore* core = mCoreStore.get();
    SimApi api{core};
    testsupport::Package package;
    Output out;
};

TEST_F(UpdateDriverTest, FullUpdateSendsExactlyTheScriptedCommandsAndFiles) {
    ASSERT_EQ(RunUpdate(), 0);
    // The /opt/app/bin check is followed by an upload, a mode change, a check of the copy against
    // the local digest and a move. /opt/app/already passes its check, so nothing is uploaded for
    // it. ur is absent because R is not newer, and the script's blank line sends nothing.
    const std::vector<DeviceEvent> expected = {
        Cmd("start update:"),
        Cmd(kProbe),
        Cmd("runcmd:mkdir -p /opt/app"),
        File("/tmp/hello.txt"),
        Cmd(CfCheck("/opt/app/bin", Md5(kBinary))),
        File(kTmp),
        Cmd("runcmd:chmod 755 /tmp/.ota_tmp_file"),
        Cmd(CfCheck(kTmp, Md5(kBinary))),
        Cmd("runcmd:/tmp/cmv.sh /tmp/.ota_tmp_file /opt/app/bin"),
        Cmd(CfCheck("/opt/app/already", Md5(kSame))),
        Cmd("runcmd:ls /dev/mtdblock4 > /dev/null"),
        File(kTmp),
        Cmd(CfCheck(kTmp, Md5(kKernel))),
        Cmd("runcmd:dd if=/tmp/.ota_tmp_file of=/dev/mtdblock4"),
        Cmd("runcmd:ls /dev/mtdblock6 > /dev/null"),
        File(kTmp),
        Cmd(CfCheck(kTmp, Md5(kBoot))),
        Cmd("runcmd:dd if=/tmp/.ota_tmp_file of=/dev/mtdblock6"),
        Cmd("runcmd:sleep 2 && reboot &"),
        Cmd("stop update:"),
    };
    EXPECT_EQ(core->Events(), expected);

    EXPECT_EQ(core->FileContent("/tmp/hello.txt"), "hello");
    EXPECT_EQ(core->FileContent("/opt/app/bin"), kBinary);
    EXPECT_EQ(core->FileMode("/opt/app/bin"), "755");
    EXPECT_EQ(core->FileContent("/dev/mtdblock4"), kKernel);
    EXPECT_EQ(core->FileContent("/dev/mtdblock5"), "");  // R is not newer: left alone
    EXPECT_EQ(core->FileContent("/dev/mtdblock6"), kBoot);
    EXPECT_EQ(api.GetRebootFlag(), 1);
    // p:50 shows as 51% and p:100 as 100%.
    EXPECT_EQ(out.Text(), "Progress=1%\nProgress=2%\nProgress=51%\nProgress=100%\n");

    struct Timeout {
        const char* prefix;
        int ms;
    };
    const Timeout timeouts[] = {
        {"start update:", 3000}, {"stop update:", 3000},        {"runcmd:echo ${SPI", 3000},
        {"runcmd:mkdir", 30000}, {"runcmd:sleep 2", 30000},     {"runcmd:/tmp/cf.sh", 10000},
        {"runcmd:chmod", 10000}, {"runcmd:/tmp/cmv.sh", 10000}, {"runcmd:ls", 10000},
        {"runcmd:dd", 120000},
    };
    // The 16 commands of the expected sequence; uploads do not pass through sendCommand.
    ASSERT_EQ(api.sent.size(), 16u);
    for (const Sent& s : api.sent) {
        bool known = false;
        for (const Timeout& t : timeouts) {
            // rfind at position 0 tests for a prefix. Each command must match a listed prefix,
            // carry its timeout and be sent while progress runs, start and stop included.
            if (s.text.rfind(t.prefix, 0) == 0) {
                EXPECT_EQ(s.timeoutMs, t.ms) << s.text;
                known = true;
            }
        }
        EXPECT_TRUE(known) << s.text;
        EXPECT_TRUE(s.progressRunning) << s.text;
    }
}

TEST_F(UpdateDriverTest, SpiDeviceRunsTheSpiScript) {
    // With SPI flash mode on, the probe succeeds and the SPI script's one shell line replaces the
    // main script. The main script's reboot line never runs, so the flag stays 0.
    core->SetSpiFlashMode(true);
    ASSERT_EQ(RunUpdate(), 0);
    const std::vector<std::string> expected = {"start update:", kProbe, "runcmd:echo spi", "stop update:"};
    EXPECT_EQ(core->Commands(), expected);
    EXPECT_EQ(api.GetRebootFlag(), 0);
}

TEST_F(UpdateDriverTest, ScriptWithoutActionsStillEntersAndLeavesUpdateMode) {
    // An empty script, one with only a comment, a blank line and an unknown kind, and a single
    // character that has no kind.
    for (const char* script : {"", "# nothing\n\nx:y\n", "z"}) {
        core->ClearEvents();
        api.sent.clear();
        package.files[testsupport::kScriptName] = script;
        SCOPED_TRACE(script);
        ASSERT_EQ(RunUpdate(), 0);
        const std::vector<std::string> expected = {"start update:", kProbe, "stop update:"};
        EXPECT_EQ(core->Commands(), expected);
        EXPECT_NE(out.Text().find("Progress=100%\n"), std::string::npos);
        // A fresh core for the next script, so each run starts from the old version.
        NewDevice();
    }
}

TEST_F(UpdateDriverTest, ImageWritesRunOnlyForNewerNumbersUnlessForced) {
    struct Case {
        const char* line;
        bool force;
        bool writes;
    };
    // Device K=1 R=1 B=1; package K=2 R=1 B=3.
    const Case cases[] = {
        {"uk:images/kernel.img:::/dev/mtdblock4", false, true},
        {"ur:images/rootfs.img:::/dev/mtdblock4", false, false},
        {"ur:images/rootfs.img:::/dev/mtdblock4", true, true},
        {"ub:images/boot.img:::/dev/mtdblock4", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NewDevice();
        // Only mtdblock4 exists on the fresh core, and every case writes there.
        core->AddDevicePath("/dev/mtdblock4");
        package.files[testsupport::kScriptName] = std::string(c.line) + "\n";
        ASSERT_EQ(RunUpdate(c.force), 0);
        // Six commands with a write: start, probe, ls, the upload's check, dd and stop. Three
        // without, so a skipped line does not even send its ls.
        EXPECT_EQ(core->Commands().size(), c.writes ? 6u : 3u);
        EXPECT_EQ(!core->FileContent("/dev/mtdblock4").empty(), c.writes);
    }
}

TEST_F(UpdateDriverTest, VerifiedCopyWithAnyThirdCharacter) {
    package.files[testsupport::kScriptName] =
        "cfxfs/opt/app/bin:::/opt/app/bin:::" + Md5(kBinary) + ":::700\n";
    // The path is read from the fourth character on, whatever the third is.
    ASSERT_EQ(RunUpdate(), 0);
    EXPECT_EQ(core->FileContent("/opt/app/bin"), kBinary);
    EXPECT_EQ(core->FileMode("/opt/app/bin"), "700");
}

TEST_F(UpdateDriverTest, UploadIsCheckedAgainstTheLocalFileNotTheListedDigest) {
    const std::string listed(32, '0');
    package.files[testsupport::kScriptName] = "cf:fs/opt/app/bin:::/opt/app/bin:::" + listed + ":::755\n";
    ASSERT_EQ(RunUpdate(), 0);
    const auto commands = core->Commands();
    // The listed digest appears only in the target's check, the third command. The uploaded copy's
    // check, the fifth, uses the digest computed from the package file.
    EXPECT_EQ(commands[2], CfCheck("/opt/app/bin", listed));
    EXPECT_EQ(commands[4], CfCheck(kTmp, Md5(kBinary)));
}

TEST_F(UpdateDriverTest, RebootFlagComesFromAnAcknowledgedRebootLineOnly) {
    struct Case {
        std::string script;
        std::function<void(sim::DeviceCore&)> setup;
        int result;
        int flag;
    };
    // c:reboot and the sleep form set the flag; reboot now, sync and a reboot with a leading space
    // do not. The flag stays 1 when a later line fails, and 0 when the reboot line gets no reply,
    // so only an acknowledged reboot line sets it.
    const Case cases[] = {
        {"c:reboot\n", nullptr, 0, 1},
        {"c:sleep 2 && reboot &\n", nullptr, 0, 1},
        {"c:reboot now\nc:sync\nc: reboot\n", nullptr, 0, 0},
        {"c:reboot\nc:false\n", [](sim::DeviceCore& d) { d.ScriptCommand("runcmd:false", Reply::kRefused); },
         kResultCommandFailed, 1},
        {"c:reboot\n", [](sim::DeviceCore& d) { d.ScriptCommand("runcmd:reboot", Reply::kNoReply); },
         kResultCommandFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        NewDevice();
        if (c.setup) c.setup(*core);
        package.files[testsupport::kScriptName] = c.script;
        EXPECT_EQ(RunUpdate(), c.result);
        EXPECT_EQ(api.GetRebootFlag(), c.flag);
    }
}

TEST_F(UpdateDriverTest, ProgressMarks) {
    package.files[testsupport::kScriptName] =
        "p:0\np:101\np:-1\np:4294967346\np:-4294967246\np:25\np:50abc\np:100\n";
    // p:101, p:-1 and the two values beyond int print no mark.
    ASSERT_EQ(RunUpdate(), 0);
    // p:0 gives 2 (already shown); values beyond int do not wrap into range; p:25 gives 26;
    // p:50abc reads 50, giving 51.
    EXPECT_EQ(out.Text(), "Progress=1%\nProgress=2%\nProgress=26%\nProgress=51%\nProgress=100%\n");
}

// One failing run: what to change, the code, and whether update mode was entered.
struct FailureCase {
    const char* what;
    std::function<void(testsupport::Package&, sim::DeviceCore&, SimApi&)> setup;
    int result;
    bool started;
};

const std::string kLongCommand(2040, 'x');  // "runcmd:" + 2040 bytes + NUL fill the 2048-byte buffer

// Each case edits the package, core or api, then names the expected code and whether start update
// reached the device. Cases marked not started show which checks run on the package before update
// mode. Started cases fail only when the script reaches the faulty line.
const FailureCase kFailures[] = {
    {"a listed file missing from the package",
     [](testsupport::Package& p, auto&, auto&) {
         p.checksum = p.MakeChecksumList() + Md5("x") + "  fs/missing\n";
     },
     kResultBadPackage, false},
    {"a digest that differs",
     [](testsupport::Package& p, auto&, auto&) { p.checksum = Md5("other") + "  fs/opt/app/bin\n"; },
     kResultBadPackage, false},
    // A file that cannot be read has no digest, which an empty digest on the line would match.
    {"a missing file listed with an empty digest",
     [](testsupport::Package& p, auto&, auto&) { p.checksum = p.MakeChecksumList() + "  payload/missing\n"; },
     kResultBadPackage, false},
    {"a directory listed with an empty digest",
     [](testsupport::Package& p, auto&, auto&) { p.checksum = p.MakeChecksumList() + " *fs/opt\n"; },
     kResultBadPackage, false},
    {"a path out of the package listed with an empty digest",
     [](testsupport::Package& p, auto&, auto&) { p.checksum = p.MakeChecksumList() + "  ../../x\n"; },
     kResultBadPackage, false},
    {"digests compare without case",
     [](testsupport::Package& p, auto&, auto&) {
         std::string upper = Md5(kBinary);
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         p.checksum = upper + " *fs/opt/app/bin\n";
     },
     kResultOk, true},
    {"a list line with one space is skipped",
     [](testsupport::Package& p, auto&, auto&) {
         // A single space without * is no separator, so the line is ignored and the run succeeds.
         p.checksum = p.MakeChecksumList() + Md5("x") + " fs/missing\n";
     },
     kResultOk, true},
    {"a list path that climbs out of the package",
     [](testsupport::Package& p, auto&, auto&) { p.checksum = Md5("x") + " *../../../etc/hostname\n"; },
     kResultBadPackage, false},
    {"no checksum list", [](testsupport::Package& p, auto&, auto&) { p.omitChecksum = true; },
     kResultBadPackage, false},
    {"a missing f: file in script, even on an SPI device",
     [](testsupport::Package& p, sim::DeviceCore& d, auto&) {
         // The main script's f: files are checked before start, even on an SPI device that runs
         // only script_spi.
         d.SetSpiFlashMode(true);
         p.files[testsupport::kScriptName] = "f:nothing/here:::/tmp/x\n";
     },
     kResultBadPackage, false},
    {"an f: line in script climbing out of the package",
     [](testsupport::Package& p, auto&, auto&) {
         p.files[testsupport::kScriptName] = "f:../../ota.zip:::/tmp/x\n";
     },
     kResultBadPackage, false},
    {"a missing f: file in script_spi is found only when reached",
     [](testsupport::Package& p, sim::DeviceCore& d, auto&) {
         // script_spi is not checked ahead: the missing file fails at its upload, after start.
         d.SetSpiFlashMode(true);
         p.files[testsupport::kSpiScriptName] = "f:nothing/here:::/tmp/x\n";
     },
     kResultSendFileFailed, true},
    {"an f: line without ::: in script",
     [](testsupport::Package& p, auto&, auto&) {
         p.files[testsupport::kScriptName] = "f:fs/opt/app/bin /tmp/x\n";
     },
     kResultBadScriptLine, false},
    {"an f: line without ::: in script_spi",
     [](testsupport::Package& p, sim::DeviceCore& d, auto&) {
         d.SetSpiFlashMode(true);
         // The same malformed f: line that script rejects before start fails here only after
         // start, once c:true has run.
         p.files[testsupport::kSpiScriptName] = "c:true\nf:fs/opt/app/bin /tmp/x\n";
     },
     kResultBadScriptLine, true},
    {"no script", [](testsupport::Package& p, auto&, auto&) { p.files.erase(testsupport::kScriptName); },
     kResultBadPackage, false},
    // A directory in the place of a file is no file to read.
    {"a checksum list that is a directory",
     [](testsupport::Package& p, auto&, auto&) {
         p.omitChecksum = true;
         p.extra.push_back(testsupport::UnixDir(std::string(testsupport::kChecksumName) + "/"));
     },
     kResultBadPackage, false},
    {"a script that is a directory",
     [](testsupport::Package& p, auto&, auto&) {
         p.files.erase(testsupport::kScriptName);
         p.extra.push_back(testsupport::UnixDir(std::string(testsupport::kScriptName) + "/"));
     },
     kResultBadPackage, false},
    {"an f: file in script that is a directory",
     [](testsupport::Package& p, auto&, auto&) { p.files[testsupport::kScriptName] = "f:fs/opt:::/tmp/x\n"; },
     kResultBadPackage, false},
    {"no script_spi on an SPI device",
     [](testsupport::Package& p, sim::DeviceCore& d, auto&) {
         // script_spi is looked for only after the probe, which follows start, so this failure
         // comes after update mode was entered.
         d.SetSpiFlashMode(true);
         p.files.erase(testsupport::kSpiScriptName);
     },
     kResultBadPackage, true},
    {"start update refused", [](auto&, sim::DeviceCore& d, auto&) { d.SetStartUpdateReply(Reply::kRefused); },
     kResultStartRefused, false},
    {"start update unanswered",
     [](auto&, sim::DeviceCore& d, auto&) { d.SetStartUpdateReply(Reply::kNoReply); }, kResultStartRefused,
     false},
    {"a shell line refused",
     [](auto&, sim::DeviceCore& d, auto&) { d.ScriptCommand("runcmd:mkdir -p /opt/app", Reply::kRefused); },
     kResultCommandFailed, true},
    {"a file send failing", [](auto&, auto&, SimApi& a) { a.failSendTo.insert("/tmp/hello.txt"); },
     kResultSendFileFailed, true},
    {"a cf: line without its mode",
     [](testsupport::Package& p, auto&, auto&) {
         // cf: lines are not checked ahead, so a missing mode fails only after start.
         p.files[testsupport::kScriptName] = "cf:fs/opt/app/bin:::/opt/app/bin:::" + Md5(kBinary) + "\n";
     },
     kResultBadScriptLine, true},
    {"the temporary upload failing", [](auto&, auto&, SimApi& a) { a.failSendTo.insert(kTmp); },
     kResultSendFileFailed, true},
    {"chmod refused",
     [](auto&, sim::DeviceCore& d, auto&) { d.ScriptCommand("runcmd:chmod", Reply::kRefused, true); },
     kResultCommandFailed, true},
    {"the upload's check refused",
     [](auto&, sim::DeviceCore& d, auto&) { d.ScriptCommand(CfCheck(kTmp, Md5(kBinary)), Reply::kRefused); },
     kResultTempMd5Failed, true},
    {"the move refused",
     [](auto&, sim::DeviceCore& d, auto&) { d.ScriptCommand("runcmd:/tmp/cmv.sh", Reply::kRefused, true); },
     kResultMoveFailed, true},
    {"no partition for uk:",
     [](auto&, sim::DeviceCore& d, auto&) {
         d.ScriptCommand("runcmd:ls /dev/mtdblock4 > /dev/null", Reply::kRefused);
     },
     kResultCommandFailed, true},
    {"the kernel upload's check refused",
     [](auto&, sim::DeviceCore& d, auto&) { d.ScriptCommand(CfCheck(kTmp, Md5(kKernel)), Reply::kRefused); },
     kResultTempMd5Failed, true},
    {"dd refused",
     [](auto&, sim::DeviceCore& d, auto&) { d.ScriptCommand("runcmd:dd", Reply::kRefused, true); },
     kResultImageWriteFailed, true},
    {"a uk: line without ::: fails although K would skip it",
     [](testsupport::Package& p, auto&, auto&) {
         // K goes back to 1, so the line would be skipped, yet its format is checked first.
         p.files["fs/etc/os-release"] = testsupport::OsRelease("1.0.1", "2024-02-01", "10:00:00", 1, 1, 1);
         p.files[testsupport::kScriptName] = "uk:images/kernel.img /dev/mtdblock4\n";
     },
     kResultBadScriptLine, true},
    // The line before leaves its bytes in the line buffer behind the short line's end.
    {"a bare cf line after a longer one",
     [](testsupport::Package& p, auto&, auto&) {
         p.files[testsupport::kScriptName] =
             "#  fs/opt/app/bin:::/opt/app/bin:::" + Md5(kBinary) + ":::755\ncf\n";
     },
     kResultBadScriptLine, true},
    {"a bare uk line after a longer one",
     [](testsupport::Package& p, auto&, auto&) {
         p.files[testsupport::kScriptName] = "#  images/kernel.img:::/dev/mtdblock4\nuk\n";
     },
     kResultBadScriptLine, true},
    {"a local file that cannot be hashed after its upload",
     [](auto&, auto&, SimApi& a) {
         // The local file is removed right after its upload, so hashing it afterwards fails.
         a.afterSend = [](const wchar_t* local) { std::filesystem::remove(platform::NativePath(local)); };
     },
     kResultLocalMd5Failed, true},
    {"a local file that is a directory cannot be sent",
     [](testsupport::Package& p, auto&, auto&) {
         // A directory as the local file of cf: fails at the send, after start.
         p.files[testsupport::kScriptName] = "cf:fs/opt:::/opt/app/bin:::" + Md5(kBinary) + ":::755\n";
     },
     kResultSendFileFailed, true},
    {"a shell line that just fits",
     [](testsupport::Package& p, auto&, auto&) {
         p.files[testsupport::kScriptName] = "c:" + kLongCommand + "\n";
     },
     kResultOk, true},
    {"a shell line too long for the command buffer",
     [](testsupport::Package& p, auto&, auto&) {
         // One byte more than fits: the run returns a command failure instead of sending a cut
         // command.
         p.files[testsupport::kScriptName] = "c:" + kLongCommand + "y\n";
     },
     kResultCommandFailed, true},
    // The check fits, the move command does not.
    {"a cf: target too long for the move command",
     [](testsupport::Package& p, auto&, auto&) {
         p.files["a"] = "a";
         p.files[testsupport::kScriptName] = "cf:a:::/" + std::string(2014, 'd') + ":::::::7\n";
     },
     kResultCommandFailed, true},
    // ls fits, dd does not.
    {"a partition path too long for dd",
     [](testsupport::Package& p, sim::DeviceCore& d, auto&) {
         // ls takes 10 + 2015 + 12 = 2037 bytes plus NUL and fits in 2048; dd takes 35 + 2015 =
         // 2050 and does not.
         const std::string dev = "/dev/" + std::string(2010, 'm');
         d.AddDevicePath(dev);
         p.files[testsupport::kScriptName] = "uk:images/kernel.img:::" + dev + "\n";
     },
     kResultCommandFailed, true},
};

TEST_F(UpdateDriverTest, EveryFailureCleansUpAndLeavesUpdateModeOnce) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.what);
        NewDevice();
        // Only the uk: and ub: partitions are added; ur: is skipped since R is not newer.
        core->AddDevicePath("/dev/mtdblock4");
        core->AddDevicePath("/dev/mtdblock6");
        api.failSendTo.clear();
        api.afterSend = nullptr;
        api.sent.clear();
        // Each case's edits are undone after its run, so later cases start from the shared
        // package.
        testsupport::Package saved = package;
        c.setup(package, *core, api);
        EXPECT_EQ(RunUpdate(), c.result);
        package = saved;
        const auto commands = core->Commands();
        EXPECT_EQ(core->StartCount(), c.started ? 1 : 0);
        if (!c.started) {
            // Nothing but (perhaps) a refused start reached the device.
            EXPECT_LE(commands.size(), 1u);
        } else {
            // Whenever update mode was entered, leaving it is the last command.
            EXPECT_EQ(commands.back(), "stop update:");
        }
        // No command in any case reaches 2048 bytes, the overlong ones included, which fail
        // instead of being sent.
        for (const std::string& cmd : commands) EXPECT_LT(cmd.size(), 2048u);
    }
}

// The package is opened once: the update installs the file whose version record was checked,
// also when its name is given to another valid package, or taken away, between the two reads.
TEST_F(UpdateDriverTest, PackageChangedByNameAfterItsCheckIsNotInstalled) {
    struct NameChange {
        const char* what;
        std::function<void(const std::string& path)> apply;
    };
    testsupport::Package other = package;
    other.files["fs/etc/os-release"] =
        "NAME=other\n" + testsupport::OsRelease("9.0.0", "2025-01-01", "10:00:00", 9, 9, 9).substr(9);
    other.files["fs/opt/app/bin"] = "another product's binary\n";
    const NameChange changes[] = {
        {"another product's package renamed over it",
         [&](const std::string& path) {
             other.WriteTo(path + ".new");
             std::filesystem::rename(path + ".new", path);
         }},
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
    };
    for (const NameChange& c : changes) {
        SCOPED_TRACE(c.what);
        NewDevice();
        for (const char* dev : {"/dev/mtdblock4", "/dev/mtdblock5", "/dev/mtdblock6"})
            core->AddDevicePath(dev);
        const std::string path = env.dir().path() + "/ota.zip";
        package.WriteTo(path);
        ASSERT_EQ(api.LoadPackage(platform::NarrowToWide(path).c_str()), 0);
        ASSERT_TRUE(api.ReadDeviceVersion());
        ASSERT_TRUE(api.IsDeviceMatched());
        ASSERT_TRUE(api.IsPackageNewer());
        // The name changes only after every check has read the package.
        c.apply(path);
        api.SetProgressOutput(out.file());
        EXPECT_EQ(api.Update(), 0);
        EXPECT_EQ(core->FileContent("/opt/app/bin"), kBinary);
        EXPECT_TRUE(core->FileContent("/dev/mtdblock4") == kKernel);
    }
}

// The package file rewritten in place (the same file, truncated and written again, as cp
// does) between its check and the update: only what was checked is installed. Another record
// is refused before the device enters update mode; the same bytes again install as before.
TEST_F(UpdateDriverTest, PackageRewrittenInPlaceAfterItsCheckInstallsOnlyWhatWasChecked) {
    struct Rewrite {
        const char* what;
        std::string record;  // the version record of the package written in place; empty: the
                             // checked package's bytes again
        int result;
    };
    const Rewrite rewrites[] = {
        {"an older package of the same product",
         testsupport::OsRelease("0.9.0", "2023-01-01", "10:00:00", 0, 0, 0), kResultBadPackage},
        {"another product's package",
         "NAME=other\n" + testsupport::OsRelease("9.0.0", "2025-01-01", "10:00:00", 9, 9, 9).substr(9),
         kResultBadPackage},
        {"the same record with other K, R and B versions",
         testsupport::OsRelease("1.0.1", "2024-02-01", "10:00:00", 9, 9, 9), kResultBadPackage},
        {"the checked package written again", "", 0},
    };
    for (const Rewrite& c : rewrites) {
        SCOPED_TRACE(c.what);
        NewDevice();
        for (const char* dev : {"/dev/mtdblock4", "/dev/mtdblock5", "/dev/mtdblock6"})
            core->AddDevicePath(dev);
        api.sent.clear();
        const std::string path = env.dir().path() + "/ota.zip";
        package.WriteTo(path);
        // The inode is recorded so the rewrite below can be shown to change the same file rather
        // than replace it.
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        ASSERT_EQ(api.LoadPackage(platform::NarrowToWide(path).c_str()), 0);
        ASSERT_TRUE(api.ReadDeviceVersion());
        ASSERT_TRUE(api.IsDeviceMatched());
        ASSERT_TRUE(api.IsPackageNewer());

        testsupport::Package rewritten = package;
        if (!c.record.empty()) {
            rewritten.files["fs/etc/os-release"] = c.record;
            // The binary and the cf: line change too, so installing the rewritten package would
            // store a different /opt/app/bin.
            rewritten.files["fs/opt/app/bin"] = "the rewritten package's binary\n";
            rewritten.files[testsupport::kScriptName] =
                "cf:fs/opt/app/bin:::/opt/app/bin:::" + Md5(rewritten.files["fs/opt/app/bin"]) + ":::755\n";
        }
        rewritten.WriteTo(path);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino) << "not the same file";

        api.SetProgressOutput(out.file());
        // stderr is captured to look for the refusal message.
        testing::internal::CaptureStderr();
        const int result = api.Update();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});
        if (c.result == 0) {
            EXPECT_EQ(core->FileContent("/opt/app/bin"), kBinary);
            EXPECT_TRUE(core->FileContent("/dev/mtdblock4") == kKernel);
            continue;
        }
        EXPECT_NE(err.find("The package changed after it was checked"), std::string::npos) << err;
        // The streamed message, and with it front(), is evaluated only when the expectation fails,
        // that is when sent is not empty.
        EXPECT_TRUE(api.sent.empty()) << "the device was asked " << api.sent.front().text;
        EXPECT_EQ(core->StartCount(), 0);
        EXPECT_FALSE(core->HasFile("/opt/app/bin"));
    }
}

TEST_F(UpdateDriverTest, UnopenablePackageOrWorkDirectory) {
    // A package that cannot be opened fails at load. Update afterwards returns the same code
    // without sending anything.
    ASSERT_EQ(api.LoadPackage(L"/nonexistent/ota.zip"), kResultBadPackage);
    api.SetProgressOutput(out.file());
    EXPECT_EQ(api.Update(), kResultBadPackage);
    EXPECT_TRUE(core->Commands().empty());
    EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});

    // With TMPDIR pointing at a missing directory there is no work directory. Load and Update both
    // return kResultNoWorkDirectory, and progress never starts.
    setenv("TMPDIR", (env.dir().path() + "/no/such/dir").c_str(), 1);
    const std::wstring path = package.WriteTo(env.dir().path() + "/ota.zip");
    EXPECT_EQ(api.LoadPackage(path.c_str()), kResultNoWorkDirectory);
    EXPECT_EQ(api.Update(), kResultNoWorkDirectory);
    EXPECT_FALSE(api.ProgressRunning());
    EXPECT_TRUE(core->Commands().empty());
}

// Each call fills the buffer with one line and returns nonzero while a line was read. Lines end at
// LF, CR, 0xFF or after 2046 bytes, so CR LF yields an empty line between.
TEST(UpdateHelpers, ReadTextLineEndsLinesAtCrLfFfAndLength) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"unterminated last line", "a\nb", {"a", "b"}},
        {"a final line break yields an empty line", "a\n", {"a", ""}},
        {"CR LF gives an empty line", "a\r\nb", {"a", "", "b"}},
        {"0xFF ends a line",
         "a\xff"
         "b",
         {"a", "b"}},
        {"empty file", "", {""}},
        {"an overlong line is cut after 2046 bytes",
         std::string(2050, 'x'),
         {std::string(2046, 'x'), "xxxx"}},
    };
    for (const Case& c : cases) {
        FILE* f = tmpfile();
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::rewind(f);
        std::vector<std::string> lines;
        char buffer[kUpdateBufferSize];
        while (ReadTextLine(f, buffer) != 0 && lines.size() < 10) lines.emplace_back(buffer);
        std::fclose(f);
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

// The two-space split is tried first, at its first occurrence; failing that, a space followed by *
// splits. A single space alone fails.
TEST(UpdateHelpers, ChecksumLinesSplitAtTwoSpacesFirst) {
    struct Case {
        const char* line;
        bool ok;
        const char* digest;
        const char* path;
    };
    const Case cases[] = {
        {"abc  dir/file", true, "abc", "dir/file"},
        {"abc *dir/file", true, "abc", "dir/file"},
        {"abc dir/file", false, "", ""},
        {"abc *a  b", true, "abc *a", "b"},
        {"abc  a *b", true, "abc", "a *b"},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string digest;
        std::string path;
        EXPECT_EQ(SplitChecksumLine(c.line, &digest, &path), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(digest, c.digest) << c.line;
            EXPECT_EQ(path, c.path) << c.line;
        }
    }
}

TEST(UpdateHelpers, ScriptLineKindsByTheirFirstTwoCharacters) {
    using K = UpdateScriptLineKind;
    // Matching uses the first two characters and is case-sensitive, so C:ls and a commented line
    // are other and a lone c is too short. cf with any third character is a verified copy; among u
    // lines only uk, ur and ub write images.
    const std::pair<const char*, K> cases[] = {
        {"c:ls", K::kShellCommand}, {"f:a:::b", K::kFileCopy}, {"p:5", K::kProgress},
        {"cf:a", K::kVerifiedCopy}, {"cfx", K::kVerifiedCopy}, {"uk:a", K::kImageWrite},
        {"ur:a", K::kImageWrite},   {"ub:a", K::kImageWrite},  {"uz:a", K::kOther},
        {"C:ls", K::kOther},        {"# c:ls", K::kOther},     {"", K::kOther},
        {"c", K::kOther},
    };
    for (const auto& [line, kind] : cases) EXPECT_EQ(ClassifyScriptLine(line), kind) << line;
}

TEST(UpdateHelpers, ComputeFileMd5ReadsWholeFilesInPieces) {
    testsupport::TempDir dir;
    struct Case {
        std::string content;
        std::string md5;
    };
    const std::string big(1024 * 1024 + 1, 'z');  // one byte past a 1 MiB piece
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {big, Md5(big)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + "/f";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(c.content.data(), 1, c.content.size(), f);
        std::fclose(f);
        // out starts as x to show that the lowercase hex digest is appended rather than replacing
        // its content.
        std::wstring out = L"x";
        EXPECT_NE(ComputeFileMd5(platform::NarrowToWide(path), &out), 0);
        EXPECT_EQ(out, L"x" + platform::NarrowToWide(c.md5));
    }
    std::wstring out = L"x";
    EXPECT_EQ(ComputeFileMd5(dir.wpath() + L"/missing", &out), 0);
    EXPECT_EQ(ComputeFileMd5(dir.wpath(), &out), 0);  // a directory cannot be hashed
    // Failures return 0 and leave out untouched.
    EXPECT_EQ(out, L"x");
}

}  // namespace
