/*
 * Emulates the Windows COM-port calls on Linux terminals opened non-blocking. ReadFile and
 * WriteFile first try the transfer at once; what cannot finish becomes a heap PendingIo linked
 * from the caller's Overlapped, from its IoEvent and from the SerialFile's read or write slot.
 * Nothing runs in the background: a transfer moves only when WaitForSingleObject or
 * GetOverlappedResult polls it, and Finish stores the result in the Overlapped, signals the event,
 * unlinks the record and deletes it. Errors go to a per-thread last-error value in Windows
 * numbering.
 */
#include "platform/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/text.h"

namespace platform {

namespace {
// Written by FailWith and SetLastError, read by GetLastError; each thread sees only its own value.
thread_local uint32_t tLastError = 0;

// Anything not listed, such as EIO from a hung-up line, reports kErrorGenFailure.
uint32_t ErrorFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return kErrorSharingViolation;
        case EBADF:
            return kErrorInvalidHandle;
        case EINVAL:
            return kErrorInvalidParameter;
        default:
            return kErrorGenFailure;
    }
}

// Returns false so a failing path can record its error and return in one statement.
bool FailWith(uint32_t error) {
    tLastError = error;
    return false;
}

struct SerialPair {
    std::wstring name;
    std::string path;
};

// Read afresh on each call, so a changed environment is seen by the next enumeration or open.
// Items without '=', with an empty name or an empty path are skipped: "COM5=/dev/pts/7;;bad;=x"
// yields only the COM5 pair. Duplicate names are kept in order, so the first one wins on lookup.
std::vector<SerialPair> ConfiguredPorts() {
    std::vector<SerialPair> pairs;
    const char* text = std::getenv(kSerialPortsVariable);
    if (text == nullptr) return pairs;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string_view item = rest.substr(0, end);
        // The last item has no ';' after it; rest becomes empty and the loop ends after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) continue;
        pairs.push_back({NarrowToWide(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
    return pairs;
}

// A tty that the kernel backs with a device; 8250 slots without a UART report type 0.
bool IsDeviceBackedTty(const std::string& entry) {
    const std::string base = "/sys/class/tty/" + entry;
    if (access((base + "/device").c_str(), F_OK) != 0) return false;
    std::ifstream type(base + "/type");
    int value = -1;
    // A missing or unreadable type file counts as device-backed; only a readable 0 excludes the
    // entry.
    if (type >> value) return value != 0;
    return true;
}

struct BaudSpeed {
    uint32_t baud;
    speed_t speed;
};
// The only rates accepted; SpeedOf gives B0 for any other, which SetCommState refuses.
constexpr BaudSpeed kBaudSpeeds[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},
                                     {57600, B57600},   {115200, B115200}, {230400, B230400},
                                     {460800, B460800}, {921600, B921600}};

speed_t SpeedOf(uint32_t baud) {
    for (const BaudSpeed& b : kBaudSpeeds) {
        if (b.baud == baud) return b.speed;
    }
    return B0;
}

// A speed outside the table, e.g. a line left at B4800, reads back as BaudRate 0.
uint32_t BaudOf(speed_t speed) {
    for (const BaudSpeed& b : kBaudSpeeds) {
        if (b.speed == speed) return b.baud;
    }
    return 0;
}
}  // namespace

// One running transfer. done counts bytes a write has already sent; a read keeps no partial
// progress because it finishes on its first non-empty read.
struct PendingIo {
    SerialHandle handle = nullptr;
    Overlapped* overlapped = nullptr;
    IoEvent* event = nullptr;
    bool isWrite = false;
    uint8_t* readBuffer = nullptr;
    const uint8_t* writeBuffer = nullptr;
    uint32_t size = 0;
    uint32_t done = 0;
};

// io is the transfer that will signal this event, or null when none is bound.
struct IoEvent {
    bool signalled = false;
    PendingIo* io = nullptr;
};

// At most one read and one write per handle; StartIo refuses a second with kErrorInvalidParameter.
struct SerialFile {
    int fd = -1;
    PendingIo* read = nullptr;
    PendingIo* write = nullptr;
};

namespace {
// The completion point of every pending transfer: the result lands where GetOverlappedResult reads
// it, the event is signalled, and the Overlapped, event and handle links to io are cleared before
// the record is deleted.
void Finish(PendingIo* io, uint32_t error, uint32_t count) {
    io->overlapped->Internal = error;
    io->overlapped->InternalHigh = count;
    io->overlapped->pending = nullptr;
    if (io->event != nullptr) {
        io->event->signalled = true;
        io->event->io = nullptr;
    }
    if (io->handle != nullptr) {
        if (io->handle->read == io) io->handle->read = nullptr;
        if (io->handle->write == io) io->handle->write = nullptr;
    }
    delete io;
}

// One step of a running transfer once poll said the descriptor is ready.
void Advance(PendingIo* io) {
    const int fd = io->handle->fd;
    if (io->isWrite) {
        // Resumes at done, so a 100-byte write that sent 60 bytes earlier offers the last 40 now;
        // a short write stays pending for the next poll.
        const ssize_t n = ::write(fd, io->writeBuffer + io->done, io->size - io->done);
        if (n > 0) {
            io->done += static_cast<uint32_t>(n);
            if (io->done == io->size) Finish(io, kErrorSuccess, io->done);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Finish(io, ErrorFromErrno(errno), io->done);
        }
        return;
    }
    // Completes with whatever arrived, e.g. 3 bytes into a 64-byte buffer finishes with count 3.
    const ssize_t n = ::read(fd, io->readBuffer, io->size);
    if (n > 0) {
        Finish(io, kErrorSuccess, static_cast<uint32_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A hung-up line reads as end of file or EIO.
        Finish(io, n == 0 ? kErrorGenFailure : ErrorFromErrno(errno), 0);
    }
}

// Tries the transfer once without blocking. True when it completed at once, including a
// zero-length request, which never touches the descriptor; otherwise a PendingIo is queued and the
// result is false with kErrorIoPending, or false with the mapped errno on a hard failure.
bool StartIo(SerialHandle handle, Overlapped* ov, bool isWrite, uint8_t* rbuf, const uint8_t* wbuf,
             uint32_t size) {
    if (handle == nullptr || handle->fd < 0 || ov == nullptr) return FailWith(kErrorInvalidHandle);
    // An Overlapped that still carries a pending transfer cannot start another one.
    if ((isWrite ? handle->write : handle->read) != nullptr || ov->pending != nullptr) {
        return FailWith(kErrorInvalidParameter);
    }
    // Cleared first so a result left from the record's previous use is never reported.
    ov->Internal = kErrorSuccess;
    ov->InternalHigh = 0;
    uint32_t done = 0;
    if (size == 0) {
        if (ov->hEvent != nullptr) ov->hEvent->signalled = true;
        return true;
    }
    const ssize_t n = isWrite ? ::write(handle->fd, wbuf, size) : ::read(handle->fd, rbuf, size);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ov->Internal = ErrorFromErrno(errno);
        return FailWith(ov->Internal);
    }
    // A zero-byte read counts as a hung-up line, as in Advance.
    if (n == 0 && !isWrite) {
        ov->Internal = kErrorGenFailure;
        return FailWith(kErrorGenFailure);
    }
    if (n > 0) done = static_cast<uint32_t>(n);
    // A read finishes on any bytes; a write only when all are out, so a partial write becomes
    // pending with done set to what was sent.
    if (n > 0 && (!isWrite || done == size)) {
        ov->InternalHigh = done;
        if (ov->hEvent != nullptr) ov->hEvent->signalled = true;
        return true;
    }
    auto* io = new PendingIo;
    io->handle = handle;
    io->overlapped = ov;
    io->event = ov->hEvent;
    io->isWrite = isWrite;
    io->readBuffer = rbuf;
    io->writeBuffer = wbuf;
    io->size = size;
    io->done = done;
    ov->pending = io;
    if (io->event != nullptr) {
        // An event serves one transfer at a time; the transfer bound before loses its event and no
        // longer signals through it.
        if (io->event->io != nullptr) io->event->io->event = nullptr;
        io->event->io = io;
    }
    (isWrite ? handle->write : handle->read) = io;
    // Pending is reported as Windows does: false, with kErrorIoPending as the last error.
    return FailWith(kErrorIoPending);
}

// Waits up to timeoutMs (negative: no limit) for the transfer to move, then moves it.
void PollAndAdvance(PendingIo* io, int timeoutMs) {
    pollfd pfd{io->handle->fd, static_cast<short>(io->isWrite ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&pfd, 1, timeoutMs);
    if (r > 0) {
        Advance(io);
    } else if (r < 0 && errno != EINTR) {
        // A failed poll ends the transfer, a write keeping the bytes already sent in its count; a
        // time-out (r == 0) leaves it running.
        Finish(io, ErrorFromErrno(errno), io->isWrite ? io->done : 0);
    }
}
}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t error) { tLastError = error; }
uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

// readdir gives no order, so kernel names are sorted for a stable list; pair names follow in their
// configured order. False only when /sys/class/tty cannot be opened and the variable is unset.
bool EnumerateSerialPorts(std::vector<std::wstring>* names) {
    names->clear();
    const char* configured = std::getenv(kSerialPortsVariable);
    DIR* dir = ::opendir("/sys/class/tty");
    if (dir == nullptr && configured == nullptr) return false;
    if (dir != nullptr) {
        std::vector<std::string> found;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (IsDeviceBackedTty(name)) found.push_back(name);
        }
        ::closedir(dir);
        std::sort(found.begin(), found.end());
        for (const auto& name : found) names->push_back(NarrowToWide("/dev/" + name));
    }
    for (const auto& pair : ConfiguredPorts()) names->push_back(pair.name);
    return true;
}

