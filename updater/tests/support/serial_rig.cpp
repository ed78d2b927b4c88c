/*
 * Provides the serial test rigs and helpers for tests that race the simulated line's own thread.
 * SerialRig starts a simulated line and only when that succeeds sets the serial ports variable to
 * map its port name to the line's slave path for the rig's lifetime. AddDevice and AddFront push
 * onto mCores and mFronts in step, so Device(i) and Core(i) refer to the same device. RawPty opens
 * a raw pty pair and keeps the slave end open, while the test writes, reads and inspects queued
 * input through the master.
 */
#include "tests/support/serial_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/serial.h"

namespace testsupport {

ScopedSerialPorts::ScopedSerialPorts(const std::string& value) {
    // The old value is kept so the destructor can restore it, or unset the variable when there was
    // none.
    if (const char* old = std::getenv(platform::kSerialPortsVariable)) mOld = old;
    ::setenv(platform::kSerialPortsVariable, value.c_str(), 1);
}

ScopedSerialPorts::~ScopedSerialPorts() {
    if (mOld) {
        ::setenv(platform::kSerialPortsVariable, mOld->c_str(), 1);
    } else {
        ::unsetenv(platform::kSerialPortsVariable);
    }
}

bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // The condition is checked once more at the deadline, so one that became true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

sim::SerialDeviceFront::Id MakeId(uint8_t seed) {
    sim::SerialDeviceFront::Id id{};
    // Bytes wrap modulo 256: seed 250 gives 250 to 255, then 0, 1 and so on.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
    return id;
}

ScriptedFront::ScriptedFront(uint8_t address, Answer answer)
    : sim::SerialDeviceFront(nullptr, address, MakeId(0)), mAnswer(std::move(answer)) {}

std::optional<std::vector<uint8_t>> ScriptedFront::Handle(const std::vector<uint8_t>& request) {
    // Every request is counted, including those the answer leaves unanswered.
    ++requests;
    auto payload = mAnswer(request);
    // An answer of nullopt is passed on as nullopt, so the request gets no frame back.
    if (!payload) return std::nullopt;
    return sim::EncodeSerialFrame(*payload);
}

sim::SerialLine::Clock StandingClock() {
    // Always returns the clock's epoch, so no time ever passes for the receiver.
    return [] { return std::chrono::steady_clock::time_point{}; };
}

SerialRig::SerialRig(const std::string& portName, sim::SerialLine::Clock clock)
    : mPortName(portName), mLine(std::move(clock)) {
    // When Start fails, the ports variable stays untouched and Ok() reports false; tests assert
    // Ok() first.
    mOk = mLine.Start();
    // The variable's value has the form portName=slave path.
    if (mOk) mPorts = std::make_unique<ScopedSerialPorts>(portName + "=" + mLine.SlavePath());
}

// Stop runs in the body, before members such as the cores and the fronts are destroyed.
SerialRig::~SerialRig() { mLine.Stop(); }

sim::SerialDeviceFront& SerialRig::AddDevice(uint8_t address, uint8_t idSeed) {
    // Cores are pushed in step with the fronts, so index i names the same device in both.
    mCores.push_back(std::make_unique<sim::DeviceCore>());
    mFronts.push_back(&mLine.AddDevice(mCores.back().get(), address, MakeId(idSeed)));
    return *mFronts.back();
}

void SerialRig::AddFront(std::unique_ptr<sim::SerialDeviceFront> front) {
    mFronts.push_back(front.get());
    // A null placeholder keeps mCores aligned with mFronts for fronts that have no core.
    mCores.push_back(nullptr);
    mLine.Attach(front.get());
    // The rig owns custom fronts until it is destroyed; mFronts only points at them.
    mCustom.push_back(std::move(front));
}

RawPty::RawPty() {
    // O_NOCTTY keeps the pty from becoming the controlling terminal; O_CLOEXEC keeps it out of
    // child processes.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On any failure the members stay at -1, so Ok() is false.
    if (master < 0) return;
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return;
    }
    // The slave is opened here so raw mode can be set on it and WaitQueued can query its input
    // queue.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    mMaster = master;
    mSlaveHold = slave;
    mSlavePath = name;
}

RawPty::~RawPty() {
    if (mSlaveHold >= 0) ::close(mSlaveHold);
    if (mMaster >= 0) ::close(mMaster);
}

void RawPty::Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A partial write resumes at done; zero, EAGAIN or EINTR wait up to 50 ms for room and
        // retry, and any other error returns with the rest unwritten.
        const ssize_t n = ::write(mMaster, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{mMaster, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
        }
    }
}

std::vector<uint8_t> RawPty::Read(size_t count, int timeoutMs) {
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (out.size() < count) {
        pollfd pfd{mMaster, POLLIN, 0};
        // Each poll waits up to timeoutMs, so bytes that keep trickling in can stretch the total
        // well past it.
        if (::poll(&pfd, 1, timeoutMs) <= 0) break;
        // At most the bytes still wanted are read, so nothing beyond count is taken from the
        // master.
        const ssize_t n = ::read(mMaster, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool RawPty::WaitQueued(size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int queued = 0;
        // TIOCINQ on the held slave counts bytes written through the master and not yet read at
        // the slave end.
        if (::ioctl(mSlaveHold, TIOCINQ, &queued) != 0) return false;
        if (queued >= 0 && static_cast<size_t>(queued) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
