/*
 * Exercises the simulated update target: a shell-like command interpreter backed by a file store,
 * with a version record, update-mode and reboot counters, and uploads that arrive in pieces. Each
 * test builds a fresh DeviceCore and shapes it through setup calls such as helper scripts, stored
 * files, device paths and scripted replies. It then drives RunCommand, BeginFile/FileData/EndFile
 * or ReadFile and checks both the reply and the state the call left behind. Commands() and
 * Events() record calls, and the last test uses their sizes to show that concurrent callers lose
 * nothing.
 */
#include "sim/device_core.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::DeviceCore;
using sim::Reply;

// The probe succeeds only when SPI flash mode is on; the table runs it once with the mode off,
// which is refused, and once after SetSpiFlashMode(true), which is done.
constexpr const char* kProbe = "runcmd:echo ${SPI_FLASH_MODE} | grep \"^true$\" > /dev/null";

// Upper-cases byte by byte. The cast to unsigned char keeps toupper defined for bytes above 0x7F.
// It shows that a digest written in capitals still matches.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One row of the shell table: a label for failure output, an optional setup run on a fresh core
// (null means none), the command line, and the reply it must produce.
struct ShellCase {
    const char* what;
    std::function<void(DeviceCore&)> setup;
    std::string command;
    Reply reply;
};

TEST(DeviceCore, ShellAnswersTheCommandsAnUpdateSends) {
    const std::string md5 = sim::Md5Hex("data");
    // Most cf.sh, chmod and dd rows need both the helper scripts and the temporary file holding
    // "data", whose digest is md5.
    auto withTmp = [](DeviceCore& d) {
        d.InstallHelperScripts();
        d.StoreFile("/tmp/.ota_tmp_file", "data");
    };
    // Rows that differ by a single setup step show which piece of state decides the answer. For
    // example, cf.sh is refused without the scripts even though file and digest are right.
    const ShellCase cases[] = {
        {"SPI probe off", nullptr, kProbe, Reply::kRefused},
        {"SPI probe on", [](DeviceCore& d) { d.SetSpiFlashMode(true); }, kProbe, Reply::kDone},
        {"ls of a missing path", nullptr, "runcmd:ls /dev/mtdblock4 > /dev/null", Reply::kRefused},
        {"ls of a device path", [](DeviceCore& d) { d.AddDevicePath("/dev/mtdblock4"); },
         "runcmd:ls /dev/mtdblock4 > /dev/null", Reply::kDone},
        {"ls of a directory", withTmp, "runcmd:ls /tmp > /dev/null", Reply::kDone},
        {"chmod of a stored file", withTmp, "runcmd:chmod 755 /tmp/.ota_tmp_file", Reply::kDone},
        {"chmod of a missing file", nullptr, "runcmd:chmod 755 /tmp/.ota_tmp_file", Reply::kRefused},
        {"cf.sh with the right digest", withTmp, "runcmd:/tmp/cf.sh \"/tmp/.ota_tmp_file\" \"" + md5 + "\"",
         Reply::kDone},
        {"cf.sh digests compare without case", withTmp,
         "runcmd:/tmp/cf.sh \"/tmp/.ota_tmp_file\" \"" + Upper(md5) + "\"", Reply::kDone},
        {"cf.sh with a wrong digest", withTmp,
         "runcmd:/tmp/cf.sh \"/tmp/.ota_tmp_file\" \"00000000000000000000000000000000\"", Reply::kRefused},
        {"cf.sh of a missing file", [](DeviceCore& d) { d.InstallHelperScripts(); },
         "runcmd:/tmp/cf.sh \"/opt/x\" \"" + md5 + "\"", Reply::kRefused},
        {"cf.sh not on the device", [](DeviceCore& d) { d.StoreFile("/tmp/.ota_tmp_file", "data"); },
         "runcmd:/tmp/cf.sh \"/tmp/.ota_tmp_file\" \"" + md5 + "\"", Reply::kRefused},
        {"cmv.sh of a missing file", [](DeviceCore& d) { d.InstallHelperScripts(); },
         "runcmd:/tmp/cmv.sh /tmp/.ota_tmp_file /opt/x", Reply::kRefused},
        {"dd onto a missing partition", withTmp, "runcmd:dd if=/tmp/.ota_tmp_file of=/dev/mtdblock9",
         Reply::kRefused},
        {"reboot", nullptr, "runcmd:reboot", Reply::kDone},
        {"another shell line", nullptr, "runcmd:sync", Reply::kDone},
        {"another shell line, default refused", [](DeviceCore& d) { d.SetDefaultReply(Reply::kRefused); },
         "runcmd:sync", Reply::kRefused},
        {"a scripted answer overrides the shell",
         [](DeviceCore& d) { d.ScriptCommand("runcmd:reboot", Reply::kNoReply); }, "runcmd:reboot",
         Reply::kNoReply},
        {"a scripted prefix", [](DeviceCore& d) { d.ScriptCommand("runcmd:dd ", Reply::kRefused, true); },
         "runcmd:dd if=a of=b", Reply::kRefused},
        {"not a command of the service", nullptr, "hello", Reply::kRefused},
        {"start update refused", [](DeviceCore& d) { d.SetStartUpdateReply(Reply::kRefused); },
         "start update:", Reply::kRefused},
    };
    // Each row gets its own core, so no file, script or scripted reply carries over into the next
    // row.
    for (const ShellCase& c : cases) {
        DeviceCore core;
        if (c.setup) c.setup(core);
        EXPECT_EQ(core.RunCommand(c.command).reply, c.reply) << c.what;
        // Refused and unknown commands are logged too, so the last entry must always be the
        // command just run.
        EXPECT_EQ(core.Commands().back(), c.command) << c.what;
    }
}