SerialHandle CreateSerialFile(std::wstring_view path) {
    // The Win32 device prefix, as in "\\.\COM3"; it is stripped so the name compares with the port
    // list.
    constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
    std::wstring_view name = path;
    if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix) name.remove_prefix(kDevicePrefix.size());
    // A pair's name, exactly as listed, else as Windows takes device names: in any case.
    std::string native;
    const std::vector<SerialPair> pairs = ConfiguredPorts();
    for (const auto& pair : pairs) {
        if (pair.name == name) {
            native = pair.path;
            break;
        }
    }
    // Runs only without an exact match; the first pair equal regardless of case wins, so "com5"
    // opens COM5's path.
    for (size_t i = 0; native.empty() && i < pairs.size(); ++i) {
        if (WideCompareNoCase(pairs[i].name, name) == 0) native = pairs[i].path;
    }
    if (native.empty()) {
        // Not a pair name: only an absolute path is opened, so an unknown "COM9" fails with
        // kErrorFileNotFound without touching the file system.
        if (name.empty() || name.front() != L'/') {
            SetLastError(kErrorFileNotFound);
            return kInvalidHandleValue;
        }
        native = WideToNarrow(name);
    }
    // O_NONBLOCK lets reads and writes return at once so the overlapped model can poll; O_NOCTTY
    // keeps the port from becoming the controlling terminal.
    const int fd = ::open(native.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return kInvalidHandleValue;
    }
    // Only terminals are accepted; a regular file is refused with kErrorInvalidParameter.
    if (!::isatty(fd)) {
        ::close(fd);
        SetLastError(kErrorInvalidParameter);
        return kInvalidHandleValue;
    }
    // No sharing: a second opener of the same port is turned away.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close can change errno.
        const int err = errno;
        ::close(fd);
        SetLastError(err == EWOULDBLOCK ? kErrorSharingViolation : ErrorFromErrno(err));
        return kInvalidHandleValue;
    }
    auto* file = new SerialFile;
    file->fd = fd;
    SetLastError(kErrorSuccess);
    return file;
}

