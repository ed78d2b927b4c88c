// End-to-end rig: runs a built program with its output captured, and drives micarray-sim
// as a child process over its control commands.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int exitCode = -1;  // -1 when the program did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs program with args; env entries are set (or replaced) on top of this process's
// environment. The program is killed after timeoutMs.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, int timeoutMs = 30000);

// micarray-sim under control: started with --control and --record, stopped when the
// object goes. A non-empty ownedDir is removed once the simulator has ended, also when this
// process is killed first (the simulator then sees its control input end).
class SimProcess {
  public:
    SimProcess(const std::string& program, const std::vector<std::string>& args, const std::string& recordDir,
               const std::string& ownedDir = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Ok() const { return mReady; }
    const std::string& HidSocket() const { return mHidSocket; }
    const std::string& SerialPty() const { return mSerialPty; }
    const std::string& RecordDir() const { return mRecordDir; }
    // Sends one control line; its one-line answer ("ok ..." or "error: ...").
    std::string Command(const std::string& line);
    // The value of key in the answer of "count TARGET" ("listings=4 ..."); -1 when missing.
    int Count(const std::string& target, const std::string& key);

  private:
    std::string ReadLine(int timeoutMs);

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mBuffer;
    bool mReady = false;
    std::string mHidSocket;
    std::string mSerialPty;
    std::string mRecordDir;
};

// A file's whole content; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace testsupport
