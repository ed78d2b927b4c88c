// The work directory into which every package access unpacks. Below the user's own
// "pondrel-<uid>/mic_updater" directory each access makes a run directory of its own and holds
// it locked while it lasts, so that runs at once never touch each other's files; what a killed
// run left is removed by the next access, and all deletion goes by descriptor.
#pragma once

#include <string>

#include "platform/directory.h"

class WorkDirectory {
  public:
    // The user's temporary directory followed by "mic_updater\" (always ends in a backslash);
    // empty when that path would be too long.
    static std::wstring BasePath();

    WorkDirectory() = default;
    // Deletes the run directory with everything in it.
    ~WorkDirectory();
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    // Opens the user's temporary directory and the base in it (each made when missing; each
    // must be the user's alone), removes the run directories there that no live run holds and
    // makes this access's own. False, with the path, the reason and the way out on standard
    // error, when either is not private or nothing can be made.
    bool Create();
    // The run directory, ending in a backslash; reached through the held descriptor.
    const std::wstring& Path() const { return mPath; }
    // Deletes everything unpacked so far; the run directory stays.
    void Clear();

  private:
    platform::Directory mBase;
    platform::Directory mRun;
    std::string mRunName;
    std::wstring mPath;
};
