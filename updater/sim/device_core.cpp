/*
 * Simulates the device side of the updater's link: one core holds a path-keyed file store,
 * scripted reply rules, an event log and counters, all behind mMutex. RunCommand takes each
 * command text and tries scripted rules first, then the start and stop update commands, then hands
 * "runcmd:" lines to a small built-in shell that knows ls, chmod, dd, reboot, the SPI probe and
 * two helper scripts. Uploads must run BeginFile, then FileData pieces, then EndFile, with one
 * upload open at a time, and a file is stored only when the end agrees with the data. Every public
 * method takes the mutex, and the *Locked helpers expect it already held.
 */
#include "sim/device_core.h"

#include <cctype>
#include <cstdio>

#include "platform/md5.h"

namespace sim {

namespace {

constexpr const char* kRunCommand = "runcmd:";
constexpr const char* kStartUpdate = "start update:";
constexpr const char* kStopUpdate = "stop update:";
// Compared against the whole line before any splitting, so its quotes and redirection are never
// parsed as words.
constexpr const char* kSpiProbeLine = "echo ${SPI_FLASH_MODE} | grep \"^true$\" > /dev/null";
// These paths act as commands only while a file with that exact path is in the store.
constexpr const char* kCheckScript = "/tmp/cf.sh";
constexpr const char* kMoveScript = "/tmp/cmv.sh";

// Words of a shell line; double quotes group and are dropped. A trailing "> /dev/null"
// only silences the command and is dropped too.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : line) {
        // A quote also marks a word as started, so an empty pair yields an empty word: `ls "" x`
        // gives {"ls", "", "x"}.
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    // Only a redirection at the very end is dropped: `ls /a > /dev/null` gives {"ls", "/a"}.
    if (words.size() >= 2 && words[words.size() - 2] == ">" && words.back() == "/dev/null") {
        words.resize(words.size() - 2);
    } else if (!words.empty() && words.back() == ">/dev/null") {
        words.pop_back();
    }
    return words;
}

// ASCII case-insensitive comparison, so an expected MD5 given in upper-case hex still matches
// Md5Hex's lowercase digits.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns an empty string when the hash update or final step fails; otherwise each of the 16
// digest bytes becomes two digits, e.g. byte 0x0a gives "0a". The piece buffer holds two digits
// plus the terminator.
std::string Md5Hex(const std::string& bytes) {
    platform::Md5Hash hash;
    uint8_t digest[16];
    if (!hash.Update(bytes.data(), bytes.size()) || !hash.Final(digest)) return {};
    std::string hex;
    char piece[3];
    for (uint8_t b : digest) {
        std::snprintf(piece, sizeof piece, "%02x", b);
        hex += piece;
    }
    return hex;
}

DeviceCore::DeviceCore() = default;

CommandResult DeviceCore::RunCommand(const std::string& text) {
    std::lock_guard lock(mMutex);
    // Every command is logged before it is answered, refused and scripted ones included.
    mEvents.push_back({DeviceEvent::Kind::kCommand, text});
    Reply scripted;
    // A matching rule replaces the built-in handling. A scripted kDone for exactly "start update:"
    // still enters update mode and counts, but a scripted answer to "stop update:" leaves the mode
    // and the stop count unchanged.
    if (RuleReplyLocked(text, &scripted)) {
        if (scripted == Reply::kDone && text == kStartUpdate) {
            mUpdateMode = true;
            ++mStartCount;
        }
        return {scripted, {}};
    }
    if (text == kStartUpdate) {
        // Only a kDone start reply enters update mode; kRefused or kNoReply leave it as it was.
        if (mStartReply == Reply::kDone) {
            mUpdateMode = true;
            ++mStartCount;
        }
        return {mStartReply, {}};
    }
    // Stop always succeeds, even outside update mode, and counts each call.
    if (text == kStopUpdate) {
        mUpdateMode = false;
        ++mStopCount;
        return {Reply::kDone, {}};
    }
    // rfind at position 0 is a prefix test; the rest goes to the shell, e.g. "runcmd:ls /tmp" runs
    // "ls /tmp".
    if (text.rfind(kRunCommand, 0) == 0)
        return RunShellLocked(text.substr(std::char_traits<char>::length(kRunCommand)));
    return {Reply::kRefused, {}};
}

// Rules are tried in the order they were added and the first live match wins. A rule with times 0
// is used up, and a negative times is never decremented, so it answers forever. A rule with times
// 2 answers twice, then later commands fall through.
bool DeviceCore::RuleReplyLocked(const std::string& text, Reply* reply) {
    for (Rule& rule : mRules) {
        if (rule.times == 0) continue;
        const bool match = rule.prefix ? text.rfind(rule.text, 0) == 0 : text == rule.text;
        if (!match) continue;
        if (rule.times > 0) --rule.times;
        *reply = rule.reply;
        return true;
    }
    return false;
}

// Exact whole lines are checked first (SPI probe, two reboot forms), then the line is split and
// dispatched on its first word. Any other command gets mDefaultReply, and the printed text is
// always empty.
CommandResult DeviceCore::RunShellLocked(const std::string& line) {
    auto answer = [](bool ok) { return CommandResult{ok ? Reply::kDone : Reply::kRefused, {}}; };
    if (line == kSpiProbeLine) return answer(mSpiFlashMode);
    if (line == "reboot" || line == "sleep 2 && reboot &") {
        ++mRebootCount;
        return answer(true);
    }
    const std::vector<std::string> words = SplitWords(line);
    // A blank line counts as success.
    if (words.empty()) return answer(true);
    const std::string& cmd = words[0];
    // A path exists when it is stored exactly or when it names a directory holding a stored key.
    // lower_bound finds the first key at or after "dir/", so "/tmp" exists when "/tmp/a.bin" is
    // stored.
    auto exists = [this](const std::string& path) {
        if (mFiles.count(path) != 0) return true;
        const std::string dir = path.empty() || path.back() == '/' ? path : path + "/";
        auto it = mFiles.lower_bound(dir);
        return it != mFiles.end() && it->first.rfind(dir, 0) == 0;
    };
    // Succeeds only when every argument not starting with '-' exists; a bare "ls" succeeds.
    if (cmd == "ls") {
        bool ok = true;
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i][0] != '-' && !exists(words[i])) ok = false;
        }
        return answer(ok);
    }
    // Needs exactly a mode and one path. It works only on stored files, not on directories found
    // by prefix, and the mode is kept as the given text.
    if (cmd == "chmod" && words.size() == 3) {
        auto it = mFiles.find(words[2]);
        if (it == mFiles.end()) return answer(false);
        it->second.mode = words[1];
        return answer(true);
    }
    // Arguments are the path and the expected MD5. Success needs the file stored and its digest
    // equal, ignoring case.
    if (cmd == kCheckScript) {
        if (mFiles.count(kCheckScript) == 0 || words.size() != 3) return answer(false);
        auto it = mFiles.find(words[1]);
        return answer(it != mFiles.end() && EqualsNoCase(Md5Hex(it->second.content), words[2]));
    }
    if (cmd == kMoveScript) {
        if (mFiles.count(kMoveScript) == 0 || words.size() != 3) return answer(false);
        auto it = mFiles.find(words[1]);
        if (it == mFiles.end()) return answer(false);
        // The entry is copied before the erase because the iterator is invalid afterwards. Any
        // file at the destination is replaced, mode included.
        StoredFile moved = it->second;
        mFiles.erase(it);
        mFiles[words[2]] = moved;
        return answer(true);
    }
    // The last if= and of= win. Both files must already be stored, and only the content is copied,
    // so the destination keeps its mode.
    if (cmd == "dd") {
        std::string in;
        std::string out;
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i].rfind("if=", 0) == 0) in = words[i].substr(3);
            if (words[i].rfind("of=", 0) == 0) out = words[i].substr(3);
        }
        auto src = mFiles.find(in);
        auto dst = mFiles.find(out);
        if (src == mFiles.end() || dst == mFiles.end()) return answer(false);
        dst->second.content = src->second.content;
        return answer(true);
    }
    return {mDefaultReply, {}};
}