TEST(DeviceCore, CfCmvAndDdActOnTheFileStore) {
    DeviceCore core;
    core.InstallHelperScripts();
    core.AddDevicePath("/dev/mtdblock4");
    core.StoreFile("/tmp/.ota_tmp_file", "image");
    // The digest is taken of the stored content "image", so the check must pass before the file is
    // copied or moved.
    const std::string check = "runcmd:/tmp/cf.sh \"/tmp/.ota_tmp_file\" \"" + sim::Md5Hex("image") + "\"";
    EXPECT_EQ(core.RunCommand(check).reply, Reply::kDone);
    // dd copies the file's content onto an existing device path, which FileContent then returns.
    EXPECT_EQ(core.RunCommand("runcmd:dd if=/tmp/.ota_tmp_file of=/dev/mtdblock4").reply, Reply::kDone);
    EXPECT_EQ(core.FileContent("/dev/mtdblock4"), "image");
    EXPECT_EQ(core.RunCommand("runcmd:chmod 644 /tmp/.ota_tmp_file").reply, Reply::kDone);
    // cmv.sh moves the file: the source is gone afterwards, and the destination keeps both the
    // content and the 644 mode set just before.
    EXPECT_EQ(core.RunCommand("runcmd:/tmp/cmv.sh /tmp/.ota_tmp_file /opt/app/bin").reply, Reply::kDone);
    EXPECT_FALSE(core.HasFile("/tmp/.ota_tmp_file"));
    EXPECT_EQ(core.FileContent("/opt/app/bin"), "image");
    EXPECT_EQ(core.FileMode("/opt/app/bin"), "644");
}

TEST(DeviceCore, UpdateModeAndCounts) {
    DeviceCore core;
    // Scripted with a count of 1, so only the first start is refused and later starts fall through
    // to the built-in handling.
    core.ScriptCommand("start update:", Reply::kRefused, false, 1);
    EXPECT_EQ(core.RunCommand("start update:").reply, Reply::kRefused);
    EXPECT_FALSE(core.InUpdateMode());
    EXPECT_EQ(core.RunCommand("start update:").reply, Reply::kDone);
    EXPECT_TRUE(core.InUpdateMode());
    EXPECT_EQ(core.RunCommand("stop update:").reply, Reply::kDone);
    EXPECT_FALSE(core.InUpdateMode());
    // A reboot sent in the background form still counts, and the refused start is not counted, so
    // each counter ends at 1.
    core.RunCommand("runcmd:sleep 2 && reboot &");
    EXPECT_EQ(core.StartCount(), 1);
    EXPECT_EQ(core.StopCount(), 1);
    EXPECT_EQ(core.RebootCount(), 1);
}