bool CloseHandle(SerialHandle handle) {
    if (handle == nullptr) return FailWith(kErrorInvalidHandle);
    // Running transfers end with kErrorOperationAborted and signal their events before the
    // descriptor is closed and the record freed.
    CancelIo(handle);
    ::close(handle->fd);
    delete handle;
    return true;
}

bool GetCommState(SerialHandle handle, Dcb* dcb) {
    if (handle == nullptr || dcb == nullptr) return FailWith(kErrorInvalidHandle);
    termios tio{};
    if (::tcgetattr(handle->fd, &tio) != 0) return FailWith(ErrorFromErrno(errno));
    Dcb d;
    // The output speed stands for both directions, since SetCommState sets both to one value.
    d.BaudRate = BaudOf(::cfgetospeed(&tio));
    d.fBinary = 1;
    d.fParity = (tio.c_iflag & INPCK) != 0;
    const bool hardware = (tio.c_cflag & CRTSCTS) != 0;
    d.fOutxCtsFlow = hardware;
    d.fOutxDsrFlow = 0;
    // DTR is always reported enabled; RTS reads as handshake only when CRTSCTS is on.
    d.fRtsControl = hardware ? kRtsControlHandshake : kRtsControlEnable;
    d.fDtrControl = kDtrControlEnable;
    // A COM port comes without software flow control; the IXON a Linux tty starts with is a
    // terminal default that would eat 0x11 and 0x13 out of binary frames, so it is not reported.
    d.fOutX = 0;
    d.fInX = 0;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            d.ByteSize = 5;
            break;
        case CS6:
            d.ByteSize = 6;
            break;
        case CS7:
            d.ByteSize = 7;
            break;
        default:
            d.ByteSize = 8;
            break;
    }
    d.Parity =
        (tio.c_cflag & PARENB) == 0 ? kNoParity : ((tio.c_cflag & PARODD) != 0 ? kOddParity : kEvenParity);
    d.StopBits = (tio.c_cflag & CSTOPB) != 0 ? kTwoStopBits : kOneStopBit;
    d.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    d.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    d.EofChar = static_cast<char>(tio.c_cc[VEOF]);
    *dcb = d;
    return true;
}

