// The serial frame receiver over any byte stream: the bytes wait on a pty line, and the
// receiver takes frames until the line is empty. Each frame it returns must be whole: its
// header, its length and its checksum as the frame format says.
//
// Input: the bytes on the line. The line holds 4,000 bytes at once; the rest is not sent.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "src/uart/uart_core.h"

namespace {

constexpr size_t kMaxStream = 4000;  // below the 4,096 bytes a tty's input queue holds

struct Line {
    int master = -1;
    int slave = -1;  // a second opening of the program's end, to see what waits on it
    UartCore* core = nullptr;
};

Line OpenLine() {
    Line line;
    fuzzing::ScratchDir::Get();
    line.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    FUZZ_CHECK(line.master >= 0 && grantpt(line.master) == 0 && unlockpt(line.master) == 0);
    const std::string slavePath = ptsname(line.master);
    setenv("PONDREL_SERIAL_PORTS", ("FUZZ=" + slavePath).c_str(), 1);
    line.core = UartCoreOpen("FUZZ");
    FUZZ_CHECK(line.core != nullptr);
    line.slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    FUZZ_CHECK(line.slave >= 0);
    return line;
}

// Puts the bytes on the line and waits until all of them can be read at the program's end.
void Send(const Line& line, const uint8_t* data, size_t size) {
    platform::PurgeComm(line.core->port->handle, platform::kPurgeRxClear | platform::kPurgeTxClear);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(line.master, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int waiting = 0;
        FUZZ_CHECK(ioctl(line.slave, FIONREAD, &waiting) == 0);
        if (static_cast<size_t>(waiting) == size) return;
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Line line = OpenLine();
    if (size > kMaxStream) size = kMaxStream;
    Send(line, data, size);

    size_t consumed = 0;
    for (;;) {
        int payloadLen = -1;
        int rx = -1;
        const uint8_t* payload = UartCoreReceiveFrame(line.core, &payloadLen, 0, &rx);
        FUZZ_CHECK(rx >= 0 && payloadLen >= 0);
        consumed += static_cast<size_t>(rx);
        FUZZ_CHECK(consumed <= size);
        if (payload == nullptr) {
            FUZZ_CHECK(payloadLen == 0);
            break;
        }
        const uint8_t* frame = line.core->frame;
        FUZZ_CHECK(payload == frame + 4);
        FUZZ_CHECK(frame[0] == 0xAA && frame[1] == 0xBB);
        const int total = frame[2] | (frame[3] << 8);
        FUZZ_CHECK(payloadLen == (total > 5 ? total - 5 : 0));
        // A frame shorter than its header ends with the header.
        const int length = total < 4 ? 4 : total;
        FUZZ_CHECK(static_cast<size_t>(length) <= consumed);
        unsigned sum = 0;
        for (int i = 0; i < length; ++i) sum += frame[i];
        FUZZ_CHECK((sum & 0xFF) == 0);
    }
    FUZZ_CHECK(consumed == size);
    return 0;
}
