// Collects what the library logs, from any thread, for tests that check log records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orvane::testing_support {

struct LogLine {
    std::string file;
    int line;
    std::string function;
    int severity;
    std::string message;
};

inline std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::vector<LogLine>& LogLines() {
    static std::vector<LogLine> lines;
    return lines;
}

// Install with SetOrvaneLogCallback(CollectLog).
inline void CollectLog(const char* file, int line, const char* function, int severity, const char* message) {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogLines().push_back({file, line, function, severity, message});
}

inline void ClearLog() {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogLines().clear();
}

inline std::vector<LogLine> CollectedLog() {
    std::lock_guard<std::mutex> lock(LogMutex());
    return LogLines();
}

}  // namespace orvane::testing_support
