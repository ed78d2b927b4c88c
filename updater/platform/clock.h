// Local time and sleeping.
#pragma once

#include <cstdint>

#include "platform/fs.h"

namespace platform {

// Broken-down time with the fields of Windows SYSTEMTIME.
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;  // 1..12
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

SystemTime GetLocalTime();

// Converts a broken-down time to a FILETIME count without any zone shift; false for an
// invalid date.
bool SystemTimeToFileTime(const SystemTime& st, FileTime* out);
// Shifts a FILETIME taken as local time to UTC, with the zone rules in force at that time.
bool LocalFileTimeToFileTime(FileTime local, FileTime* utc);
// Seconds since the Unix epoch to FILETIME.
FileTime UnixTimeToFileTime(int64_t seconds);

// mktime of the broken-down local time, the library deciding on daylight saving: seconds
// since the Unix epoch, or -1.
int64_t MakeLocalTime(const SystemTime& st);

void Sleep(uint32_t milliseconds);

}  // namespace platform
