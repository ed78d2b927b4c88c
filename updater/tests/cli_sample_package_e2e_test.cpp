// The sample package that scripts/make-package builds from updater/sample-package updates
// a simulated device over either link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "tests/support/cli_fixture.h"

namespace testsupport {
namespace {

// Each test runs once for every Link value given to INSTANTIATE_TEST_SUITE_P below; GetParam()
// picks both the link pondrel uses and, through Target, the simulated device whose files are
// checked.
class SamplePackage : public CliFixture, public ::testing::WithParamInterface<Link> {};

TEST_P(SamplePackage, MakePackageOutputUpdatesTheDevice) {
    // The test is skipped, not failed, when no executable zip is found at /usr/bin/zip.
    if (::access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "Info-ZIP zip is not installed";
    const std::string source = std::string(PONDREL_SOURCE_DIR) + "/updater/sample-package";
    const std::string pkg = Dir() + "/sample.zip";
    // The package password of this build.
    const RunResult made = testsupport::Run(std::string(PONDREL_SOURCE_DIR) + "/scripts/make-package",
                                            {source, pkg}, {{"BUILD_DIR", PONDREL_BUILD_DIR}});
    // Without a built package nothing below can run, so a failing script stops the test and shows
    // its output.
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;

    // The device runs the release before the sample's: same product, older date and image.
    std::string older = ReadFile(source + "/fs/etc/os-release");
    // Only the first occurrence of each key is replaced, and a key missing from the sample record
    // stops the test, so the device never ends up with the package's own version.
    for (auto [from, to] : {std::pair{"VERSION=1.1.0", "VERSION=1.0.0"},
                            std::pair{"BUILD_DATE=2026-06-01", "BUILD_DATE=2026-01-15"},
                            std::pair{"R_VERSION=2", "R_VERSION=1"}}) {
        const size_t at = older.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        older.replace(at, std::string(from).size(), to);
    }
    const std::string target = Target(GetParam());
    SetVersion(target, older);
    const RunResult r = Pondrel(GetParam(), {"-u", pkg, "-w", Dir()});
    // ends_with because the progress lines come before the final message.
    EXPECT_TRUE(r.out.ends_with("Progress=100%\nUpdate done.\n")) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(DeviceFile(target, "/usr/bin/mic_daemon"), ReadFile(source + "/app/mic_daemon"));
    EXPECT_EQ(DeviceFile(target, "/etc/mic.conf"), ReadFile(source + "/app/mic.conf"));
    EXPECT_EQ(DeviceFile(target, "/dev/mtdblock4"), ReadFile(source + "/images/rootfs.img"));
    // A fresh query over the same link shows that the device now holds the package's version
    // record.
    EXPECT_EQ(Pondrel(GetParam(), {"-g", "VERSION="}).out, "1.1.0\n");
}

INSTANTIATE_TEST_SUITE_P(Links, SamplePackage, ::testing::Values(kHidLink, kSerialLink), LinkName);

}  // namespace
}  // namespace testsupport