TEST(DeviceCore, UploadIsStoredOnlyWhenSizeAndSumAgree) {
    struct Case {
        const char* what;
        std::string endName;
        uint32_t endSize;
        int sumDelta;
        bool stored;
    };
    // The data holds a byte above 0x7F, so the sum must add bytes as unsigned values; with signed
    // char, 0xFF would subtract 1 instead of adding 255.
    const std::string data = "\x01\xff payload";
    uint32_t sum = 0;
    // Byte sum modulo 2^32, the checksum that EndFile compares with its third argument.
    for (char c : data) sum += static_cast<unsigned char>(c);
    const Case cases[] = {
        {"agreeing", "/tmp/f", static_cast<uint32_t>(data.size()), 0, true},
        {"wrong sum", "/tmp/f", static_cast<uint32_t>(data.size()), 1, false},
        {"wrong size", "/tmp/f", static_cast<uint32_t>(data.size() + 1), 0, false},
        {"other name", "/tmp/g", static_cast<uint32_t>(data.size()), 0, false},
    };
    // Every row uploads the same data in two pieces (3 bytes, then the rest) and varies only the
    // end: name, size or sum. Any disagreement discards the upload.
    for (const Case& c : cases) {
        DeviceCore core;
        ASSERT_TRUE(core.BeginFile("/tmp/f", static_cast<uint32_t>(data.size())));
        ASSERT_TRUE(core.FileData(data.data(), 3));
        ASSERT_TRUE(core.FileData(data.data() + 3, data.size() - 3));
        EXPECT_EQ(core.EndFile(c.endName, c.endSize, sum + c.sumDelta), c.stored) << c.what;
        EXPECT_EQ(core.HasFile("/tmp/f"), c.stored) << c.what;
        if (c.stored) {
            EXPECT_EQ(core.FileContent("/tmp/f"), data);
        }
        // A stored upload logs exactly one event; a discarded one logs none.
        EXPECT_EQ(core.Events().size(), c.stored ? 1u : 0u) << c.what;
    }
    DeviceCore core;
    // Without BeginFile there is no upload to add data to or to end.
    EXPECT_FALSE(core.FileData("x", 1));  // no upload begun
    EXPECT_FALSE(core.EndFile("/tmp/f", 1, 'x'));
}

TEST(DeviceCore, VersionRecordReadsInPieces) {
    DeviceCore core;
    core.SetVersionRecord("NAME=mic\nVERSION=1\n");
    EXPECT_EQ(core.VersionRecord(), "NAME=mic\nVERSION=1\n");
    // Offset 5 skips "NAME=", so four bytes read "mic\n". An offset past the end gives an empty
    // string, while an unknown path gives no value at all.
    EXPECT_EQ(core.ReadFile(DeviceCore::kVersionPath, 5, 4), "mic\n");
    EXPECT_EQ(core.ReadFile(DeviceCore::kVersionPath, 100, 4), "");
    EXPECT_FALSE(core.ReadFile("/etc/none", 0, 4).has_value());
}

TEST(DeviceCore, ConcurrentFrontsKeepEveryCommand) {
    DeviceCore core;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&core, t] {
            for (int i = 0; i < 200; ++i) {
                core.RunCommand("runcmd:echo " + std::to_string(t));
                core.StoreFile("/tmp/f" + std::to_string(t), "x");
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads × 200 iterations give 800 commands. Each iteration adds two events, so 1600 events
    // must survive the concurrent access.
    EXPECT_EQ(core.Commands().size(), 800u);
    EXPECT_EQ(core.Events().size(), 1600u);
}

}  // namespace
