/*
 * Starts programs with posix_spawn and collects their standard output and error through pipes
 * until they end or a deadline passes. It also runs micarray-sim as a child whose standard input
 * and output are pipes: each command is written as one line and its answer read back as one line
 * through a buffer the object keeps. The SimProcess constructor reads the simulator's opening
 * lines up to "ready" to learn its HID socket and serial pty. The destructor closes the control
 * input so the simulator ends by itself, and kills the whole process group only if it is still
 * running after about five seconds.
 */
#include "tests/support/e2e_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

// The process environment, read directly to build the child's environment.
extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A key in env replaces the inherited entry of the same key. For example, inherited TMPDIR=/a with
// env {TMPDIR: /b} yields only TMPDIR=/b.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (env.count(key) == 0) out.push_back(entry);
    }
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

// The pointers point into texts, which must stay alive and unchanged until the spawn. The trailing
// null ends the array, as posix_spawn requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Clamped at 0 because a negative poll timeout would wait forever.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Spawns program; the pipes given (-1: none) become its stdin, stdout and stderr. With
// ownGroup it leads a process group of its own, so that it and its children can be killed
// together.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int in, int out, int err, bool ownGroup = false) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = MergedEnvironment(env);
    std::vector<char*> argvP = Pointers(argv);
    std::vector<char*> envpP = Pointers(envp);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are O_CLOEXEC, so their original descriptors close in the child at exec. The
    // copies dup2 puts on 0, 1 and 2 do not carry that flag and stay open.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        // With group 0 the child's process group id equals its pid, so kill(-pid) reaches it and
        // everything it starts.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    // posix_spawn takes the path as given, without a PATH search. On failure the caller sees -1.
    if (posix_spawn(&pid, program.c_str(), &actions, &attr, argvP.data(), envpP.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs the rest of its arguments, then removes the folder given first. The folder is gone
// for good after one whole pass, since nothing left creates folders below a missing one; a
// pass can fail while a program still writes there, so it is tried again for a while.
constexpr const char* kRemoveAfterScript =
    "dir=$1; shift; \"$@\"; n=0; "
    "until rm -rf -- \"$dir\" 2>/dev/null && [ ! -e \"$dir\" ]; do "
    "n=$((n+1)); [ $n -ge 100 ] && exit 1; sleep 0.05; done";

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, int timeoutMs) {
    RunResult result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    // Standard input is inherited. The parent closes its write ends right after, so the reads
    // reach end of file once the child and anything it handed them to have exited.
    const pid_t pid = Spawn(program, args, env, -1, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // If the spawn failed, the loop is skipped and the result keeps exit code -1.
    int open = pid > 0 ? 2 : 0;
    while (open > 0) {
        const int r = ::poll(fds, 2, RemainingMs(deadline));
        // The deadline passed with nothing to read: only the child itself is killed, not a process
        // group.
        if (r == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // For example, a poll interrupted by a signal is simply retried.
        if (r < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // At end of file poll reports POLLHUP and read returns 0. A read error is treated the
            // same way, and that slot is dropped.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A killed child, or one ended by a signal, keeps -1. A program that calls exit(2) gives
        // 2.
        if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::string& recordDir, const std::string& ownedDir)
    : mRecordDir(recordDir) {
    int inPipe[2], outPipe[2];
    // On pipe failure mPid stays -1, so Ok() is false and the destructor does nothing.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    // The control and record options come before the caller's own arguments.
    std::vector<std::string> all = {"--control", "--record", recordDir};
    all.insert(all.end(), args.begin(), args.end());
    if (ownedDir.empty()) {
        mPid = Spawn(program, all, {}, inPipe[0], outPipe[1], -1, true);
    } else {
        // The shell waits for the simulator, whose last record dump lands in the folder.
        all.insert(all.begin(), {"-c", kRemoveAfterScript, "micarray-sim", ownedDir, program});
        // Both forms lead their own process group, so the destructor's group kill reaches the
        // shell and the simulator alike.
        mPid = Spawn("/bin/sh", all, {}, inPipe[0], outPipe[1], -1, true);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    mIn = inPipe[1];
    mOut = outPipe[0];
    if (mPid <= 0) return;
    for (;;) {
        const std::string line = ReadLine(10000);
        // An empty line also means a time-out or end of output, and then leaves mReady false.
        if (line.empty() || line == "ready") {
            mReady = line == "ready";
            break;
        }
        // 11 is the length of both "hid-socket=" and "serial-pty=".
        if (line.rfind("hid-socket=", 0) == 0) mHidSocket = line.substr(11);
        if (line.rfind("serial-pty=", 0) == 0) mSerialPty = line.substr(11);
    }
}

SimProcess::~SimProcess() {
    if (mIn >= 0) ::close(mIn);  // end of its control input stops it
    if (mPid > 0) {
        int status = 0;
        // Up to 500 checks 10 ms apart, about five seconds. When a folder is owned, mPid is the
        // shell, so this also waits for the folder to be removed.
        for (int i = 0; i < 500 && ::waitpid(mPid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
        // Still running: kills the whole group, then waits without limit so no zombie is left.
        if (::waitpid(mPid, &status, WNOHANG) == 0) {
            ::kill(-mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
        }
    }
    if (mOut >= 0) ::close(mOut);
}

std::string SimProcess::ReadLine(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Lines already buffered are returned before any new read, and bytes after the newline
        // stay buffered for the next call.
        if (size_t nl = mBuffer.find('\n'); nl != std::string::npos) {
            std::string line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return line;
        }
        pollfd fd = {mOut, POLLIN, 0};
        // A time-out or end of output returns an empty string, the same as an empty line.
        if (::poll(&fd, 1, RemainingMs(deadline)) <= 0) return {};
        char buf[1024];
        const ssize_t n = ::read(mOut, buf, sizeof buf);
        if (n <= 0) return {};
        mBuffer.append(buf, static_cast<size_t>(n));
    }
}

std::string SimProcess::Command(const std::string& line) {
    const std::string text = line + "\n";
    // A short write is reported in the answer's own "error: ..." form.
    if (::write(mIn, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "error: write";
    return ReadLine(10000);
}

int SimProcess::Count(const std::string& target, const std::string& key) {
    std::istringstream answer(Command("count " + target));
    std::string word;
    while (answer >> word) {
        // Matching key followed by "=" keeps "file" from matching "file-data=35". For example, "ok
        // listings=4 file-data=35" with key file-data gives 35.
        if (word.rfind(key + "=", 0) == 0) return std::stoi(word.substr(key.size() + 1));
    }
    return -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    // Truncates, so the file holds exactly content afterwards.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testsupport
