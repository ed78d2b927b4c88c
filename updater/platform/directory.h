// A directory held open by its descriptor: checked or made once, then reached, locked and
// emptied through that descriptor, so that a link swapped into the path later is never followed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

class Directory {
  public:
    // Called before each entry is removed, with its path relative to the directory emptied.
    using RemovalHook = std::function<void(const std::string& relative)>;

    Directory() = default;
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;

    // Opens path as a directory of this user's that no one else can enter, making it (mode
    // 0700) when missing. A link, another owner or any group or other permission leaves it
    // closed, with *reason saying which.
    static Directory OpenPrivate(const std::string& path, std::string* reason);
    // The same for the entry name of this directory, made and checked by descriptor.
    Directory OpenPrivateChild(const std::string& name, std::string* reason) const;

    bool IsOpen() const { return mFd >= 0; }
    // A path that reaches the directory through the held descriptor, wherever it has been moved.
    std::string Path() const;

    // Makes a subdirectory (mode 0700) under a fresh name that begins with prefix, opens it
    // and takes its lock; *name receives the name. Closed on failure, with *reason saying why.
    Directory MakeLockedChild(const std::string& prefix, std::string* name, std::string* reason);
    // Opens the child directory name; closed when it is no directory (a link included).
    Directory OpenChild(const std::string& name) const;
    // The names of the entries, without "." and "..".
    std::vector<std::string> EntryNames() const;

    // An advisory lock on the directory, held until Unlock or until the descriptor closes, also
    // when the process dies. Lock waits for it; TryLock is false when another holder has it.
    void Lock();
    bool TryLock();
    void Unlock();

    // Deletes the entry name: a directory with everything in it, a file, or a link (the link
    // itself). Every step goes from a descriptor, never through a path. False when something stays.
    bool RemoveChild(const std::string& name, const RemovalHook& hook = {});
    // Deletes everything in the directory; the directory itself stays.
    bool RemoveContents(const RemovalHook& hook = {});

  private:
    explicit Directory(int fd) : mFd(fd) {}
    static Directory OpenPrivateAt(int at, const std::string& path, std::string* reason);
    void Close();

    int mFd = -1;
};

}  // namespace platform
