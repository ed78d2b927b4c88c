/*
 * Keeps a directory as an open descriptor and does every later step relative to it with the *at
 * calls. OpenPrivateAt makes or opens a directory with O_NOFOLLOW, then checks owner and mode on
 * the descriptor it got; MakeLockedChild adds a randomly named, flock-locked subdirectory. Removal
 * is a mutual recursion: RemoveEntryAt tries each name as a directory, empties it through
 * RemoveContentsAt and removes it, and unlinks whatever refuses to open as a directory. Moves hand
 * the descriptor over, so exactly one object closes it.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace platform {

namespace {

// O_NOFOLLOW makes a final link fail with ELOOP and O_DIRECTORY makes any other non-directory fail
// with ENOTDIR; RemoveEntryAt tells entries apart by these errors.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Bounds the random names MakeLockedChild tries before giving up.
constexpr int kNameTries = 100;

// Any failure to copy or open the descriptor yields an empty list, and a readdir error ends the
// loop, so an unreadable directory reads as empty.
std::vector<std::string> ReadNames(int fd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given; the caller keeps its own.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return names;
    DIR* dir = fdopendir(own);
    if (dir == nullptr) {
        close(own);
        return names;
    }
    // The copy shares its position with the caller's descriptor: read from the start.
    rewinddir(dir);
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

// Declared ahead because RemoveContentsAt and RemoveEntryAt call each other.
bool RemoveEntryAt(int parent, const std::string& name, const std::string& relative,
                   const Directory::RemovalHook& hook);

// Goes on past a failed entry so as much as possible is removed; example: prefix "run/" and entry
// "log" hand the hook "run/log".
bool RemoveContentsAt(int fd, const std::string& prefix, const Directory::RemovalHook& hook) {
    bool ok = true;
    for (const std::string& name : ReadNames(fd)) {
        if (!RemoveEntryAt(fd, name, prefix + name, hook)) ok = false;
    }
    return ok;
}

bool RemoveEntryAt(int parent, const std::string& name, const std::string& relative,
                   const Directory::RemovalHook& hook) {
    // The hook runs before the attempt, also for an entry that turns out to be gone already.
    if (hook) hook(relative);
    const int fd = openat(parent, name.c_str(), kOpenFlags);
    if (fd < 0) {
        // Already gone counts as removed.
        if (errno == ENOENT) return true;
        // A file or a link: the name goes, never what a link points to.
        if (errno != ENOTDIR && errno != ELOOP) return false;
        return unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    // Each nested level adds one recursion and one open descriptor until it is emptied.
    bool ok = RemoveContentsAt(fd, relative + "/", hook);
    close(fd);
    // AT_REMOVEDIR succeeds only on an empty directory, so the result is whether everything inside
    // went.
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return ok;
    // The name was swapped for a link or a file meanwhile: that goes, its target stays.
    if (errno == ENOTDIR) return unlinkat(parent, name.c_str(), 0) == 0 && ok;
    // ENOENT means something else removed it meanwhile; any other error leaves it in place and
    // reports false.
    return errno == ENOENT && ok;
}

}  // namespace

Directory::~Directory() { Close(); }

Directory::Directory(Directory&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }

// The self check keeps Close from shutting the descriptor about to be kept.
Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        Close();
        mFd = other.mFd;
        other.mFd = -1;
    }
    return *this;
}

void Directory::Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

Directory Directory::OpenPrivateAt(int at, const std::string& path, std::string* reason) {
    // EEXIST is accepted: an existing entry then passes the same checks as a new one; the 0700
    // mode of a new one is further narrowed by the umask only.
    if (mkdirat(at, path.c_str(), 0700) != 0 && errno != EEXIST) {
        *reason = std::string("cannot be made: ") + std::strerror(errno);
        return Directory();
    }
    Directory dir(openat(at, path.c_str(), kOpenFlags));
    if (!dir.IsOpen()) {
        // Saved because fstatat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        if (fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            *reason = "is a symbolic link";
        } else if (error == ENOTDIR) {
            *reason = "is not a directory";
        } else {
            *reason = std::string("cannot be opened: ") + std::strerror(error);
        }
        return Directory();
    }
    // Checked on the open descriptor: what is checked is what is used.
    struct stat st {};
    if (fstat(dir.mFd, &st) != 0) {
        *reason = std::string("cannot be examined: ") + std::strerror(errno);
        return Directory();
    }
    if (st.st_uid != geteuid()) {
        *reason = "belongs to another user";
        return Directory();
    }
    // Any group or other bit refuses it; example: mode 0750 masks to 0050 and the reason reads
    // "mode 0750", the 07777 mask showing setuid, setgid and sticky bits too.
    if ((st.st_mode & 0077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *reason = std::string("is open to other users (mode ") + mode + ")";
        return Directory();
    }
    return dir;
}

Directory Directory::OpenPrivate(const std::string& path, std::string* reason) {
    return OpenPrivateAt(AT_FDCWD, path, reason);
}

Directory Directory::OpenPrivateChild(const std::string& name, std::string* reason) const {
    if (mFd < 0) {
        *reason = "cannot be reached";
        return Directory();
    }
    return OpenPrivateAt(mFd, name, reason);
}

// Reaches the directory only while mFd is open; the text is built from mFd as it stands, -1
// included.
std::string Directory::Path() const { return "/proc/self/fd/" + std::to_string(mFd); }

Directory Directory::MakeLockedChild(const std::string& prefix, std::string* name, std::string* reason) {
    if (mFd < 0) {
        *reason = "cannot be reached";
        return Directory();
    }
    std::random_device random;
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        char suffix[16];
        // Eight hex digits padded with zeros, e.g. 0x1a2b gives "00001a2b"; EEXIST only moves on
        // to another name, any other mkdirat error stops.
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        const std::string candidate = prefix + suffix;
        if (mkdirat(mFd, candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            *reason = std::string("cannot hold a run directory: ") + std::strerror(errno);
            return Directory();
        }
        Directory child = OpenChild(candidate);
        // A child that cannot be opened or locked is removed again; it is new and empty, so
        // AT_REMOVEDIR is enough.
        if (!child.IsOpen() || !child.TryLock()) {
            *reason = std::string("cannot hold a run directory: ") + std::strerror(errno);
            unlinkat(mFd, candidate.c_str(), AT_REMOVEDIR);
            return Directory();
        }
        *name = candidate;
        return child;
    }
    *reason = "cannot hold a run directory: no free name was found";
    return Directory();
}

Directory Directory::OpenChild(const std::string& name) const {
    if (mFd < 0) return Directory();
    return Directory(openat(mFd, name.c_str(), kOpenFlags));
}

std::vector<std::string> Directory::EntryNames() const {
    return mFd >= 0 ? ReadNames(mFd) : std::vector<std::string>{};
}

void Directory::Lock() {
    // Retries only when a signal interrupts the wait; any other error returns with no lock and no
    // report.
    while (mFd >= 0 && flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool Directory::TryLock() {
    int rc;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once rather than wait.
        rc = mFd >= 0 ? flock(mFd, LOCK_EX | LOCK_NB) : -1;
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void Directory::Unlock() {
    if (mFd >= 0) flock(mFd, LOCK_UN);
}

bool Directory::RemoveChild(const std::string& name, const RemovalHook& hook) {
    // The name doubles as the relative path, so the hook sees paths from this directory.
    return mFd >= 0 && RemoveEntryAt(mFd, name, name, hook);
}

bool Directory::RemoveContents(const RemovalHook& hook) {
    // An empty prefix makes the hook's paths relative to this directory.
    return mFd >= 0 && RemoveContentsAt(mFd, "", hook);
}

}  // namespace platform
