// The library's log channel.
//
// Hosts install a callback with SetOrvaneLogCallback; null (the value at load) switches logging off.
//
// Inside the library a log site is one statement:
//
//   ORVANE_LOG_AT(90, "orvane::DeviceInfoDS::Init", kLogError)
//       << "Failed to create CLSID_SystemDeviceEnum, error " << hr;
//
// The first argument is the site's line number as hosts receive it: each site keeps its own
// number wherever the statement stands in the file, so editing or formatting the file changes
// nothing a host sees. A new site takes a number no other site of its file uses. The second is
// the function text exactly as the site reports it (namespace, classes and method joined by
// "::"); the macro adds __FILE__, which the build maps to the path below orvane/ (for example
// "src/windows/device_info_ds.cpp"). The record takes the installed callback when the statement
// begins and hands the finished text to it when the statement ends. Numbers are streamed in
// decimal: pass HRESULTs as signed 32-bit values and system error numbers as unsigned ones.
// ORVANE_LOG_TAGGED_AT(line, tag, function, severity) does the same with a tag other than "-",
// whose messages then carry a "[tag] " prefix.
#pragma once

#include "orvane/export.h"

#if defined(ORVANE_IMPLEMENTATION)
#include <cstdint>
#include <sstream>
#include <string>
#endif

namespace orvane {

enum LogSeverity : int {
    kLogInfo = 1,
    kLogWarning = 2,
    kLogError = 3,
};

// All strings are NUL-terminated UTF-8 and live until the call returns. The callback may run on
// several of the host's threads at once. `line` is the site's own fixed number, not the line of
// `file` where the statement stands (the two differ for most sites): read it as a site number.
using LogCallback = void (*)(const char* file, int line, const char* function, int severity,
                             const char* message);

// A plain store: records begun afterwards use the new callback.
ORVANE_EXPORT void SetOrvaneLogCallback(LogCallback callback);

#if defined(ORVANE_IMPLEMENTATION)

// The callback installed right now (null when logging is off).
LogCallback CurrentLogCallback();

// One log statement: built at its start, flushed to the callback when destroyed.
class LogRecord {
  public:
    LogRecord(const char* tag, const char* file, const char* function, int severity, int line);
    ~LogRecord();

    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    std::ostringstream& stream() { return text_; }

  private:
    std::string tag_;
    std::string file_;
    std::string function_;
    int32_t severity_;
    int32_t line_;
    LogCallback callback_;
    std::ostringstream text_;
};

#define ORVANE_LOG_TAGGED_AT(line, tag, function, severity) \
    ::orvane::LogRecord((tag), __FILE__, (function), (severity), (line)).stream()
#define ORVANE_LOG_AT(line, function, severity) ORVANE_LOG_TAGGED_AT(line, "-", function, severity)

#endif  // ORVANE_IMPLEMENTATION

}  // namespace orvane
