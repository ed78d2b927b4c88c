// micarray-sim's serial devices announce the buffer size given with --serial-buffer, and
// pondrel then uploads in pieces of that size less the frame's overhead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/e2e_rig.h"
#include "tests/support/package_builder.h"

namespace testsupport {
namespace {

// Each row starts its own simulator, folder and package, so piece counts and records never carry
// over from one row to the next. For example, the default buffer of 1024 leaves 1024 - 9 = 1015
// bytes a piece, and 140000 / 1015 = 137.9 rounds up to 138.
TEST(SimSerialBuffer, UploadsMoveInPiecesOfTheAnnouncedSize) {
    constexpr size_t kFileSize = 140000;
    struct Row {
        const char* option;  // null: the simulator's default of 1024
        int pieces;          // ceil(kFileSize / (announced - 5 - 4)), the announced size capped at 65,520
    };
    const Row rows[] = {
        {nullptr, 138},  // 1,015-byte pieces
        {"4096", 35},    // 4,087
        {"65535", 3},    // 65,511
    };
    std::string image(kFileSize, '\0');
    // The i >> 9 term changes the pattern every 512 bytes, so a piece written at the wrong offset
    // would make the final comparison fail.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 9));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.option != nullptr ? row.option : "default");
        testsupport::TempDir dir;
        // Only one serial device, at address 250, with HID off, so every counted frame belongs to
        // the serial upload.
        std::vector<std::string> args = {"--no-hid", "--serial-device", "250"};
        if (row.option != nullptr) args.insert(args.end(), {"--serial-buffer", row.option});
        SimProcess sim(MICARRAY_SIM_BIN, args, dir.path() + "/record");
        ASSERT_TRUE(sim.Ok());
        const std::string versionFile = dir.path() + "/version";
        // The device starts at 1.0.0 while the package carries 1.1.0.
        WriteFile(versionFile, testsupport::OsRelease("1.0.0", "2026-01-15", "10:00:00", 1, 1, 1));
        ASSERT_EQ(sim.Command("version serial1 " + versionFile), "ok");

        testsupport::Package package;
        package.files["fs/etc/os-release"] =
            testsupport::OsRelease("1.1.0", "2026-06-01", "12:00:00", 1, 1, 1);
        package.files["payload/image.bin"] = image;
        package.files["vorn/mic_array/updater/script"] = "f:payload/image.bin:::/tmp/image.bin\n";
        package.files["vorn/mic_array/updater/script_spi"] = "";
        const std::string pkg = dir.path() + "/update.zip";
        package.WriteTo(pkg);

        // The run's TMPDIR points here, so the folder must exist before pondrel starts.
        std::filesystem::create_directories(dir.path() + "/tmp");
        // -UART=SIM picks the serial link, and PONDREL_SERIAL_PORTS maps the port name SIM to the
        // simulator's pseudo-terminal.
        const RunResult r = testsupport::Run(
            PONDREL_BIN, {"-UART=SIM", "-u", pkg, "-w", dir.path()},
            {{"PONDREL_SERIAL_PORTS", "SIM=" + sim.SerialPty()}, {"TMPDIR", dir.path() + "/tmp"}});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // Counts the file-data frames the device at serial1 received, one per piece.
        EXPECT_EQ(sim.Count("serial1", "file-data"), row.pieces);
        // The record is written out only on "dump", so the file is read back after it.
        ASSERT_EQ(sim.Command("dump"), "ok");
        // The stored file must equal the image byte for byte, so splitting and reassembly lost
        // nothing.
        EXPECT_EQ(ReadFile(sim.RecordDir() + "/serial1/files/tmp/image.bin"), image);
    }
}

TEST(SimSerialBuffer, RefusesASizeThatIsNoSixteenBitNumber) {
    // Out of range, negative, with a unit suffix and empty: all four must be refused.
    for (const char* bad : {"65536", "-1", "4k", ""}) {
        const RunResult r =
            testsupport::Run(MICARRAY_SIM_BIN, {"--no-hid", "--serial-buffer", bad}, {}, 10000);
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("bad serial buffer size"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace testsupport