bool SetCommState(SerialHandle handle, const Dcb& dcb) {
    if (handle == nullptr) return FailWith(kErrorInvalidHandle);
    const speed_t speed = SpeedOf(dcb.BaudRate);
    // Checked before anything changes, so a bad Dcb leaves the line as it was.
    if (speed == B0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > kEvenParity ||
        (dcb.StopBits != kOneStopBit && dcb.StopBits != kTwoStopBits)) {
        return FailWith(kErrorInvalidParameter);
    }
    termios tio{};
    if (::tcgetattr(handle->fd, &tio) != 0) return FailWith(ErrorFromErrno(errno));
    // Binary line: no echo, no line editing, no translation of any byte.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // These fields are rebuilt from the Dcb below, so none of the previous settings carry over.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // ByteSize is 5..8 after the check above, so the index selects CS5..CS8.
    tio.c_cflag |= kSizes[dcb.ByteSize - 5];
    if (dcb.Parity != kNoParity) tio.c_cflag |= PARENB | (dcb.Parity == kOddParity ? PARODD : 0);
    if (dcb.fParity) tio.c_iflag |= INPCK;
    if (dcb.StopBits == kTwoStopBits) tio.c_cflag |= CSTOPB;
    // termios has a single CRTSCTS bit for both directions, so either flag turns it on.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == kRtsControlHandshake) tio.c_cflag |= CRTSCTS;
    if (dcb.fOutX) tio.c_iflag |= IXON;
    if (dcb.fInX) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    // Non-canonical reads of at least one byte with no inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(handle->fd, TCSANOW, &tio) != 0) return FailWith(ErrorFromErrno(errno));
    // Modem lines; a pty has none, which is no error.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    const bool dtrOn = dcb.fDtrControl == kDtrControlEnable;
    // Any value other than Enable clears the line, kRtsControlHandshake included.
    const bool rtsOn = dcb.fRtsControl == kRtsControlEnable;
    for (auto [bits, on] : {std::pair{&dtr, dtrOn}, std::pair{&rts, rtsOn}}) {
        if (::ioctl(handle->fd, on ? TIOCMBIS : TIOCMBIC, bits) != 0 && errno != ENOTTY && errno != EINVAL) {
            return FailWith(ErrorFromErrno(errno));
        }
    }
    return true;
}

