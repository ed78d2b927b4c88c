#include "orvane/log.h"

#include <atomic>

namespace orvane {
namespace {

// Written only by SetOrvaneLogCallback. Relaxed atomic: a lock-free plain store and load that
// stays well defined when a host switches callbacks while other threads log.
std::atomic<LogCallback> g_log_callback{nullptr};

}  // namespace

void SetOrvaneLogCallback(LogCallback callback) { g_log_callback.store(callback, std::memory_order_relaxed); }

LogCallback CurrentLogCallback() { return g_log_callback.load(std::memory_order_relaxed); }

LogRecord::LogRecord(const char* tag, const char* file, const char* function, int severity, int line)
    : tag_(tag ? tag : ""),
      file_(file ? file : ""),
      function_(function ? function : ""),
      severity_(severity),
      line_(line),
      callback_(CurrentLogCallback()) {}

LogRecord::~LogRecord() {
    if (!callback_) return;
    std::string message;
    if (!tag_.empty() && tag_ != "-") {
        message = "[" + tag_ + "] " + text_.str();
    } else {
        message = text_.str();
    }
    callback_(file_.c_str(), line_, function_.c_str(), severity_, message.c_str());
}

}  // namespace orvane
