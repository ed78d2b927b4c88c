#include "src/update/work_directory.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/text.h"

namespace {

// GetTempPathW gives at most 2047 characters here; a longer one leaves no work directory.
constexpr size_t kTempPathLimit = 2047;
constexpr const char* kRunPrefix = "run-";
constexpr const char* kWorkName = "mic_updater";

}  // namespace

std::wstring WorkDirectory::BasePath() {
    const std::wstring temp = platform::GetTempPath();  // ends in a separator
    if (temp.size() >= kTempPathLimit) return {};
    return temp + platform::NarrowToWide(kWorkName) + L"\\";
}

WorkDirectory::~WorkDirectory() {
    if (!mRun.IsOpen()) return;
    mRun.RemoveContents();
    mBase.RemoveChild(mRunName);
}

namespace {

// Every refusal names the directory, the reason and the way out.
void Refuse(const char* what, const std::string& path, const std::string& reason,
            const std::string& userDir) {
    std::fprintf(stderr, "The %s %s %s.\n", what, path.c_str(), reason.c_str());
    std::fprintf(stderr,
                 "Set TMPDIR to a directory of your own; pondrel then works in TMPDIR/%s/mic_updater.\n",
                 userDir.c_str());
}

}  // namespace

bool WorkDirectory::Create() {
    const std::wstring wideTemp = platform::GetTempPath();
    std::string temp = platform::NativePath(wideTemp);
    temp.pop_back();
    const std::string userDir = temp.substr(temp.find_last_of('/') + 1);
    if (wideTemp.size() >= kTempPathLimit) {
        Refuse("temporary directory", temp, "is too long a path for the work directory", userDir);
        return false;
    }
    std::string reason;
    // The user's own directory first: in a folder that others share only it keeps them out.
    const platform::Directory user = platform::Directory::OpenPrivate(temp, &reason);
    if (!user.IsOpen()) {
        Refuse("temporary directory", temp, reason, userDir);
        return false;
    }
    const std::string native = temp + "/" + kWorkName;
    mBase = user.OpenPrivateChild(kWorkName, &reason);
    if (!mBase.IsOpen()) {
        Refuse("work directory", native, reason, userDir);
        return false;
    }
    // One access at a time sweeps and makes its own, so that none takes another's fresh,
    // not yet locked directory for a dead one.
    mBase.Lock();
    for (const std::string& name : mBase.EntryNames()) {
        platform::Directory other = mBase.OpenChild(name);
        // A live run holds its lock; whatever else lies here was left by a run that died.
        if (!other.IsOpen() || other.TryLock()) mBase.RemoveChild(name);
    }
    mRun = mBase.MakeLockedChild(kRunPrefix, &mRunName, &reason);
    mBase.Unlock();
    if (!mRun.IsOpen()) {
        Refuse("work directory", native, reason, userDir);
        return false;
    }
    mPath = platform::NarrowToWide(mRun.Path()) + L"\\";
    return true;
}

void WorkDirectory::Clear() { mRun.RemoveContents(); }
