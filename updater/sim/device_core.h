// The simulated microphone array's device side, shared by its HID and serial fronts:
// version record, update mode, a file store and a shell for the commands the update sends.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// How the device answers a command.
enum class Reply {
    kDone,     // acknowledged (result 1)
    kRefused,  // answered, not done (exit status non-zero)
    kNoReply,  // never answers: the host times out
};

struct CommandResult {
    Reply reply = Reply::kDone;
    std::string text;  // what the shell printed, if anything
};

// One thing the device received, in order.
struct DeviceEvent {
    enum class Kind { kCommand, kFile };
    Kind kind;
    std::string text;  // the command text, or the remote path of a stored file
    bool operator==(const DeviceEvent&) const = default;
};

class DeviceCore {
  public:
    static constexpr const char* kVersionPath = "/etc/os-release";

    DeviceCore();

    // --- what the fronts call ---------------------------------------------------------

    // Runs a text command as the device's command service takes it: "start update:",
    // "stop update:" or "runcmd:" followed by a shell line; anything else is refused.
    CommandResult RunCommand(const std::string& text);

    // A file upload in three steps, as both links carry it: begin (remote path, size),
    // data pieces, end (size and 32-bit byte sum). The file is stored only when the end
    // agrees with what arrived. False on a step out of order or a mismatch.
    bool BeginFile(const std::string& remotePath, uint32_t size);
    bool FileData(const void* data, size_t size);
    bool EndFile(const std::string& remotePath, uint32_t size, uint32_t byteSum);
    // Stores a whole file at once (as a completed upload does).
    void StoreFile(const std::string& remotePath, const std::string& content);

    // Up to maxLen bytes of a stored file from offset; nullopt when there is no such file.
    std::optional<std::string> ReadFile(const std::string& path, size_t offset, size_t maxLen);
    // The version record text (the stored /etc/os-release).
    std::string VersionRecord();

    bool InUpdateMode();

    // --- what tests and the simulator set up -----------------------------------------

    void SetVersionRecord(const std::string& text);
    // Whether the shell variable SPI_FLASH_MODE holds "true".
    void SetSpiFlashMode(bool on);
    // Puts executable /tmp/cf.sh and /tmp/cmv.sh on the device (otherwise a package must upload them).
    void InstallHelperScripts();
    // A path that exists on the device, such as a partition ("/dev/mtdblock4").
    void AddDevicePath(const std::string& path);
    // Answer for a command text: exact match, or prefix match when prefix is set. Checked
    // before the built-in shell, so it also overrides it. times < 0: every time; else that many.
    void ScriptCommand(const std::string& text, Reply reply, bool prefix = false, int times = -1);
    // Answer for shell lines that neither a rule nor the built-in shell knows (kDone unless set).
    void SetDefaultReply(Reply reply);
    // Answer for "start update:" (kDone unless set).
    void SetStartUpdateReply(Reply reply);

    // --- what tests inspect ---------------------------------------------------------

    std::vector<DeviceEvent> Events();
    std::vector<std::string> Commands();  // the command texts alone, in order
    bool HasFile(const std::string& path);
    std::string FileContent(const std::string& path);  // empty when missing
    std::string FileMode(const std::string& path);     // last chmod mode, empty when none
    int RebootCount();
    int StartCount();
    int StopCount();
    void ClearEvents();

  private:
    struct Rule {
        std::string text;
        Reply reply;
        bool prefix;
        int times;
    };
    struct StoredFile {
        std::string content;
        std::string mode;
    };
    struct Upload {
        std::string path;
        uint32_t size = 0;
        std::string data;
    };

    CommandResult RunShellLocked(const std::string& line);
    bool RuleReplyLocked(const std::string& text, Reply* reply);

    std::mutex mMutex;
    std::map<std::string, StoredFile> mFiles;
    std::vector<Rule> mRules;
    std::vector<DeviceEvent> mEvents;
    std::optional<Upload> mUpload;
    Reply mDefaultReply = Reply::kDone;
    Reply mStartReply = Reply::kDone;
    bool mSpiFlashMode = false;
    bool mUpdateMode = false;
    int mRebootCount = 0;
    int mStartCount = 0;
    int mStopCount = 0;
};

// 32 lowercase hex digits of the MD5 of the bytes.
std::string Md5Hex(const std::string& bytes);

}  // namespace sim