// A new begin discards any unfinished upload; it always succeeds.
bool DeviceCore::BeginFile(const std::string& remotePath, uint32_t size) {
    std::lock_guard lock(mMutex);
    mUpload = Upload{remotePath, size, {}};
    return true;
}

bool DeviceCore::FileData(const void* data, size_t size) {
    std::lock_guard lock(mMutex);
    if (!mUpload) return false;
    mUpload->data.append(static_cast<const char*>(data), size);
    // The piece is appended even when it overruns the declared size; the false result comes once
    // the total exceeds it, and EndFile then fails on the size check.
    return mUpload->data.size() <= mUpload->size;
}

bool DeviceCore::EndFile(const std::string& remotePath, uint32_t size, uint32_t byteSum) {
    std::lock_guard lock(mMutex);
    if (!mUpload) return false;
    // The upload is cleared before the checks, so a failed end also closes it and the next data
    // needs a new begin.
    const Upload upload = std::move(*mUpload);
    mUpload.reset();
    uint32_t sum = 0;
    // A wrapping 32-bit sum of unsigned bytes: "AB" gives 65 + 66 = 131.
    for (char c : upload.data) sum += static_cast<unsigned char>(c);
    if (upload.path != remotePath || upload.size != size || upload.data.size() != size || sum != byteSum) {
        return false;
    }
    // Only the content is assigned, so overwriting a file keeps its earlier chmod mode. The event
    // is logged only on success.
    mFiles[remotePath].content = upload.data;
    mEvents.push_back({DeviceEvent::Kind::kFile, remotePath});
    return true;
}

