// The work directory with runs at once: an update held part-way in this process while real
// pondrel runs of other commands come and go, and work directories that are not the user's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "sim/device_core.h"
#include "src/update/usb_mic_fw_update_api.h"
#include "tests/support/captured_output.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/core_upload.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// An update run in this process over a device core of its own. After its first file went to
// the device, it calls duringUpdate and goes on only when that returns: the update is held there.
class HeldApi final : public UsbMicFwUpdateApiCommon {
  public:
    explicit HeldApi(sim::DeviceCore* core) : UsbMicFwUpdateApiCommon(600000, 1), mCore(core) {
        mTransport.sendCommand = [this](const char* text, int, int) {
            return mCore->RunCommand(text).reply == sim::Reply::kDone;
        };
        mTransport.sendFile = [this](const wchar_t* local, const char* remote) {
            const bool sent = testsupport::UploadToCore(*mCore, local, remote);
            if (sent && duringUpdate) std::exchange(duringUpdate, nullptr)();
            return sent;
        };
    }
    bool OpenDevice() override { return true; }
    bool ReadDeviceVersion() override {
        mDeviceInfo.ParseText(mCore->VersionRecord().c_str());
        return mDeviceInfo.IsValid();
    }
    bool IsDeviceMatched() override { return CompareMatched(); }
    bool IsPackageNewer() override { return CompareNewer(); }
    int Update() override { return RunUpdate(mTransport); }
    int GetDeviceCount() override { return 1; }
    bool IsDeviceOccupied() override { return false; }
    int AddDeviceId(int, int) override { return 1; }

    std::function<void()> duringUpdate;

  private:
    sim::DeviceCore* mCore;
    UpdateTransport mTransport;
};

// A newer package whose files say which package they came from.
std::string WriteMarkedPackage(const std::string& path, const std::string& mark) {
    Package p;
    p.files["fs/etc/os-release"] = NewerVersion();
    p.files["app/one"] = mark + " one";
    p.files["app/two"] = mark + " two";
    const std::string script =
        "f:app/one:::/opt/one\nf:app/two:::/opt/two\nf:fs/etc/os-release:::/etc/os-release\n";
    p.files["vorn/mic_array/updater/script"] = script;
    p.files["vorn/mic_array/updater/script_spi"] = script;
    p.WriteTo(path);
    return path;
}

