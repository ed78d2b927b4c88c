/*
 * Converts between the C library's clock and Windows-style SystemTime and FileTime values. Calls
 * that read the time-zone state (localtime_r, mktime) take one shared mutex, so threads convert
 * one at a time; gmtime_r uses no zone and runs outside it. FileTime values count 100-nanosecond
 * ticks and sit kUnixEpochInFileTime above the same instant counted from the Unix epoch.
 */
#include "platform/clock.h"

#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

namespace platform {

namespace {
// The FileTime of the Unix epoch: added to ticks counted from 1970 to give a FileTime, subtracted
// to go back.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

// The C library keeps one time-zone state behind localtime_r and mktime; the progress
// thread reads the clock while the main thread converts times, so one caller at a time.
std::mutex& ZoneMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

SystemTime GetLocalTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    const time_t secs = tv.tv_sec;
    {
        std::lock_guard lock(ZoneMutex());
        localtime_r(&secs, &local);
    }
    SystemTime st;
    // tm counts years from 1900 and months from 0, SystemTime from 0 and 1; the milliseconds come
    // from the microseconds of gettimeofday, which tm does not carry.
    st.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    st.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    st.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    st.wDay = static_cast<uint16_t>(local.tm_mday);
    st.wHour = static_cast<uint16_t>(local.tm_hour);
    st.wMinute = static_cast<uint16_t>(local.tm_min);
    st.wSecond = static_cast<uint16_t>(local.tm_sec);
    st.wMilliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
    return st;
}

bool SystemTimeToFileTime(const SystemTime& st, FileTime* out) {
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999 || st.wYear < 1601 || st.wYear > 30827) {
        return false;
    }
    using namespace std::chrono;
    const year_month_day ymd{year{st.wYear}, month{st.wMonth}, day{st.wDay}};
    // The field checks above allow day 31 in any month; ok() rejects a day past the month's end,
    // such as day 31 of a 30-day month.
    if (!ymd.ok()) return false;
    const int64_t days = sys_days{ymd}.time_since_epoch().count();  // days since 1970-01-01
    const int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    // Example: one day after the epoch at 00:00:01.500 gives days 1, secs 86401 and ticks
    // 864015000000.
    const int64_t ticks = secs * 10000000LL + st.wMilliseconds * 10000LL;
    *out = static_cast<FileTime>(static_cast<int64_t>(kUnixEpochInFileTime) + ticks);
    return true;
}

bool LocalFileTimeToFileTime(FileTime local, FileTime* utc) {
    // Find the zone offset in force at that local time: read it as UTC, then ask the
    // library what offset applies there.
    const int64_t localSecs =
        (static_cast<int64_t>(local) - static_cast<int64_t>(kUnixEpochInFileTime)) / 10000000LL;
    const time_t asUtc = static_cast<time_t>(localSecs);
    tm broken{};
    if (gmtime_r(&asUtc, &broken) == nullptr) return false;
    // -1 lets mktime decide from its zone rules whether daylight saving applies at that time.
    broken.tm_isdst = -1;
    time_t real;
    {
        std::lock_guard lock(ZoneMutex());
        real = mktime(&broken);
    }
    // mktime also returns -1, legitimately, for the second before the epoch, which normalizes into
    // December of 1969 (tm_year 69, tm_mon 11); only another normalized day counts as failure.
    if (real == static_cast<time_t>(-1) &&
        !(broken.tm_year == 69 && broken.tm_mon == 11 && broken.tm_mday == 31)) {
        return false;
    }
    // Example: in a zone two hours ahead, local 12:00 read as UTC is a 12:00 broken-down time;
    // mktime takes it as local and returns the second of 10:00 UTC, so offset is 7200 and
    // 72000000000 ticks are subtracted.
    const int64_t offset = localSecs - static_cast<int64_t>(real);
    *utc = static_cast<FileTime>(static_cast<int64_t>(local) - offset * 10000000LL);
    return true;
}

FileTime UnixTimeToFileTime(int64_t seconds) {
    return static_cast<FileTime>(static_cast<int64_t>(kUnixEpochInFileTime) + seconds * 10000000LL);
}

int64_t MakeLocalTime(const SystemTime& st) {
    tm t{};
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    // Unlike SystemTimeToFileTime, nothing is checked here: mktime normalizes out-of-range fields,
    // such as month 13, into the next year.
    t.tm_isdst = -1;
    std::lock_guard lock(ZoneMutex());
    return static_cast<int64_t>(mktime(&t));
}

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace platform