bool PurgeComm(SerialHandle handle, uint32_t flags) {
    if (handle == nullptr) return FailWith(kErrorInvalidHandle);
    // Aborts complete with count 0, even for a write that already sent part of its bytes; CancelIo
    // instead keeps a write's count.
    if ((flags & kPurgeTxAbort) != 0 && handle->write != nullptr)
        Finish(handle->write, kErrorOperationAborted, 0);
    if ((flags & kPurgeRxAbort) != 0 && handle->read != nullptr)
        Finish(handle->read, kErrorOperationAborted, 0);
    const bool rx = (flags & kPurgeRxClear) != 0;
    const bool tx = (flags & kPurgeTxClear) != 0;
    if (rx || tx) {
        // Both clear flags together become a single TCIOFLUSH.
        if (::tcflush(handle->fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) != 0) {
            return FailWith(ErrorFromErrno(errno));
        }
    }
    return true;
}

// Starts non-signalled and unbound; once signalled it stays so until ResetEvent.
IoEvent* CreateIoEvent() { return new IoEvent; }

void CloseIoEvent(IoEvent* event) {
    if (event == nullptr) return;
    // A transfer still bound to the event is detached so Finish never writes through the deleted
    // event.
    if (event->io != nullptr) event->io->event = nullptr;
    delete event;
}

void ResetEvent(IoEvent* event) {
    if (event != nullptr) event->signalled = false;
}

// Drives the I/O itself: while the event is unsignalled and bound, it polls the bound transfer for
// the time left and advances it, looping until Finish signals the event or the deadline passes. A
// zero time-out still gives the bound transfer one non-blocking poll.
uint32_t WaitForSingleObject(IoEvent* event, uint32_t timeoutMs) {
    if (event == nullptr) return kWaitFailed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (event->signalled) return kWaitObject0;
        int remaining = -1;
        if (timeoutMs != kInfinite) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // With a transfer bound, a passed deadline only shortens the poll to 0; the check
            // after the poll then ends the wait.
            if (left <= 0 && event->io == nullptr) return kWaitTimeout;
            remaining = static_cast<int>(std::max<int64_t>(left, 0));
        }
        if (event->io == nullptr) {
            // Nothing bound that could signal it.
            if (remaining < 0) return kWaitFailed;
            // A finite wait on it sleeps out the remainder and reports a time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(remaining));
            return kWaitTimeout;
        }
        PollAndAdvance(event->io, remaining);
        if (!event->signalled && remaining == 0) return kWaitTimeout;
    }
}

// The buffer is kept by a pending read and must stay valid until the transfer finishes.
bool ReadFile(SerialHandle handle, void* buffer, uint32_t size, Overlapped* overlapped) {
    return StartIo(handle, overlapped, false, static_cast<uint8_t*>(buffer), nullptr, size);
}

bool WriteFile(SerialHandle handle, const void* buffer, uint32_t size, Overlapped* overlapped) {
    return StartIo(handle, overlapped, true, nullptr, static_cast<const uint8_t*>(buffer), size);
}

// The handle is not consulted; the result comes from the Overlapped alone.
bool GetOverlappedResult(SerialHandle handle, Overlapped* overlapped, uint32_t* transferred, bool wait) {
    if (overlapped == nullptr) return FailWith(kErrorInvalidParameter);
    if (transferred != nullptr) *transferred = 0;
    if (overlapped->pending != nullptr) {
        if (!wait) return FailWith(kErrorIoIncomplete);
        PendingIo* io = overlapped->pending;
        // With an event the wait advances the transfer; without one the transfer is polled
        // directly until Finish clears pending.
        if (overlapped->hEvent != nullptr) {
            WaitForSingleObject(overlapped->hEvent, kInfinite);
        } else {
            while (overlapped->pending == io) PollAndAdvance(io, -1);
        }
    }
    (void)handle;
    // Written even on failure, so an aborted write still reports the bytes sent before the cancel.
    if (transferred != nullptr) *transferred = overlapped->InternalHigh;
    if (overlapped->Internal != kErrorSuccess) return FailWith(overlapped->Internal);
    return true;
}

bool CancelIo(SerialHandle handle) {
    if (handle == nullptr) return FailWith(kErrorInvalidHandle);
    if (handle->read != nullptr) Finish(handle->read, kErrorOperationAborted, 0);
    // A write keeps its count of bytes already sent; a read reports 0.
    if (handle->write != nullptr) Finish(handle->write, kErrorOperationAborted, handle->write->done);
    return true;
}

}  // namespace platform
