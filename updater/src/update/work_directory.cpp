#include "src/update/work_directory.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/text.h"

namespace {

// GetTempPathW gives at most 2047 characters here; a longer one leaves no work directory.
constexpr size_t kTempPathLimit = 2047;
constexpr const char* kRunPrefix = "run-";

}  // namespace

std::wstring WorkDirectory::BasePath() {
    const std::wstring temp = platform::GetTempPath();
    // Without the user's own temporary directory there is no safe place to unpack into.
    if (temp.empty() || temp.size() >= kTempPathLimit) return {};
    std::wstring dir = temp;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    return dir + L"mic_updater\\";
}

WorkDirectory::~WorkDirectory() {
    if (!mRun.IsOpen()) return;
    mRun.RemoveContents();
    mBase.RemoveChild(mRunName);
}

bool WorkDirectory::Create() {
    const std::wstring base = BasePath();
    if (base.empty()) {
        std::fprintf(stderr, "There is no temporary directory of this user's own for the work directory.\n");
        return false;
    }
    std::string native = platform::NativePath(base);
    native.pop_back();
    std::string reason;
    mBase = platform::Directory::OpenPrivate(native, &reason);
    if (!mBase.IsOpen()) {
        std::fprintf(stderr, "The work directory %s %s.\n", native.c_str(), reason.c_str());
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
    mRun = mBase.MakeLockedChild(kRunPrefix, &mRunName);
    mBase.Unlock();
    if (!mRun.IsOpen()) {
        std::fprintf(stderr, "The work directory %s cannot hold a run directory.\n", native.c_str());
        return false;
    }
    mPath = platform::NarrowToWide(mRun.Path()) + L"\\";
    return true;
}

void WorkDirectory::Clear() { mRun.RemoveContents(); }