// TMPDIR of this process for the test's length: the same folder the pondrel runs use.
class ScopedTmpdir {
  public:
    explicit ScopedTmpdir(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) mOld = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (mOld) {
            setenv("TMPDIR", mOld->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

  private:
    std::optional<std::string> mOld;
};

// Updates a device core of its own from the marked package with TMPDIR set to tmpdir, holding
// the update after its first file while during runs; the update must then end whole.
void RunHeldUpdate(const std::string& tmpdir, const std::string& package, const std::string& mark,
                   const std::function<void()>& during) {
    ScopedTmpdir tmp(tmpdir);
    sim::DeviceCore core;
    core.SetVersionRecord(DeviceVersion());
    HeldApi api(&core);
    CapturedOutput progress;
    api.SetProgressOutput(progress.file());
    ASSERT_EQ(api.LoadPackage(fs::path(package).wstring().c_str()), 0);
    ASSERT_TRUE(api.ReadDeviceVersion());
    ASSERT_TRUE(api.IsDeviceMatched());
    ASSERT_TRUE(api.IsPackageNewer());
    bool ran = false;
    api.duringUpdate = [&] {
        ran = true;
        during();
    };
    EXPECT_EQ(api.Update(), 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(core.FileContent("/opt/one"), mark + " one");
    EXPECT_EQ(core.FileContent("/opt/two"), mark + " two");
    EXPECT_EQ(core.FileContent("/etc/os-release"), NewerVersion());
}

class CliRunsAtOnce : public CliFixture {};

// While one update is held between two files, another run of the same user starts and ends:
// it neither empties nor fills the held update's directory, and it removes what a killed run
// left. Both end with their own package.
TEST_F(CliRunsAtOnce, AnotherRunDuringAnUpdateLeavesItWhole) {
    struct During {
        const char* what;
        std::vector<std::string> args;  // {PKG} stands for the other package
        std::string out;                // what the run prints last
        std::function<void()> check;
    };
    const std::string workDir = Dir() + "/tmp/" + UserDirName() + "/mic_updater";
    const During cases[] = {
        {"an update of another device over the serial line",
         {"-UART=SIM", "-u", "{PKG}", "-w", "unused"},
         "Update done.\n",
         [] {
             EXPECT_EQ(DeviceFile("serial1", "/opt/one"), "B one");
             EXPECT_EQ(DeviceFile("serial1", "/opt/two"), "B two");
         }},
        {"an update of another device over USB HID",
         {"-u", "{PKG}", "-w", "unused"},
         "Update done.\n",
         [] {
             EXPECT_EQ(DeviceFile("hid", "/opt/one"), "B one");
             EXPECT_EQ(DeviceFile("hid", "/opt/two"), "B two");
         }},
        {"-GetUpdInfo over USB HID", {"-GetUpdInfo", "{PKG}", "-w", "unused", "VERSION="}, "1.1.0\n", [] {}},
    };
    for (const During& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Sim().Command("reset"), "ok");
        SetVersion("all", DeviceVersion());
        const std::string pkgA = WriteMarkedPackage(Dir() + "/a.zip", "A");
        const std::string pkgB = WriteMarkedPackage(Dir() + "/b.zip", "B");
        std::vector<std::string> args = c.args;
        for (std::string& a : args) a = a == "{PKG}" ? pkgB : a;

        RunHeldUpdate(Dir() + "/tmp", pkgA, "A", [&] {
            // What a run killed part-way left behind.
            fs::create_directories(workDir + "/killed-run/fs/etc");
            std::ofstream(workDir + "/killed-run/fs/etc/os-release") << NewerVersion();
            const RunResult r = Pondrel(args);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
            c.check();
            EXPECT_FALSE(fs::exists(workDir + "/killed-run"));
        });
        EXPECT_TRUE(fs::is_empty(workDir)) << "a run directory was left";
    }
}

// Two users whose TMPDIR is one shared folder (open to all and sticky, as /tmp is): what one
// user's runs make or leave there never stops the other's, in turn, while one of them is held
// part-way through an update, or after one of them was killed. What stays is one empty private
// work directory a user.
TEST_F(CliRunsAtOnce, TwoUsersSharingOneTmpdirBothWork) {
    if (geteuid() != 0) GTEST_SKIP() << "running pondrel as a second user needs root";
    constexpr uid_t kOther = 65534;
    // What both users reach: the shared TMPDIR, a copy of pondrel and the package.
    TempDir top;
    fs::permissions(top.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string shared = top.path() + "/shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string program = top.path() + "/pondrel";
    fs::copy_file(PONDREL_BIN, program);
    const std::string pkg = WriteMarkedPackage(top.path() + "/p.zip", "P");
    fs::permissions(pkg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::map<std::string, std::string> env = {{"TMPDIR", shared}};
    const std::vector<std::string> getInfo = {"-GetUpdInfo", pkg, "-w", "unused", "VERSION="};
    const auto asMe = [&] { return testsupport::Run(program, getInfo, env); };
    const auto asOther = [&] {
        std::vector<std::string> args = {"--reuid=" + std::to_string(kOther),
                                         "--regid=" + std::to_string(kOther), "--clear-groups", program};
        args.insert(args.end(), getInfo.begin(), getInfo.end());
        return testsupport::Run("/usr/bin/setpriv", args, env);
    };
    const auto expectRead = [](const RunResult& r, const char* who) {
        EXPECT_EQ(r.exitCode, 0) << who << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "1.1.0\n") << who;
    };

    // In turn, each user first once.
    expectRead(asMe(), "this user first");
    expectRead(asOther(), "the other user after");
    expectRead(asOther(), "the other user first");
    expectRead(asMe(), "this user after");

    // This user's update held part-way while the other user runs.
    RunHeldUpdate(shared, pkg, "P",
                  [&] { expectRead(asOther(), "the other user during this user's update"); });

    // What a killed run of the other user left is theirs: this user's runs neither stop at it
    // nor touch it, and the other user's next run removes it.
    const std::string otherWork = shared + "/pondrel-" + std::to_string(kOther) + "/mic_updater";
    const std::string killed = otherWork + "/run-killed0";
    fs::create_directory(killed);
    fs::permissions(killed, fs::perms::owner_all);
    std::ofstream(killed + "/left") << "left";
    ASSERT_EQ(chown(killed.c_str(), kOther, kOther), 0);
    expectRead(asMe(), "this user beside the other's leftover");
    EXPECT_EQ(ReadFile(killed + "/left"), "left");
    expectRead(asOther(), "the other user after their killed run");
    EXPECT_FALSE(fs::exists(killed));

    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(shared)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pondrel-0", "pondrel-" + std::to_string(kOther)}));
    for (const uid_t uid : {uid_t{0}, kOther}) {
        for (const std::string& dir : {shared + "/pondrel-" + std::to_string(uid),
                                       shared + "/pondrel-" + std::to_string(uid) + "/mic_updater"}) {
            SCOPED_TRACE(dir);
            struct stat st {};
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        EXPECT_TRUE(fs::is_empty(shared + "/pondrel-" + std::to_string(uid) + "/mic_updater"));
    }
}

// The user's directory below TMPDIR, or the work directory in it, that is not the user's private
// one (another's, open to others, a link) is neither used nor changed: the run fails with 254
// and names the path, the reason and the way out on standard error.
TEST_F(CliRunsAtOnce, WorkDirectoryThatIsNotPrivateIsRefused) {
    struct Planted {
        const char* what;
        std::function<bool(const std::string& workDir, const std::string& inside)> make;
        std::string reason;
    };
    const Planted cases[] = {
        {"another user's",
         [](const std::string& w, const std::string&) {
             fs::create_directory(w);
             fs::permissions(w, fs::perms::owner_all);
             return chown(w.c_str(), 65534, 65534) == 0;
         },
         "belongs to another user"},
        {"the user's own, open to everyone",
         [](const std::string& w, const std::string&) {
             fs::create_directory(w);
             fs::permissions(w, fs::perms::all);
             return true;
         },
         "is open to other users (mode 0777)"},
        {"the user's own, writable by its group",
         [](const std::string& w, const std::string&) {
             fs::create_directory(w);
             fs::permissions(w, fs::perms::owner_all | fs::perms::group_all);
             return true;
         },
         "is open to other users (mode 0770)"},
        {"a link to a private directory",
         [](const std::string& w, const std::string& inside) {
             fs::create_directory(inside);
             fs::permissions(inside, fs::perms::owner_all);
             fs::create_directory_symlink(inside, w);
             return true;
         },
         "is a symbolic link"},
    };
    struct Level {
        const char* what;   // as standard error names it
        std::string below;  // the planted name, below TMPDIR
    };
    const Level levels[] = {{"temporary directory", UserDirName()},
                            {"work directory", UserDirName() + "/mic_updater"}};
    const std::string pkg = WriteMarkedPackage(Dir() + "/p.zip", "P");
    int n = 0;
    for (const Level& level : levels) {
        for (const Planted& c : cases) {
            SCOPED_TRACE(std::string(level.what) + ": " + c.what);
            const std::string tmp = Dir() + "/planted" + std::to_string(n++);
            const std::string planted = tmp + "/" + level.below;
            const std::string target = tmp + "/target";
            fs::create_directories(fs::path(planted).parent_path());
            fs::permissions(fs::path(planted).parent_path(), fs::perms::owner_all);
            if (!c.make(planted, target)) {
                ADD_FAILURE() << "cannot give the directory to another user";
                continue;
            }
            const std::string theirs = (fs::is_symlink(planted) ? target : planted) + "/their-file";
            std::ofstream(theirs) << "theirs";
            struct stat before {};
            ASSERT_EQ(lstat(planted.c_str(), &before), 0);

            const std::map<std::string, std::string> env = {{"PONDREL_HID_SIM", Sim().HidSocket()},
                                                            {"TMPDIR", tmp}};
            const std::vector<std::vector<std::string>> commands = {
                {"-GetUpdInfo", pkg, "-w", "unused", "VERSION="}, {"-u", pkg, "-w", "unused"}};
            for (const std::vector<std::string>& args : commands) {
                const RunResult r = testsupport::Run(PONDREL_BIN, args, env);
                EXPECT_EQ(r.exitCode, 254) << Show(args) << r.out;
                EXPECT_EQ(r.out, "Load ota package failed!\n") << Show(args);
                const std::string said =
                    "The " + std::string(level.what) + " " + planted + " " + c.reason + ".\n" +
                    "Set TMPDIR to a directory of your own; pondrel then works in TMPDIR/" + UserDirName() +
                    "/mic_updater.\n";
                EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
            }
            EXPECT_EQ(ReadFile(theirs), "theirs");
            struct stat after {};
            ASSERT_EQ(lstat(planted.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            const std::string kept = fs::is_symlink(planted) ? target : planted;
            EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1) << "added to";
        }
    }
}

}  // namespace
}  // namespace testsupport