// Bypasses the upload checks, but logs the same event as a completed upload.
void DeviceCore::StoreFile(const std::string& remotePath, const std::string& content) {
    std::lock_guard lock(mMutex);
    mFiles[remotePath].content = content;
    mEvents.push_back({DeviceEvent::Kind::kFile, remotePath});
}

std::optional<std::string> DeviceCore::ReadFile(const std::string& path, size_t offset, size_t maxLen) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(path);
    if (it == mFiles.end()) return std::nullopt;
    const std::string& content = it->second.content;
    // An offset at or past the end gives an empty string, not nullopt. substr clamps the length:
    // 10 bytes, offset 8, maxLen 5 gives 2 bytes.
    if (offset >= content.size()) return std::string();
    return content.substr(offset, maxLen);
}

std::string DeviceCore::VersionRecord() {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(kVersionPath);
    return it == mFiles.end() ? std::string() : it->second.content;
}

bool DeviceCore::InUpdateMode() {
    std::lock_guard lock(mMutex);
    return mUpdateMode;
}

// Logs no event, unlike StoreFile.
void DeviceCore::SetVersionRecord(const std::string& text) {
    std::lock_guard lock(mMutex);
    mFiles[kVersionPath].content = text;
}

void DeviceCore::SetSpiFlashMode(bool on) {
    std::lock_guard lock(mMutex);
    mSpiFlashMode = on;
}

void DeviceCore::InstallHelperScripts() {
    std::lock_guard lock(mMutex);
    // Overwrites any existing content and mode of both scripts, and logs no events.
    mFiles[kCheckScript] = {"#!/bin/sh\n[ -f \"$1\" ] && [ \"$(md5sum \"$1\" | cut -d' ' -f1)\" = \"$2\" ]\n",
                            "755"};
    mFiles[kMoveScript] = {"#!/bin/sh\nmv -f \"$1\" \"$2\" && sync\n", "755"};
}

void DeviceCore::AddDevicePath(const std::string& path) {
    std::lock_guard lock(mMutex);
    // try_emplace leaves an existing file untouched; a new entry has empty content and mode.
    mFiles.try_emplace(path);
}

void DeviceCore::ScriptCommand(const std::string& text, Reply reply, bool prefix, int times) {
    std::lock_guard lock(mMutex);
    // Appended after existing rules, so an earlier rule for the same text wins until it is used
    // up.
    mRules.push_back({text, reply, prefix, times});
}

void DeviceCore::SetDefaultReply(Reply reply) {
    std::lock_guard lock(mMutex);
    mDefaultReply = reply;
}

void DeviceCore::SetStartUpdateReply(Reply reply) {
    std::lock_guard lock(mMutex);
    mStartReply = reply;
}

std::vector<DeviceEvent> DeviceCore::Events() {
    std::lock_guard lock(mMutex);
    return mEvents;
}

std::vector<std::string> DeviceCore::Commands() {
    std::lock_guard lock(mMutex);
    std::vector<std::string> out;
    for (const DeviceEvent& e : mEvents) {
        if (e.kind == DeviceEvent::Kind::kCommand) out.push_back(e.text);
    }
    return out;
}

bool DeviceCore::HasFile(const std::string& path) {
    std::lock_guard lock(mMutex);
    return mFiles.count(path) != 0;
}

std::string DeviceCore::FileContent(const std::string& path) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(path);
    return it == mFiles.end() ? std::string() : it->second.content;
}

std::string DeviceCore::FileMode(const std::string& path) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(path);
    return it == mFiles.end() ? std::string() : it->second.mode;
}

int DeviceCore::RebootCount() {
    std::lock_guard lock(mMutex);
    return mRebootCount;
}

int DeviceCore::StartCount() {
    std::lock_guard lock(mMutex);
    return mStartCount;
}

int DeviceCore::StopCount() {
    std::lock_guard lock(mMutex);
    return mStopCount;
}

// Files, rules and counters are left as they were.
void DeviceCore::ClearEvents() {
    std::lock_guard lock(mMutex);
    mEvents.clear();
}

}  // namespace sim
