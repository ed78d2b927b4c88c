// A test program that is killed mid-run leaves no simulator, socket or folder behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/e2e_rig.h"
#include "tests/support/package_builder.h"

namespace testsupport {
namespace {

// Waits for every child of this process (orphans adopted as subreaper included) to end;
// false when some are still there at the deadline.
bool ReapAll(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == ECHILD) return true;
        if (pid > 0) continue;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(SimProcess, KilledOwnerLeavesNothingBehind) {
    // The simulator and its shell become this process's children when their owner dies.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    testsupport::TempDir parent;
    const std::string dir = parent.path() + "/suite";
    std::filesystem::create_directories(dir + "/tmp");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(ready[0]);
        SimProcess sim(MICARRAY_SIM_BIN, {"--hid-socket", dir + "/hid.sock"}, dir + "/record", dir);
        const char ok = sim.Ok() && sim.Command("dump") == "ok" ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 1) << "the simulator did not start";
    EXPECT_TRUE(std::filesystem::exists(dir + "/hid.sock"));

    ::kill(owner, SIGKILL);
    EXPECT_TRUE(ReapAll(std::chrono::seconds(20))) << "a process stayed";
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the folder stayed";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace testsupport
