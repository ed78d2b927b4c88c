/*
 * Runs the simulated serial line: Start opens a pty pair, keeps its slave end open and starts a
 * thread in Serve that reads the master end. Serve feeds each byte to one shared frame parser and
 * hands every completed request to each attached device in order. The answers are merged by
 * CollideAnswers and written back through WriteAll before the next byte is fed. mMutex guards the
 * parser and the device list, so attaching or detaching waits for any request being handled. Stop
 * wakes the thread through a pipe and joins it.
 */
#include "sim/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace sim {

// With no answer the line stays silent, and a single answer passes through untouched. Shorter
// answers AND only into the front of the line, so bytes past their end keep those of the longest
// answer.
std::vector<uint8_t> CollideAnswers(const std::vector<std::vector<uint8_t>>& answers) {
    if (answers.empty()) return {};
    if (answers.size() == 1) return answers.front();
    size_t length = 0;
    for (const auto& a : answers) length = std::max(length, a.size());
    std::vector<uint8_t> line(length, 0xFF);
    for (const auto& a : answers) {
        for (size_t i = 0; i < a.size(); ++i) line[i] &= a[i];
    }
    // Senders of answers that were alike still disturb each other's timing.
    for (size_t start = 0; start + 5 <= line.size(); ++start) {
        if (line[start] != 0xAA || line[start + 1] != 0xBB) continue;
        // The length is little-endian and counts the whole frame: bytes 05 00 give 5, the smallest
        // frame of header, length and checksum with an empty payload, which is why totals under 5
        // are skipped.
        const size_t total = static_cast<size_t>(line[start + 2] | (line[start + 3] << 8));
        if (start + total > line.size() || total < 5) continue;
        std::vector<uint8_t> frame(line.begin() + static_cast<std::ptrdiff_t>(start),
                                   line.begin() + static_cast<std::ptrdiff_t>(start + total));
        if (IsValidSerialFrame(frame)) line[start + total - 1] ^= 0x01;
    }
    return line;
}

SerialLine::~SerialLine() { Stop(); }

bool SerialLine::Start() {
    // A second Start while serving keeps the running line.
    if (mMaster >= 0) return true;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof(name)) != 0) {
        ::close(master);
        return false;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return false;
    }
    // Raw mode makes the pty pass bytes unchanged, with no line editing or echo; if the settings
    // cannot be read, they stay as they are.
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    // This pipe is how Stop wakes the thread out of poll.
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(slave);
        ::close(master);
        return false;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    mMaster = master;
    mSlaveHold = slave;
    mSlavePath = name;
    mStop = false;
    mThread = std::thread([this] { Serve(); });
    return true;
}

void SerialLine::Stop() {
    if (mMaster < 0) return;
    // mStop is set before the wake byte is written, so the thread sees it whether poll returns
    // through the pipe or the loop condition is checked first.
    mStop = true;
    const char wake = 1;
    (void)!::write(mWake[1], &wake, 1);
    if (mThread.joinable()) mThread.join();
    ::close(mWake[0]);
    ::close(mWake[1]);
    ::close(mSlaveHold);
    ::close(mMaster);
    // Resetting to -1 makes a later Stop, such as the destructor's, return at once, and lets Start
    // open a new pair.
    mWake[0] = mWake[1] = mSlaveHold = mMaster = -1;
}

void SerialLine::Attach(SerialDeviceFront* device) {
    std::lock_guard lock(mMutex);
    mDevices.push_back(device);
}

SerialDeviceFront& SerialLine::AddDevice(DeviceCore* core, uint8_t address, const SerialDeviceFront::Id& id) {
    auto device = std::make_unique<SerialDeviceFront>(core, address, id);
    SerialDeviceFront& ref = *device;
    std::lock_guard lock(mMutex);
    // The reference is taken before the move; the device stays in place inside its unique_ptr, so
    // the pointer in mDevices stays good until DetachAll.
    mOwned.push_back(std::move(device));
    mDevices.push_back(&ref);
    return ref;
}

void SerialLine::DetachAll() {
    std::lock_guard lock(mMutex);
    // This happens under the lock, and Serve holds the same lock while calling Handle, so Serve
    // never calls a device that is being destroyed.
    mDevices.clear();
    mOwned.clear();
}

void SerialLine::ResetCounts() {
    mToDevices = 0;
    mFromDevices = 0;
}

void SerialLine::WriteAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    // Called from Serve with mMutex held. After a partial write it continues from done; on EAGAIN
    // or EINTR it waits up to 50 ms for the pty to take more, and mStop ends the waiting.
    while (done < bytes.size() && !mStop) {
        const ssize_t n = ::write(mMaster, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd pfd{mMaster, POLLOUT, 0};
        ::poll(&pfd, 1, 50);
    }
    mFromDevices += done;
}

bool SerialLine::ReceivingFrame() const {
    std::lock_guard lock(mMutex);
    return mParser.Receiving();
}

void SerialLine::Serve() {
    constexpr int kWaitMs = 200;
    std::vector<uint8_t> buffer(4096);
    while (!mStop) {
        // Unread bytes stay in the pty, so a poll that finds nothing shows the line quiet from
        // the last read up to at least 'before', however late this thread ran in between.
        const auto before = mClock();
        int waitMs = kWaitMs;
        {
            std::lock_guard lock(mMutex);
            // The wait is shortened only while a frame is open: it ends 1 ms past GiveUpAfter, so
            // the quiet that Idle sees is longer than the limit. Example: last byte at 0 ms and
            // before at 100 ms leave 50 ms, so poll waits 51; once past that moment it waits 0.
            if (mParser.Receiving()) {
                const auto left = mParser.GiveUpAfter() - before;
                waitMs = left < left.zero()
                             ? 0
                             : static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                   std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1, kWaitMs));
            }
        }
        pollfd fds[2] = {{mMaster, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, waitMs);
        if (r == 0) {
            std::lock_guard lock(mMutex);
            mParser.Idle(before);
            continue;
        }
        if (r < 0) continue;
        // The wake pipe is checked before pending data, so a busy line does not hold up Stop.
        if ((fds[1].revents & POLLIN) != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(mMaster, buffer.data(), buffer.size());
        if (n <= 0) continue;
        // All bytes of one read share a single time stamp.
        const auto now = mClock();
        std::lock_guard lock(mMutex);
        for (ssize_t i = 0; i < n; ++i) {
            if (!mParser.Feed(buffer[static_cast<size_t>(i)], now)) continue;
            std::vector<std::vector<uint8_t>> answers;
            for (SerialDeviceFront* device : mDevices) {
                if (auto answer = device->Handle(mParser.Payload())) answers.push_back(std::move(*answer));
            }
            // The answer is written before the rest of this read is fed, so a second request in
            // the same buffer is handled after it.
            WriteAll(CollideAnswers(answers));
        }
        // Counted once taken in: a count seen means the receiver holds these bytes.
        mToDevices += static_cast<uint64_t>(n);
    }
}

}  // namespace sim
