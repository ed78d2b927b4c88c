// micarray-sim: the simulated microphone array as a program. One device on a local socket
// for PONDREL_HID_SIM, and devices on a pty serial line for PONDREL_SERIAL_PORTS. Runs until
// SIGTERM/SIGINT (or, with --control, until stdin ends or says "quit").
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "sim/simulator.h"

namespace {

// Printed to stdout for -h or --help, and to stderr after a bad option.
constexpr const char* kUsage =
    "usage: micarray-sim [options]\n"
    "  --hid-socket PATH      socket for PONDREL_HID_SIM (default: $TMPDIR/micarray-sim-<pid>.sock)\n"
    "  --no-hid               serve no HID device\n"
    "  --hid-id VID:PID       the HID device's vendor and product ID, hexadecimal (default: a built-in one)\n"
    "  --serial-device ADDR   a device on the serial line at ADDR (repeatable; default: one at 250)\n"
    "  --no-serial            serve no serial line\n"
    "  --serial-buffer N      the buffer size the serial devices announce (0..65535; default 1024)\n"
    "  --version-file FILE    the os-release text every device reports\n"
    "  --spi                  the devices report SPI flash mode\n"
    "  --fault TARGET:NAME[=N]  a fault at start (see the control command \"fault\")\n"
    "  --record DIR           write what the devices received to DIR (on \"dump\" and at exit)\n"
    "  --control              take control commands on stdin, one per line:\n"
    "      reset | dump | quit | count TARGET | spi TARGET on|off | version TARGET FILE\n"
    "      | address TARGET N | fault TARGET NAME [N]\n"
    "    TARGET: hid, serialN (1-based), serial (every serial device) or all.\n"
    "    faults: hid: absent occupied not-ready silent reset-needed N bad-reply N\n"
    "            serial: silent not-ready N\n"
    "            any: refuse-start, refuse PREFIX, no-reply PREFIX (commands beginning with PREFIX)\n"
    "Prints hid-socket=PATH, serial-pty=PATH and ready on stdout once it serves.\n";

// Walks argv once, filling o in place; the first bad option stops the walk with a message in error
// and a false result, while --help prints the usage and exits the process with status 0.
bool ParseOptions(int argc, char** argv, sim::SimulatorOptions* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so an option's value is never read as an
        // option; at the end of argv it fails with "needs a value".
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--hid-socket") {
            if (!value(&o->hidSocket)) return false;
        } else if (a == "--no-hid") {
            o->hid = false;
        } else if (a == "--serial-device") {
            if (!value(&v)) return false;
            char* end = nullptr;
            // Base 10, and the whole text must convert: "" and "25x" fail because end stops short
            // of the NUL, while "250" passes the 0..255 range check.
            const long addr = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || addr < 0 || addr > 255) {
                *error = "bad serial address " + v;
                return false;
            }
            o->serialAddresses.push_back(static_cast<int>(addr));
        } else if (a == "--serial-buffer") {
            if (!value(&v)) return false;
            char* end = nullptr;
            const long size = std::strtol(v.c_str(), &end, 10);
            // Any 16-bit value: the program itself raises what is below 64.
            if (end == v.c_str() || *end != '\0' || size < 0 || size > 0xFFFF) {
                *error = "bad serial buffer size " + v;
                return false;
            }
            o->serialBuffer = static_cast<uint16_t>(size);
        } else if (a == "--no-serial") {
            o->serial = false;
        } else if (a == "--version-file") {
            if (!value(&v)) return false;
            if (!sim::ReadWholeFile(v, &o->versionText)) {
                *error = "cannot read " + v;
                return false;
            }
        } else if (a == "--hid-id") {
            if (!value(&v)) return false;
            unsigned vid = 0, pid = 0;
            char end = 0;
            // The trailing %c catches extra text: "1234:ab" converts two items and passes,
            // "1234:abx" converts three and "1234" one, and both are refused; values above 0xFFFF
            // are refused after the scan.
            if (std::sscanf(v.c_str(), "%x:%x%c", &vid, &pid, &end) != 2 || vid > 0xFFFF || pid > 0xFFFF) {
                *error = "--hid-id takes VID:PID in hexadecimal, not " + v;
                return false;
            }
            o->hidVid = static_cast<uint16_t>(vid);
            o->hidPid = static_cast<uint16_t>(pid);
        } else if (a == "--spi") {
            o->spi = true;
        } else if (a == "--fault") {
            // Fault texts are kept unparsed and in order, to be applied when the simulator starts.
            if (!value(&v)) return false;
            o->faults.push_back(v);
        } else if (a == "--record") {
            if (!value(&o->recordDir)) return false;
        } else if (a == "--control") {
            o->control = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    // Only when HID is served and no --hid-socket was given; an empty TMPDIR counts as unset, so
    // pid 4242 gets /tmp/micarray-sim-4242.sock.
    if (o->hid && o->hidSocket.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o->hidSocket = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/micarray-sim-" +
                       std::to_string(::getpid()) + ".sock";
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimulatorOptions options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "micarray-sim: %s\n%s", error.c_str(), kUsage);
        // Exit status 2 for bad options, 1 for a failed start, 0 after a stop signal.
        return 2;
    }
    // Every thread started from here on leaves the stop signals to the wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread is started, so every later thread inherits the mask and the
    // signals stay pending until sigwait takes them on this thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a peer that has closed its end then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    const bool control = options.control;
    // Read before options is moved into the simulator.
    const std::string hidSocket = options.hid ? options.hidSocket : std::string();
    sim::Simulator simulator(std::move(options));
    if (!simulator.Start(&error)) {
        std::fprintf(stderr, "micarray-sim: %s\n", error.c_str());
        // Stop runs even after a failed start, to tear down whatever did start.
        simulator.Stop();
        return 1;
    }
    // Printed only after Start succeeded and flushed together, so a parent reading stdout can wait
    // for "ready" before it connects.
    if (!hidSocket.empty()) std::printf("hid-socket=%s\n", hidSocket.c_str());
    if (!simulator.SerialPath().empty()) std::printf("serial-pty=%s\n", simulator.SerialPath().c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    if (control) {
        // The reader ends the run by raising the stop signal, so that one place stops it.
        std::thread reader([&simulator] {
            std::string line;
            while (std::getline(std::cin, line)) {
                const std::string answer = simulator.Execute(line);
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
                // "quit" gets its answer printed first, then the loop ends; the end of stdin ends
                // it as well.
                if (line == "quit") break;
            }
            ::kill(::getpid(), SIGTERM);
        });
        // Detached because the process leaves through _Exit without joining it.
        reader.detach();
    }
    int signo = 0;
    // Returns for SIGTERM or SIGINT, whether it came from outside or from the control reader.
    sigwait(&stopSignals, &signo);
    simulator.Stop();
    // The explicit flush matters because _Exit skips stdio flushing and static destructors.
    std::fflush(stdout);
    // The control reader may still be blocked on stdin.
    std::_Exit(0);
}
