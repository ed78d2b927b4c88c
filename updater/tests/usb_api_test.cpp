// The update API over USB HID: configuration file, opening, version reads, the closing
// reset and a whole update against the simulated microphone array.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/fs.h"
#include "platform/text.h"
#include "sim/device_core.h"
#include "src/hid/hid_requests.h"
#include "src/hid/hid_transport.h"
#include "src/update/dev_cfg_file.h"
#include "src/update/usb_mic_fw_update_api_imp.h"
#include "tests/support/hid_world.h"
#include "tests/support/package_builder.h"

namespace {

using testsupport::HidWorld;

std::vector<std::tuple<int, int, int>> Table() {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& id : DeviceIdTable) out.emplace_back(id.VID, id.PID, id.PVN);
    return out;
}

struct CfgCase {
    const char* name;
    std::string content;
    std::vector<std::tuple<int, int, int>> expected;
};

void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }

class DevCfgTest : public ::testing::TestWithParam<CfgCase> {};

TEST_P(DevCfgTest, AddsTheListedIdentities) {
    // The world and the temporary directory are declared outside the inner scope, so both outlive
    // the api, which is destroyed at that scope's closing brace.
    HidWorld world;
    testsupport::TempDir dir;
    // The file is written in binary mode so that the \r\n and \xff cases reach the parser byte for
    // byte.
    std::ofstream(dir.path() + "/UsbDevCfg.ini", std::ios::binary) << GetParam().content;
    {
        UsbMicFwUpdateApiImp api(dir.wpath() + L"/");
        // The table is compared while the api still exists, inside the inner scope.
        EXPECT_EQ(Table(), GetParam().expected);
    }
}

