// What the system says of this process's threads, for tests that count them or need to know that
// one is blocked.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace orvane::test {

// The threads of this process as the system lists them: a thread is there once made, and can stay
// listed for a moment after it was joined.
inline int ProcessThreads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// Whether the thread sleeps in the kernel (waits for a lock, a condition or a thread), read from
// its stat record without allocating.
inline bool ThreadSleeps(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(thread));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    const ssize_t length = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    if (length <= 0) return false;
    buffer[length] = '\0';
    const char* end_of_name = std::strrchr(buffer, ')');
    return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'S';
}

}  // namespace orvane::test
