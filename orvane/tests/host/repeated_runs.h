// Runs this program again, one process after the other: a fault that shows only at a moment of
// its own during exit or unload needs several processes to show.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace orvane::test {

// Runs this program `runs` times with `args` (argv[0] first, up to a null); true when every run
// exits with 0. The first run that does not is named on standard error, and no more are started.
inline bool RunRepeatedly(int runs, char* const* args) {
    std::vector<char*> argv;
    for (char* const* arg = args; *arg != nullptr; ++arg) argv.push_back(*arg);
    argv.push_back(nullptr);
    for (int run = 1; run <= runs; ++run) {
        pid_t child = 0;
        if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "FAILED: cannot start run %d of %d\n", run, runs);
            return false;
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "FAILED: run %d of %d: %s %d\n", run, runs,
                         WIFSIGNALED(status) ? "signal" : "exit code",
                         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            return false;
        }
    }
    return true;
}

// For a program started as "PROGRAM --runs N ARGS...": runs PROGRAM ARGS... N times, one process
// after the other, and leaves the program's exit status in *status. False when the words ask for
// no runs, for the program to carry on with them.
inline bool RepeatWhenAsked(int argc, char** argv, int* status) {
    if (argc < 3 || std::strcmp(argv[1], "--runs") != 0) return false;
    const int runs = std::atoi(argv[2]);
    // The same program, without the two words that ask for the runs.
    argv[2] = argv[0];
    *status = RunRepeatedly(runs, argv + 2) ? 0 : 1;
    if (*status == 0) std::printf("%d runs: ok\n", runs);
    return true;
}

}  // namespace orvane::test