// Values are read as hex and each index needs both VID and PID. For example, OutOfRangeAndEmpty:
// VID0=10000 is past 16 bits, so pair 0 is dropped, while an empty VID1 counts as 0, giving
// (0,2,0). In NegativeWrapsWithin32Bits, -FFFFFFFF is 2^32-0xFFFFFFFF=1 and -0xFFFF0001 is 0xFFFF,
// while both longer magnitudes drop their pairs. HexFormsAndCrLf stops at the first non-hex
// character, so "ffzz" gives 0xff. Entries are added in ascending index, not file order, and a
// later line for the same key replaces an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Rules, DevCfgTest,
    ::testing::Values(
        CfgCase{"Pair", "VID0=1234\nPID0=5678\n", {{0x1234, 0x5678, 0}}},
        CfgCase{"PartnerMissing", "VID0=1234\nPID1=5678\n", {}},
        CfgCase{"BlanksBelongToTheKey", "VID0 = 1234\nPID0 = 5678\n", {}},
        CfgCase{"OutOfRangeAndEmpty", "VID0=10000\nPID0=1\nVID1=\nPID1=2\n", {{0, 2, 0}}},
        CfgCase{"NegativeAndOverflow",
                "VID2=-1\nPID2=1\nVID3=ffffffffff\nPID3=1\nVID4=-0\nPID4=4\n",
                {{0, 4, 0}}},
        // Negation is modulo 2^32; only a magnitude past 32 bits saturates.
        CfgCase{"NegativeWrapsWithin32Bits",
                "VID0=-FFFFFFFF\nPID0=-0xFFFF0001\nVID1=-FFFFFFFFFFFFFFFF\nPID1=1\nVID2=-FFFFFFFFF\nPID2=2\n",
                {{1, 0xFFFF, 0}}},
        CfgCase{"ByteFFEndsTheLine", "VID0=1\xffPID0=2\n", {{1, 2, 0}}},
        CfgCase{"IndexSixteenNeverRead", "VID16=1\nPID16=2\nVID15=3\nPID15=4\n", {{3, 4, 0}}},
        CfgCase{"LastLineWins", "VID0=1\nPID0=2\nVID0=3\n", {{3, 2, 0}}},
        CfgCase{"HexFormsAndCrLf", "VID0=0x12ab\r\nPID0=  ffzz\r\n", {{0x12ab, 0xff, 0}}},
        CfgCase{"OrderOfIndex", "VID5=5\nPID5=5\nVID1=1\nPID1=1\n", {{1, 1, 0}, {5, 5, 0}}},
        CfgCase{"HashIsNoComment", "#VID0=1\nPID0=2\n", {}},
        CfgCase{"LongLineContinues", std::string(1022, 'x') + "VID0=7\nPID0=8\n", {{7, 8, 0}}},
        CfgCase{"NoEndOfLine", "VID0=9\nPID0=a", {{9, 10, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without UsbDevCfg.ini no identity is added. DevCfgFile is then read directly: index 49 is
// accepted, while 50 and -1 are rejected.
TEST(DevCfgFileTest, MissingFileAndIndexLimits) {
    HidWorld world;
    testsupport::TempDir dir;
    {
        UsbMicFwUpdateApiImp api(dir.wpath() + L"/");
        EXPECT_TRUE(DeviceIdTable.empty());
    }
    std::ofstream(dir.path() + "/k.ini") << "K49=a\nK50=b\nK0=c\n";
    DevCfgFile cfg(dir.wpath() + L"/k.ini");
    std::wstring v = L"junk";
    EXPECT_TRUE(cfg.GetIndexedValue(L"K", &v, 49));
    EXPECT_EQ(v, L"a");
    EXPECT_FALSE(cfg.GetIndexedValue(L"K", &v, 50));
    // A failed read clears the output rather than leaving the previous value in it.
    EXPECT_EQ(v, L"");
    EXPECT_FALSE(cfg.GetIndexedValue(L"K", &v, -1));
    // File order does not matter: K0 is on the last line yet is found.
    EXPECT_TRUE(cfg.GetIndexedValue(L"K", &v, 0));
    // Wide text prints as UTF-8 from here on.
    const char* locale = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(locale, nullptr);
    // The locale is checked only after both the api and DevCfgFile have run.
    EXPECT_EQ(std::string(locale), DevCfgFile::kCtypeLocale);
}

// The directory must end in '/', so that appending a bare file name, here the test binary's name,
// yields the module path.
TEST(DevCfgFileTest, ExeDirectoryEndsInASeparator) {
    std::wstring dir = GetExeDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    EXPECT_EQ(dir + L"usb_api_test", platform::GetModuleFileName());
}

// cfgDir never holds a configuration file, so each test starts with no added identities, which
// AddDeviceIdRange relies on. Apis made in a test body are locals, so they are gone before the
// fixture's world.
class UsbApiTest : public ::testing::Test {
  protected:
    // Each call builds a new api; an earlier one is freed only when its unique_ptr leaves scope.
    std::unique_ptr<UsbMicFwUpdateApiImp> MakeApi() {
        return std::make_unique<UsbMicFwUpdateApiImp>(cfgDir.wpath() + L"/");
    }
    HidWorld world;
    testsupport::TempDir cfgDir;
};

// The identity passed to AddMicArray, whether the device is chosen through SetPort, and whether
// GetFullVersion should end in "_Recovery".
struct RecoveryCase {
    int identity;
    bool explicitPath;
    bool suffix;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << "identity " << c.identity << (c.explicitPath ? " by path" : "");
}

class UsbApiRecoveryTest : public UsbApiTest, public ::testing::WithParamInterface<RecoveryCase> {};

// Found by enumeration, identities 0 and 7 carry the suffix and 1 and 6 do not. Identity 0 opened
// by an explicit path does not carry it, so the result depends on how the device was chosen as
// well as on its identity.
TEST_P(UsbApiRecoveryTest, RecoverySuffix) {
    auto dev = world.AddMicArray(GetParam().identity);
    auto api = MakeApi();
    // The narrowed temporary string lives until the end of the full expression, so c_str stays
    // valid for the whole SetPort call.
    if (GetParam().explicitPath) api->SetPort(platform::WideToNarrow(dev->path()).c_str());
    ASSERT_TRUE(api->OpenDevice());
    std::wstring full = L"micarray_std_20240101_120000_1.0.0";
    EXPECT_EQ(std::wstring(api->GetFullVersion()), GetParam().suffix ? full + L"_Recovery" : full);
}

INSTANTIATE_TEST_SUITE_P(Identities, UsbApiRecoveryTest,
                         ::testing::Values(RecoveryCase{0, false, true}, RecoveryCase{7, false, true},
                                           RecoveryCase{1, false, false}, RecoveryCase{6, false, false},
                                           RecoveryCase{0, true, false}));

// With two matching devices, enumeration opens neither on every attempt. Both are still counted,
// and not being opened is not reported as occupancy.
TEST_F(UsbApiTest, TwoDevicesAreNotFoundAndNotOccupied) {
    world.AddMicArray(1);
    world.AddMicArray(2);
    auto api = MakeApi();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(api->OpenDevice());
    EXPECT_EQ(api->GetDeviceCount(), 2);
    EXPECT_FALSE(api->IsDeviceOccupied());
}

// A device held elsewhere makes OpenDevice fail with IsDeviceOccupied true, unlike the two-device
// case above.
TEST_F(UsbApiTest, OccupiedDevice) {
    auto dev = world.AddMicArray();
    dev->SetHeldElsewhere(true);
    auto api = MakeApi();
    EXPECT_FALSE(api->OpenDevice());
    EXPECT_TRUE(api->IsDeviceOccupied());
}

TEST_F(UsbApiTest, DeviceInStateZeroOrOneDoesNotOpen) {
    auto dev = world.AddMicArray();
    auto api = MakeApi();
    for (int state : {0, 1}) {
        SCOPED_TRACE("device state " + std::to_string(state));
        // The log is cleared each round, so the counts of 1 below refer to this state only.
        dev->ClearLog();
        sim::HidFaults f;
        f.deviceState = state;
        dev->SetFaults(f);
        EXPECT_FALSE(api->OpenDevice());
        // The opening abort poll alone: no readiness poll, no message.
        EXPECT_EQ(dev->stats().polls, 1);
        EXPECT_EQ(dev->stats().abortPolls, 1);
        EXPECT_TRUE(dev->messages().empty());
    }
    // Clearing the faults lets the same api open, so the failures left nothing behind.
    dev->SetFaults({});
    EXPECT_TRUE(api->OpenDevice());
}

TEST_F(UsbApiTest, VersionIsReadAgainAfterTheLinkWasLost) {
    auto dev = world.AddMicArray();
    auto api = MakeApi();
    ASSERT_TRUE(api->OpenDevice());
    // This baseline counts the chunk queries of the first open; the second open must add none
    // while the link holds.
    int reads = dev->stats().infoChunkQueries;
    EXPECT_GT(reads, 0);
    ASSERT_TRUE(api->OpenDevice());
    EXPECT_EQ(dev->stats().infoChunkQueries, reads) << "no re-read while the link held";

    // The device disappears and returns after one listing. Its record changes while it is gone, so
    // only a fresh read can report 2.0.0.
    dev->SetReturnAfterListings(1);
    dev->SetPresent(false);
    dev->core().SetVersionRecord(testsupport::NamedOsRelease("micarray", "2.0.0"));
    EXPECT_FALSE(api->OpenDevice());  // the poll on the lost link fails
    EXPECT_TRUE(api->OpenDevice());   // back: opened and read again
    EXPECT_GT(dev->stats().infoChunkQueries, reads);
    EXPECT_EQ(std::wstring(api->GetFullVersion()), L"micarray_std_20240101_120000_2.0.0");
}

// The link drops and comes back in the middle of another operation, which opens it again
// on its own: the next OpenDevice still reads the version of the device now there.
TEST_F(UsbApiTest, VersionIsReadAgainAfterAnotherOperationReopenedTheLink) {
    auto dev = world.AddMicArray();
    auto api = MakeApi();
    ASSERT_TRUE(api->OpenDevice());
    dev->SetReturnAfterListings(1);
    dev->SetPresent(false);
    dev->core().SetVersionRecord(testsupport::NamedOsRelease("micarray", "2.0.0"));
    // The transport is called directly, bypassing the api. The api never sees the loss itself, yet
    // its next OpenDevice must still notice that the link was reopened and read the version again.
    EXPECT_EQ(HidReadInfoChunk(0), nullptr);  // fails on the lost link, which is closed
    ASSERT_TRUE(HidPoll(false)) << "opened again";
    EXPECT_TRUE(api->OpenDevice());
    EXPECT_EQ(std::wstring(api->GetFullVersion()), L"micarray_std_20240101_120000_2.0.0");
}

// A device that stops being ready keeps its link open; when it is ready again its version is
// read again, as it may have restarted with other firmware.
TEST_F(UsbApiTest, VersionIsReadAgainAfterTheDeviceWasNotReady) {
    // State 1 makes OpenDevice fail while HidIsDeviceOpen stays true. The record changed during
    // that time must show up once the faults are cleared.
    auto dev = world.AddMicArray();
    auto api = MakeApi();
    ASSERT_TRUE(api->OpenDevice());
    sim::HidFaults f;
    f.deviceState = 1;
    dev->SetFaults(f);
    EXPECT_FALSE(api->OpenDevice());
    EXPECT_TRUE(HidIsDeviceOpen());
    dev->core().SetVersionRecord(testsupport::NamedOsRelease("micarray", "2.0.0"));
    dev->SetFaults({});
    EXPECT_TRUE(api->OpenDevice());
    EXPECT_EQ(std::wstring(api->GetFullVersion()), L"micarray_std_20240101_120000_2.0.0");
}

// IsDeviceMatched and IsPackageNewer read the device's record again before they compare.
TEST_F(UsbApiTest, ComparisonsReadTheDeviceRecordAgain) {
    // The package holds 1.0.1 and the device starts at 1.0.0, so both comparisons hold at first.
    // Changing only the device record, without reopening, must turn them false.
    testsupport::ScopedTempEnv env;
    testsupport::Package package;
    package.files["fs/etc/os-release"] = testsupport::OsRelease("1.0.1", "2024-02-01", "10:00:00", 2, 1, 1);
    package.files[testsupport::kScriptName] = "p:100\n";
    const std::wstring path = package.WriteTo(env.dir().path() + "/ota.zip");
    const std::string older = testsupport::OsRelease("1.0.0", "2024-01-01", "10:00:00", 1, 1, 1);
    std::string otherProduct = older;
    // The three characters after "NAME=" become "spk", giving another product name; this needs
    // OsRelease to emit NAME= with at least three characters.
    otherProduct.replace(otherProduct.find("NAME=") + 5, 3, "spk");
    const std::string newer = testsupport::OsRelease("1.0.2", "2024-03-01", "10:00:00", 3, 1, 1);

    // Member-function pointers run the same sequence for both comparisons.
    const struct {
        const char* what;
        bool (UsbMicFwUpdateApiImp::*compare)();
        std::string later;
    } cases[] = {
        {"matched", &UsbMicFwUpdateApiImp::IsDeviceMatched, otherProduct},
        {"newer", &UsbMicFwUpdateApiImp::IsPackageNewer, newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round builds its own world, device and api, so the record changed in one round does
        // not carry into the next.
        HidWorld again;
        auto dev = again.AddMicArray(1, older);
        auto api = MakeApi();
        ASSERT_TRUE(api->OpenDevice());
        ASSERT_EQ(api->LoadPackage(path.c_str()), 0);
        EXPECT_TRUE(((*api).*c.compare)());
        dev->core().SetVersionRecord(c.later);
        EXPECT_FALSE(((*api).*c.compare)());
    }
}

TEST_F(UsbApiTest, IdleStepIsTwoAndAHalfSeconds) { EXPECT_EQ(MakeApi()->ProgressIdleStepMs(), 2500); }

TEST_F(UsbApiTest, LongVersionTextIsCutAfterEightChunks) {
    // A key that begins past byte 3,648 is never seen.
    std::string text = testsupport::NamedOsRelease();
    // The padding line ends exactly at byte 3,648 (text.size() + 3648 - text.size() - 1 + 1).
    // OTA_KEY=late therefore starts at offset 3,648, and the key from the base record, key1,
    // stays. This needs the base record to be shorter than 3,647 bytes.
    text += std::string(3648 - text.size() - 1, '#') + "\n";
    text += "OTA_KEY=late\n";
    auto dev = world.AddMicArray(1, text);
    auto api = MakeApi();
    ASSERT_TRUE(api->OpenDevice());
    EXPECT_EQ(std::wstring(api->GetOtaKey()), L"key1");
    EXPECT_EQ(dev->stats().infoChunkQueries, 8);
}

// A record holding only NAME is rejected by OpenDevice and ReadDeviceVersion. ReadDeviceOsRelease
// returns -249 and the full version stays empty.
TEST_F(UsbApiTest, InvalidVersionRecord) {
    auto dev = world.AddMicArray(1, "NAME=only\n");
    auto api = MakeApi();
    EXPECT_FALSE(api->OpenDevice());
    EXPECT_FALSE(api->ReadDeviceVersion());
    EXPECT_EQ(api->ReadDeviceOsRelease(), -249);
    EXPECT_EQ(std::wstring(api->GetFullVersion()), L"");
}

TEST_F(UsbApiTest, PortSelectsTheDevicePath) {
    auto first = world.AddMicArray(1);
    auto second = world.AddMicArray(2, testsupport::NamedOsRelease("second"));
    auto api = MakeApi();
    api->SetPort(platform::WideToNarrow(second->path()).c_str());
    ASSERT_TRUE(api->OpenDevice());
    EXPECT_EQ(std::wstring(api->GetDeviceName()), L"second");
    // Only the chosen path is considered, so the count is 1 although two devices exist.
    EXPECT_EQ(api->GetDeviceCount(), 1);

    // The transport state is reset so the following attempts do not reuse the link opened above.
    HidResetState();
    api->SetPort(std::string(1024, 'x').c_str());
    EXPECT_FALSE(api->OpenDevice()) << "a path too long for the link is not opened cut short";
    api->SetPort(nullptr);
    EXPECT_FALSE(api->OpenDevice()) << "two devices when enumerating";
}

// Both values must lie in 0..0xFFFF: -1 and 0x10000 return 0 and add nothing. (0xFFFF, 0) returns
// 1, becomes supported at the transport and is the table's only entry.
TEST_F(UsbApiTest, AddDeviceIdRange) {
    auto api = MakeApi();
    EXPECT_EQ(api->AddDeviceId(-1, 1), 0);
    EXPECT_EQ(api->AddDeviceId(1, 0x10000), 0);
    EXPECT_EQ(api->AddDeviceId(0xFFFF, 0), 1);
    EXPECT_TRUE(HidIsSupportedDevice(0xFFFF, 0, 3));
    EXPECT_EQ(Table().size(), 1u);
}

TEST_F(UsbApiTest, DestructionSendsResetAndResendsOn108) {
    auto dev = world.AddMicArray();
    {
        auto api = MakeApi();
        ASSERT_TRUE(api->OpenDevice());
        // The log is cleared after opening, so only messages sent by the destructor remain.
        dev->ClearLog();
    }
    auto m = dev->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, kHidMessageReset);
    // The reset message carries a single zero byte.
    EXPECT_EQ(m[0].head, std::string(1, '\0'));

    sim::HidFaults f;
    f.resetNeeded = 1;
    dev->SetFaults(f);
    dev->ClearLog();
    { auto api = MakeApi(); }
    m = dev->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_FALSE(m[0].accepted);
    EXPECT_TRUE(m[1].accepted);
    EXPECT_EQ(m[1].type, kHidMessageReset);
    EXPECT_EQ(m[1].length, 1u);

    // Refused for another reason: not sent again.
    f = {};
    // A refusal with status 107 is not retried, so exactly one message is logged.
    f.refusedMessages = 1;
    f.refusedStatus = 107;
    dev->SetFaults(f);
    dev->ClearLog();
    { auto api = MakeApi(); }
    m = dev->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_FALSE(m[0].accepted);
}

// A whole update over HID, checked by what the device holds afterwards.
TEST_F(UsbApiTest, WholeUpdate) {
    testsupport::ScopedTempEnv env;
    const std::string binary = "application binary\n";
    std::string kernel(3'000'000, '\0');
    // The kernel is filled with varying bytes rather than zeros, so a dropped or misplaced chunk
    // changes what the device ends up holding.
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<char>(i * 2654435761u >> 24);
    testsupport::Package package;
    package.files["fs/etc/os-release"] = testsupport::OsRelease("1.0.1", "2024-02-01", "10:00:00", 2, 1, 1);
    package.files["fs/opt/app/bin"] = binary;
    package.files["images/kernel.img"] = kernel;
    package.files["vorn/mic_array/updater/hello.txt"] = "hello";
    package.files[testsupport::kScriptName] =
        "c:mkdir -p /opt/app\n"
        "f:vorn/mic_array/updater/hello.txt:::/tmp/hello.txt\n"
        "p:50\n"
        "cf:fs/opt/app/bin:::/opt/app/bin:::" +
        testsupport::Md5(binary) +
        ":::755\n"
        "uk:images/kernel.img:::/dev/mtdblock4\n"
        "p:100\n";
    package.files[testsupport::kSpiScriptName] = "c:echo spi\n";
    const std::wstring path = package.WriteTo(env.dir().path() + "/ota.zip");

    sim::SimHidDevice::Config cfg;
    // The built-in identity at index 2 lets the device be found with no configuration file.
    cfg.vid = kBuiltinDeviceIds[2].VID;
    cfg.pid = kBuiltinDeviceIds[2].PID;
    // The device demands authentication and strict sequencing; the stats checked below show that
    // every command passed both.
    cfg.requireAuth = true;
    cfg.strictSequence = true;
    auto dev = world.bus().AddDevice(cfg);
    sim::DeviceCore& core = dev->core();
    core.SetVersionRecord(testsupport::OsRelease("1.0.0", "2024-01-01", "10:00:00", 1, 1, 1));
    core.InstallHelperScripts();
    // /dev/mtdblock4 must exist on the device for the kernel image to have a target.
    core.AddDevicePath("/dev/mtdblock4");

    auto api = MakeApi();
    FILE* sink = std::tmpfile();
    // Progress goes to an anonymous temporary file, which is closed only after Update returns.
    api->SetProgressOutput(sink);
    ASSERT_TRUE(api->OpenDevice());
    ASSERT_EQ(api->LoadPackage(path.c_str()), 0);
    ASSERT_TRUE(api->IsDeviceMatched());
    ASSERT_TRUE(api->IsPackageNewer());
    ASSERT_EQ(api->Update(), 0);
    std::fclose(sink);

    EXPECT_EQ(core.FileContent("/tmp/hello.txt"), "hello");
    EXPECT_EQ(core.FileContent("/opt/app/bin"), binary);
    EXPECT_EQ(core.FileMode("/opt/app/bin"), "755");
    EXPECT_EQ(core.FileContent("/dev/mtdblock4"), kernel);
    EXPECT_FALSE(core.InUpdateMode());
    // One start and one stop show that the update ran once.
    EXPECT_EQ(core.StartCount(), 1);
    EXPECT_EQ(core.StopCount(), 1);
    auto stats = dev->stats();
    EXPECT_EQ(stats.commandsUnauthenticated, 0);
    EXPECT_EQ(stats.answersBad, 0);
    EXPECT_EQ(stats.answersGood, stats.commands);
    EXPECT_EQ(stats.strayReports, 0);
    EXPECT_EQ(stats.badPolls, 0);
    // Every temporary file made during the update must be gone.
    EXPECT_EQ(env.Leftovers(), std::vector<std::string>{});
}

}  // namespace
