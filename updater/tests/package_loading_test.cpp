/*
 * Tests package loading and the work-directory and removal code under it, by building zip archives
 * in a temporary environment and having a device-free API subclass load them. Each load is checked
 * for its result code, for what it left behind, and on success for the fields read from the
 * version record. Other tests drive directory removal against links, including a directory swapped
 * for a link mid-walk, and check where the work directory lies. They also check that a planted
 * link or file is refused untouched, and that a killed run's directory is swept while a live run's
 * stays.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/directory.h"
#include "platform/fs.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "src/update/usb_mic_fw_update_api.h"
#include "src/update/work_directory.h"
#include "tests/support/package_builder.h"

namespace {

namespace fs = std::filesystem;

// The shared bodies alone; the device side is not needed to load a package.
class PackageApi final : public UsbMicFwUpdateApiCommon {
  public:
    PackageApi() : UsbMicFwUpdateApiCommon(600000, 1) {}
    // Device-facing overrides report failure or zero; only the match and novelty checks reach the
    // shared comparisons, against the record SetDevice gives.
    bool OpenDevice() override { return false; }
    bool ReadDeviceVersion() override { return false; }
    bool IsDeviceMatched() override { return CompareMatched(); }
    bool IsPackageNewer() override { return CompareNewer(); }
    int Update() override { return kResultOk; }
    int GetDeviceCount() override { return 0; }
    bool IsDeviceOccupied() override { return false; }
    int AddDeviceId(int, int) override { return 0; }
    // Sets the device record directly from os-release text, so the comparisons run without opening
    // a device.
    void SetDevice(const std::string& text) { mDeviceInfo.ParseText(text.c_str()); }
};

// The record most cases pack; a successful load must yield NAME mic, OTA_KEY key and a FULL_VER
// built from the name, SDK type, date, time and version given here.
const std::string kRelease =
    testsupport::OsRelease("1.0.1", "2024-02-01", "10:00:00", 2, 1, 3, "SDK_TYPE=linux\n");

// One archive layout: what labels the case in failure output, build adds the members to an empty
// writer, and result is the code LoadPackage must return.
struct LoadCase {
    const char* what;
    std::function<void(testsupport::ZipWriter&)> build;
    int result;
};

// Gives the member the package password from the platform settings, or an empty one when none is
// set.
testsupport::ZipMember Encrypted(testsupport::ZipMember m) {
    m.password = platform::GetOtaPassword().value_or("");
    return m;
}

TEST(LoadPackage, ExtractsOnlyTheVersionRecord) {
    const LoadCase cases[] = {
        {"encrypted record with its directories",
         [](testsupport::ZipWriter& w) {
             // Directory entries come first, as an archiver packing the whole tree would add them.
             w.Add(testsupport::UnixDir("fs/"));
             w.Add(testsupport::UnixDir("fs/etc/"));
             w.Add(Encrypted(testsupport::UnixFile("fs/etc/os-release", kRelease)));
         },
         kResultOk},
        {"record without directory entries",
         [](testsupport::ZipWriter& w) { w.Add(testsupport::UnixFile("fs/etc/os-release", kRelease)); },
         kResultOk},
        {"record stored by a DOS host",
         [](testsupport::ZipWriter& w) { w.Add(testsupport::DosFile("fs/etc/os-release", kRelease, 0x20)); },
         kResultOk},
        {"a read-only record is not extracted",
         [](testsupport::ZipWriter& w) {
             // 0100444 is a regular file readable only; such a record counts as absent, so the
             // result is kResultNoPackageVersion rather than an extraction failure.
             w.Add(testsupport::UnixFile("fs/etc/os-release", kRelease, 0100444));
         },
         kResultNoPackageVersion},
        {"a hidden record is not extracted",
         [](testsupport::ZipWriter& w) { w.Add(testsupport::DosFile("fs/etc/os-release", kRelease, 0x22)); },
         kResultNoPackageVersion},
        {"no record",
         [](testsupport::ZipWriter& w) { w.Add(testsupport::UnixFile("fs/etc/hostname", "mic")); },
         kResultNoPackageVersion},
        {"record under another name case",
         [](testsupport::ZipWriter& w) { w.Add(testsupport::UnixFile("FS/etc/os-release", kRelease)); },
         kResultNoPackageVersion},
        {"record under another password",
         [](testsupport::ZipWriter& w) {
             testsupport::ZipMember m = testsupport::UnixFile("fs/etc/os-release", kRelease);
             // Any password other than the package one makes decryption fail, which reports
             // kResultExtractFailed.
             m.password = "ffffffffffffffffffffffffffffffff";
             w.Add(m);
         },
         kResultExtractFailed},
        {"damaged record",
         [](testsupport::ZipWriter& w) {
             testsupport::ZipMember m = testsupport::UnixFile("fs/etc/os-release", kRelease);
             // A CRC that does not match the stored contents, so the extraction's check fails.
             m.crc = 0x12345678;
             w.Add(m);
         },
         kResultExtractFailed},
        {"a damaged member that is not the record is never read",
         [](testsupport::ZipWriter& w) {
             // The damaged member comes first; an OK result shows only the record is extracted and
             // no other member's data is checked.
             testsupport::ZipMember bad = testsupport::UnixFile("vorn/big", "x");
             bad.crc = 0x12345678;
             w.Add(bad);
             w.Add(testsupport::UnixFile("fs/etc/os-release", kRelease));
         },
         kResultOk},
    };
    // Each case gets its own environment and a fresh API, so nothing from an earlier load carries
    // over.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScopedTempEnv env;
        testsupport::ZipWriter writer;
        c.build(writer);
        const std::string path = env.dir().path() + "/ota.zip";
        ASSERT_TRUE(writer.WriteTo(path));
        PackageApi api;
        EXPECT_EQ(api.LoadPackage(platform::NarrowToWide(path).c_str()), c.result);
        // Success or failure, the load must leave nothing it unpacked in the environment.
        EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});
        if (c.result == kResultOk) {
            // Asserted first so the string comparisons never see null. Lookups match up to the
            // '=': text after it is ignored (OTA_KEY=whatever finds key) and case matters
            // (ota_key= finds nothing).
            ASSERT_NE(api.GetPackageInfo("NAME="), nullptr);
            EXPECT_STREQ(api.GetPackageInfo("NAME="), L"mic");
            EXPECT_STREQ(api.GetPackageInfo("OTA_KEY=whatever"), L"key");
            EXPECT_EQ(api.GetPackageInfo("ota_key="), nullptr);
            EXPECT_STREQ(api.GetPackageInfo("FULL_VER="), L"mic_linux_2024-02-01_10:00:00_1.0.1");
        }
    }
}

// Entries that all name the version record's header would each extract it again; such a
// package does not open.
TEST(LoadPackage, EntriesSharingOneMemberAreRefused) {
    testsupport::ScopedTempEnv env;
    testsupport::ZipWriter writer;
    writer.Add(Encrypted(testsupport::UnixFile("fs/etc/os-release", kRelease)));
    for (int i = 0; i < 50; ++i)
        writer.Add(Encrypted(testsupport::UnixFile("payload/" + std::to_string(i), "x")));
    testsupport::ZipLayout layout;
    std::string bytes = writer.Build(&layout);
    // Points every central entry but the first at the record's local header, so all 51 entries
    // name one member.
    for (size_t i = 1; i < layout.central.size(); ++i) {
        testsupport::PutU32(bytes, layout.central[i] + testsupport::kCentralLocalOffset,
                            static_cast<uint32_t>(layout.local[0]));
    }
    const std::string path = env.dir().path() + "/ota.zip";
    ASSERT_TRUE(testsupport::WriteBytes(path, bytes));
    PackageApi api;
    EXPECT_EQ(api.LoadPackage(platform::NarrowToWide(path).c_str()), kResultBadPackage);
    EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});
    // The same members written normally load, so the refusal comes from the shared offsets alone.
    ASSERT_TRUE(writer.WriteTo(path));
    EXPECT_EQ(api.LoadPackage(platform::NarrowToWide(path).c_str()), kResultOk);
}

TEST(LoadPackage, UnopenablePackagesAndWorkDirectory) {
    testsupport::ScopedTempEnv env;
    PackageApi api;
    // A null path, a missing file and a file that is no archive all give kResultBadPackage.
    EXPECT_EQ(api.LoadPackage(nullptr), kResultBadPackage);
    EXPECT_EQ(api.LoadPackage(L"/nonexistent/ota.zip"), kResultBadPackage);
    const std::string notZip = env.dir().path() + "/not.zip";
    std::ofstream(notZip) << "this is not an archive";
    EXPECT_EQ(api.LoadPackage(platform::NarrowToWide(notZip).c_str()), kResultBadPackage);
    EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});

    // What an earlier run left in the work directory goes.
    env.MakeUserDir();
    // A work directory holding an extracted record, as a crashed run leaves it; even a load whose
    // package fails to open must clear it.
    fs::create_directory(env.WorkDir());
    // Owner-only permissions, as the user's private directory has.
    fs::permissions(env.WorkDir(), fs::perms::owner_all);
    fs::create_directories(env.WorkDir() + "/fs/etc");
    std::ofstream(env.WorkDir() + "/fs/etc/os-release") << kRelease;
    EXPECT_EQ(api.LoadPackage(L"/nonexistent/ota.zip"), kResultBadPackage);
    EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});

    // The work directory cannot be made below a missing parent; kResultNoWorkDirectory rather than
    // kResultBadPackage shows it is set up before the package is opened.
    setenv("TMPDIR", (env.dir().path() + "/missing/parent").c_str(), 1);
    EXPECT_EQ(api.LoadPackage(L"/nonexistent/ota.zip"), kResultNoWorkDirectory);
}

TEST(LoadPackage, MatchAndNoveltyFollowForce) {
    testsupport::ScopedTempEnv env;
    testsupport::Package package;
    package.files["fs/etc/os-release"] = kRelease;
    const std::wstring path = package.WriteTo(env.dir().path() + "/ota.zip");
    PackageApi api;
    ASSERT_EQ(api.LoadPackage(path.c_str()), 0);
    // Same build as the package: matched, not newer; forced, both become the compatibility test.
    api.SetDevice(kRelease);
    EXPECT_TRUE(api.IsDeviceMatched());
    EXPECT_FALSE(api.IsPackageNewer());
    api.SetForce(1);
    EXPECT_TRUE(api.IsDeviceMatched());
    EXPECT_TRUE(api.IsPackageNewer());
    // Another product: forced, it still passes if both records are valid and the SDK fits.
    api.SetDevice("NAME=other\n" + kRelease.substr(kRelease.find('\n') + 1) + "NAME=other\n");
    EXPECT_TRUE(api.IsDeviceMatched());
    api.SetForce(0);
    // Unforced, another product neither matches nor counts as newer.
    EXPECT_FALSE(api.IsDeviceMatched());
    EXPECT_FALSE(api.IsPackageNewer());
}

TEST(DirectoryRemoval, RemovesTheTreeButNeverFollowsLinks) {
    testsupport::TempDir root;
    const std::string tree = root.path() + "/tree";
    const std::string outside = root.path() + "/outside";
    fs::create_directories(tree + "/a/b/c");
    fs::create_directories(outside + "/keep");
    std::ofstream(tree + "/f") << "x";
    std::ofstream(tree + "/a/b/c/g") << "y";
    std::ofstream(outside + "/keep/file") << "precious";
    // Links to a directory outside, to a file outside and to nothing; removal must delete each as
    // a link.
    fs::create_directory_symlink(outside, tree + "/a/dirlink");
    fs::create_symlink(outside + "/keep/file", tree + "/filelink");
    fs::create_symlink(root.path() + "/nowhere", tree + "/dangling");
    std::string reason;
    // The directory handle all removals below go through; reason carries the failure text for the
    // assertion.
    platform::Directory dir = platform::Directory::OpenPrivate(root.path(), &reason);
    ASSERT_TRUE(dir.IsOpen()) << reason;

    EXPECT_TRUE(dir.RemoveChild("tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testsupport::ReadNative(outside + "/keep/file"), "precious");

    // A link in the place of the directory itself goes; its target stays.
    fs::create_directory_symlink(outside, tree);
    EXPECT_TRUE(dir.RemoveChild("tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testsupport::ReadNative(outside + "/keep/file"), "precious");

    // Emptying keeps the directory itself.
    platform::Directory keep = dir.OpenChild("outside");
    ASSERT_TRUE(keep.IsOpen());
    // Clears what is inside outside while the directory itself stays.
    EXPECT_TRUE(keep.RemoveContents());
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_TRUE(fs::is_empty(outside));
}

// Another user's move while the tree is deleted: a directory of the path, already entered, is
// swapped for a link to a directory outside. What lies behind the link stays untouched, at
// whatever depth the swap happens.
TEST(DirectoryRemoval, DirectorySwappedForALinkDuringTheWalkIsNotFollowed) {
    // Each is the relative path at whose callback the swap is made: a file inside b, b itself, the
    // file after it, and a.
    const char* swapWhen[] = {"a/b/x", "a/b", "a/b/y", "a"};
    for (const char* step : swapWhen) {
        SCOPED_TRACE(step);
        testsupport::TempDir root;
        const std::string tree = root.path() + "/tree";
        const std::string outside = root.path() + "/outside";
        fs::create_directories(tree + "/a/b");
        std::ofstream(tree + "/a/b/x") << "unpacked";
        std::ofstream(tree + "/a/b/y") << "unpacked";
        // The victim: the same names as the tree, below the link's target.
        fs::create_directories(outside + "/b");
        std::ofstream(outside + "/b/x") << "precious";
        std::ofstream(outside + "/b/y") << "precious";
        std::string reason;
        platform::Directory dir = platform::Directory::OpenPrivate(root.path(), &reason);
        ASSERT_TRUE(dir.IsOpen()) << reason;

        bool swapped = false;
        // The callback receives paths relative to root, such as tree/a/b/x; it swaps only once, at
        // the chosen step.
        dir.RemoveChild("tree", [&](const std::string& relative) {
            if (swapped || relative != std::string("tree/") + step) return;
            swapped = true;
            // Moves the real a aside and plants a link to outside, whose b/x and b/y share names
            // with the tree's.
            fs::rename(tree + "/a", root.path() + "/moved");
            fs::create_directory_symlink(outside, tree + "/a");
        });
        ASSERT_TRUE(swapped);
        EXPECT_EQ(testsupport::ReadNative(outside + "/b/x"), "precious");
        EXPECT_EQ(testsupport::ReadNative(outside + "/b/y"), "precious");
        // The tree is gone afterwards, the planted link included.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
}

TEST(WorkDirectory, LiesInTheUsersTemporaryDirectory) {
    testsupport::ScopedTempEnv env;
    // TMPDIR, a per-user folder named by the effective user id, then mic_updater; the trailing
    // backslash counts as a separator.
    EXPECT_EQ(WorkDirectory::BasePath(),
              env.dir().wpath() + L"/pondrel-" + std::to_wstring(geteuid()) + L"/mic_updater\\");
    // A TMPDIR of 2100 characters gives no base path at all.
    setenv("TMPDIR", (std::string(2100, 'x')).c_str(), 1);
    EXPECT_EQ(WorkDirectory::BasePath(), L"");
}

// A work directory that is not the user's private one is neither used nor changed: the access
// fails as one without a work directory.
TEST(WorkDirectory, PlantedLinkOrFileIsRefusedAndLeftAlone) {
    testsupport::ScopedTempEnv env;
    testsupport::Package package;
    package.files["fs/etc/os-release"] = kRelease;
    const std::wstring path = package.WriteTo(env.dir().path() + "/ota.zip");
    testsupport::TempDir elsewhere;
    std::ofstream(elsewhere.path() + "/file") << "precious";

    env.MakeUserDir();
    // The work directory's place is taken by a link to another directory.
    fs::create_directory_symlink(elsewhere.path(), env.WorkDir());
    PackageApi api;
    EXPECT_EQ(api.LoadPackage(path.c_str()), kResultNoWorkDirectory);
    // The link stays, its target keeps its file, and nothing was extracted through it.
    EXPECT_TRUE(fs::is_symlink(env.WorkDir()));
    EXPECT_EQ(testsupport::ReadNative(elsewhere.path() + "/file"), "precious");
    EXPECT_FALSE(fs::exists(elsewhere.path() + "/fs"));

    fs::remove(env.WorkDir());
    // A regular file in the work directory's place is refused the same way and keeps its contents.
    std::ofstream(env.WorkDir()) << "someone else's";
    EXPECT_EQ(api.LoadPackage(path.c_str()), kResultNoWorkDirectory);
    EXPECT_EQ(testsupport::ReadNative(env.WorkDir()), "someone else's");
}

// A run killed part-way leaves its run directory; the next access removes it, but never the
// directory of a run that still lives.
TEST(WorkDirectory, KilledRunsLeftoverGoesLiveRunsStays) {
    testsupport::ScopedTempEnv env;
    // A run directory of this process, which stays alive through the test.
    WorkDirectory live;
    ASSERT_TRUE(live.Create());
    const std::string livePath = platform::NativePath(live.Path());
    std::ofstream(livePath + "unpacked") << "in use";

    // The child makes its own run directory and kills itself, so no destructor removes it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WorkDirectory dying;
        if (dying.Create()) std::ofstream(platform::NativePath(dying.Path()) + "unpacked") << "left";
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> before = env.Leftovers();
    // Both run directories, each with its file, before any sweep.
    ASSERT_EQ(before.size(), 4u) << "two run directories with a file each";

    {
        // Creating another run sweeps the killed run's directory; this one goes again when it
        // leaves scope.
        WorkDirectory next;
        ASSERT_TRUE(next.Create());
        EXPECT_EQ(testsupport::ReadNative(livePath + "unpacked"), "in use");
    }
    const std::vector<std::string> after = env.Leftovers();
    // Only the live run's directory and its file remain.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(testsupport::ReadNative(env.WorkDir() + "/" + after[1]), "in use");
}

}  // namespace
