// The numbers the Windows services report and take: system error numbers and the wait
// without a time-out. One definition for every stand-in.
#pragma once

#include <cstdint>

namespace platform {

// System error numbers as GetLastError and the overlapped calls report them.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// A wait without a time-out.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace platform
