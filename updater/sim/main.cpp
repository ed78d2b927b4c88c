// micarray-sim: the simulated microphone array as a program. One device on a local socket
// for PONDREL_HID_SIM, and devices on a pty serial line for PONDREL_SERIAL_PORTS. Runs until
// SIGTERM/SIGINT (or, with --control, until stdin ends or says "quit").
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_identity.h"
#include "sim/device_core.h"
#include "sim/hid_bus.h"
#include "sim/hid_socket_server.h"
#include "sim/serial_front.h"
#include "sim/serial_line.h"

namespace {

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

constexpr uint8_t kDefaultSerialAddress = 250;
constexpr uint16_t kDefaultSerialBuffer = 1024;
constexpr uint8_t kFileDataCommand = 6;
const char* const kDevicePartitions[] = {"/dev/mtdblock3", "/dev/mtdblock4", "/dev/mtdblock5"};

std::string DefaultVersionRecord() {
    return "NAME=mic_array\nVERSION=1.0.0\nBUILD_HOST=buildhost\nBUILD_USER=builder\n"
           "BUILD_DATE=2026-01-15\nBUILD_TIME=10:00:00\nBUILD_GIT=4f2a9c1\nBUILD_BRANCH=release\n"
           "K_VERSION=1\nR_VERSION=1\nB_VERSION=1\nSDK_TYPE=std\nOTA_KEY=dev-ota-key\n";
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// The bus counts interface listings: every attempt of the program to open the device
// begins with one, so a script can see how often it tried.
class CountingBus : public sim::SimHidBus {
  public:
    std::vector<std::wstring> ListInterfaces() override {
        ++listings;
        return SimHidBus::ListInterfaces();
    }
    std::atomic<int> listings{0};
};

struct Options {
    std::string hidSocket;
    bool hid = true;
    uint16_t hidVid = device_identity::kVendorIds[0];
    uint16_t hidPid = device_identity::kProductIds[1];
    bool serial = true;
    std::vector<int> serialAddresses;
    uint16_t serialBuffer = kDefaultSerialBuffer;
    std::string versionText = DefaultVersionRecord();
    bool spi = false;
    std::vector<std::string> faults;  // TARGET:NAME[=N]
    std::string recordDir;
    bool control = false;
};

class Simulator {
  public:
    explicit Simulator(Options options) : mOptions(std::move(options)) {}

    bool Start(std::string* error) {
        if (mOptions.hid) {
            mBus = std::make_shared<CountingBus>();
            mServer = std::make_unique<sim::HidSocketServer>(mBus, mOptions.hidSocket);
        }
        BuildDevices();
        if (mServer && !mServer->Start()) {
            *error = "cannot serve the HID socket at " + mOptions.hidSocket;
            return false;
        }
        if (mOptions.serial && !mLine.Start()) {
            *error = "cannot open a pty";
            return false;
        }
        for (const std::string& f : mOptions.faults) {
            const size_t colon = f.find(':');
            std::string reply = colon == std::string::npos ? "error: fault needs TARGET:NAME" : "";
            if (reply.empty()) {
                std::string name = f.substr(colon + 1);
                std::string value;
                if (size_t eq = name.find('='); eq != std::string::npos) {
                    value = name.substr(eq + 1);
                    name.resize(eq);
                }
                reply = Fault(f.substr(0, colon), name, value);
            }
            if (reply != "ok") {
                *error = f + ": " + reply;
                return false;
            }
        }
        return true;
    }

    void Stop() {
        std::lock_guard lock(mMutex);
        if (!mOptions.recordDir.empty()) DumpLocked();
        if (mServer) mServer->Stop();
        if (mOptions.serial) mLine.Stop();
    }

    std::string SerialPath() const { return mOptions.serial ? mLine.SlavePath() : std::string(); }

    // One control line; the answer is one line ("ok ..." or "error: ...").
    std::string Execute(const std::string& line) {
        std::istringstream in(line);
        std::string verb, target, arg, arg2;
        in >> verb >> target >> arg >> arg2;
        std::lock_guard lock(mMutex);
        if (verb == "reset") {
            BuildDevices();
            return "ok";
        }
        if (verb == "dump") {
            if (mOptions.recordDir.empty()) return "error: no --record folder";
            return DumpLocked() ? "ok" : "error: cannot write the record folder";
        }
        if (verb == "count") {
            std::vector<Device*> ds = Targets(target);
            if (ds.size() != 1) return "error: count needs one device";
            return "ok " + Counts(*ds[0]);
        }
        if (verb == "spi") {
            std::vector<Device*> ds = Targets(target);
            if (ds.empty() || (arg != "on" && arg != "off")) return "error: spi TARGET on|off";
            for (Device* d : ds) d->core->SetSpiFlashMode(arg == "on");
            return "ok";
        }
        if (verb == "version") {
            std::vector<Device*> ds = Targets(target);
            std::string text;
            if (ds.empty() || !ReadWholeFile(arg, &text)) return "error: version TARGET FILE";
            for (Device* d : ds) d->core->SetVersionRecord(text);
            return "ok";
        }
        if (verb == "address") {
            std::vector<Device*> ds = Targets(target);
            const int a = std::atoi(arg.c_str());
            if (ds.empty() || a < 0 || a > 255) return "error: address TARGET N";
            for (Device* d : ds) {
                if (!d->front) return "error: address is for serial devices";
                d->front->SetAddress(static_cast<uint8_t>(a));
            }
            return "ok";
        }
        if (verb == "fault") {
            // "refuse PREFIX" takes the rest of the line as the prefix.
            std::string value = arg2;
            if (arg == "refuse" || arg == "no-reply") {
                const size_t at = line.find(arg, line.find(target) + target.size()) + arg.size();
                value = at < line.size() ? line.substr(at + 1) : std::string();
            }
            return Fault(target, arg, value);
        }
        if (verb == "quit") return "ok";
        return "error: unknown command";
    }

  private:
    struct Device {
        std::string name;  // hid, serial1, ...
        std::shared_ptr<sim::DeviceCore> core;
        std::shared_ptr<sim::SimHidDevice> hid;
        std::unique_ptr<sim::SerialDeviceFront> front;
    };

    std::shared_ptr<sim::DeviceCore> NewCore() {
        auto core = std::make_shared<sim::DeviceCore>();
        core->SetVersionRecord(mOptions.versionText);
        core->SetSpiFlashMode(mOptions.spi);
        for (const char* p : kDevicePartitions) core->AddDevicePath(p);
        return core;
    }

    // Fresh devices with the start options; the ones before leave the bus and the line.
    void BuildDevices() {
        if (mOptions.serial) mLine.DetachAll();
        for (Device& d : mDevices) {
            if (d.hid) d.hid->SetPresent(false);
            mRetired.push_back(std::move(d));
        }
        mDevices.clear();
        if (mBus) {
            Device d;
            d.name = "hid";
            d.core = NewCore();
            sim::SimHidDevice::Config config;
            config.vid = mOptions.hidVid;
            config.pid = mOptions.hidPid;
            config.requireAuth = true;
            d.hid = mBus->AddDevice(config, d.core);
            mDevices.push_back(std::move(d));
        }
        if (mOptions.serial) {
            std::vector<int> addresses = mOptions.serialAddresses;
            if (addresses.empty()) addresses.push_back(kDefaultSerialAddress);
            for (size_t i = 0; i < addresses.size(); ++i) {
                Device d;
                d.name = "serial" + std::to_string(i + 1);
                d.core = NewCore();
                sim::SerialDeviceFront::Id id{};
                for (size_t b = 0; b < id.size(); ++b) id[b] = static_cast<uint8_t>(0x10 * (i + 1) + b);
                d.front = std::make_unique<sim::SerialDeviceFront>(d.core.get(),
                                                                   static_cast<uint8_t>(addresses[i]), id);
                d.front->SetBufferSize(mOptions.serialBuffer);
                mLine.Attach(d.front.get());
                mDevices.push_back(std::move(d));
            }
        }
        if (mBus) {
            mBus->listings = 0;
        }
    }

    std::vector<Device*> Targets(const std::string& target) {
        std::vector<Device*> out;
        for (Device& d : mDevices) {
            if (target == "all" || d.name == target || (target == "serial" && d.front)) out.push_back(&d);
        }
        return out;
    }

    std::string Fault(const std::string& target, const std::string& name, const std::string& value) {
        std::vector<Device*> ds = Targets(target);
        if (ds.empty()) return "error: no device " + target;
        const int n = value.empty() ? 1 : std::atoi(value.c_str());
        for (Device* d : ds) {
            if (name == "refuse-start") {
                d->core->SetStartUpdateReply(sim::Reply::kRefused);
            } else if (name == "refuse" || name == "no-reply") {
                if (value.empty()) return "error: " + name + " needs a command prefix";
                d->core->ScriptCommand(value, name == "refuse" ? sim::Reply::kRefused : sim::Reply::kNoReply,
                                       true);
            } else if (d->hid) {
                sim::HidFaults f = d->hid->faults();
                if (name == "absent") {
                    d->hid->SetPresent(false);
                } else if (name == "occupied") {
                    d->hid->SetHeldElsewhere(true);
                } else if (name == "not-ready") {
                    f.notReady = true;
                } else if (name == "silent") {
                    f.silent = true;
                } else if (name == "reset-needed") {
                    f.resetNeeded = n;
                } else if (name == "bad-reply") {
                    f.badReplyStatus = n;
                } else {
                    return "error: unknown hid fault " + name;
                }
                d->hid->SetFaults(f);
            } else if (d->front) {
                sim::SerialFaults f = d->front->Faults();
                if (name == "silent") {
                    f.silent = true;
                } else if (name == "not-ready") {
                    f.notReadyProbes = n;
                } else {
                    return "error: unknown serial fault " + name;
                }
                d->front->SetFaults(f);
            }
        }
        return "ok";
    }

    std::string Counts(Device& d) {
        std::ostringstream s;
        if (d.hid) {
            const sim::HidDeviceStats st = d.hid->stats();
            int resetMessages = 0;
            for (const sim::HidReceivedMessage& m : d.hid->messages()) resetMessages += m.type == 1 ? 1 : 0;
            s << "listings=" << mBus->listings << " reset-messages=" << resetMessages
              << " resets=" << st.resets << " polls=" << st.polls << " ";
        }
        s << "starts=" << d.core->StartCount() << " stops=" << d.core->StopCount()
          << " reboots=" << d.core->RebootCount();
        if (d.front) s << " file-data=" << d.front->Requests(kFileDataCommand);
        return s.str();
    }

    // A device path below the record folder; false for one that would leave it.
    static bool SafeRelative(const std::string& devicePath, std::string* out) {
        std::string rel;
        std::istringstream parts(devicePath);
        std::string part;
        while (std::getline(parts, part, '/')) {
            if (part.empty() || part == ".") continue;
            if (part == "..") return false;
            rel += rel.empty() ? part : "/" + part;
        }
        if (rel.empty()) return false;
        *out = rel;
        return true;
    }

    static bool MakeDirs(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') {
                const std::string dir = path.substr(0, i);
                if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
            }
        }
        return true;
    }

    // DIR/<device>/received.log: "command TEXT" and "file PATH" lines in the order received;
    // DIR/<device>/files/PATH: the device's copy of each received file (also where a move or
    // an image write put it); DIR/<device>/counts.
    bool DumpLocked() {
        bool ok = true;
        for (Device& d : mDevices) {
            const std::string base = mOptions.recordDir + "/" + d.name;
            std::error_code ec;
            std::filesystem::remove_all(base + "/files", ec);  // never follows links
            if (!MakeDirs(base + "/files")) return false;
            std::ofstream log(base + "/received.log", std::ios::trunc);
            std::vector<std::string> paths = {sim::DeviceCore::kVersionPath};
            for (const sim::DeviceEvent& e : d.core->Events()) {
                if (e.kind == sim::DeviceEvent::Kind::kFile) {
                    log << "file " << e.text << "\n";
                    paths.push_back(e.text);
                    continue;
                }
                log << "command " << e.text << "\n";
                std::istringstream words(e.text);
                std::string w;
                std::vector<std::string> ws;
                while (words >> w) ws.push_back(w);
                if (ws.size() == 3 && ws[0] == "runcmd:/tmp/cmv.sh") paths.push_back(ws[2]);
                for (const std::string& x : ws) {
                    if (x.rfind("of=", 0) == 0) paths.push_back(x.substr(3));
                }
            }
            ok = ok && static_cast<bool>(log);
            for (const std::string& p : paths) {
                std::string rel;
                if (!d.core->HasFile(p) || !SafeRelative(p, &rel)) continue;
                const std::string file = base + "/files/" + rel;
                if (!MakeDirs(file.substr(0, file.rfind('/')))) return false;
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                const std::string content = d.core->FileContent(p);
                out.write(content.data(), static_cast<std::streamsize>(content.size()));
                ok = ok && static_cast<bool>(out);
            }
            std::ofstream counts(base + "/counts", std::ios::trunc);
            counts << Counts(d) << "\n";
        }
        return ok;
    }

    Options mOptions;
    std::mutex mMutex;
    std::shared_ptr<CountingBus> mBus;
    std::unique_ptr<sim::HidSocketServer> mServer;
    sim::SerialLine mLine;
    std::deque<Device> mDevices;
    std::deque<Device> mRetired;  // the line and the bus may still hold them
};

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
            if (!ReadWholeFile(v, &o->versionText)) {
                *error = "cannot read " + v;
                return false;
            }
        } else if (a == "--hid-id") {
            if (!value(&v)) return false;
            unsigned vid = 0, pid = 0;
            char end = 0;
            if (std::sscanf(v.c_str(), "%x:%x%c", &vid, &pid, &end) != 2 || vid > 0xFFFF || pid > 0xFFFF) {
                *error = "--hid-id takes VID:PID in hexadecimal, not " + v;
                return false;
            }
            o->hidVid = static_cast<uint16_t>(vid);
            o->hidPid = static_cast<uint16_t>(pid);
        } else if (a == "--spi") {
            o->spi = true;
        } else if (a == "--fault") {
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
    if (o->hid && o->hidSocket.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o->hidSocket = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/micarray-sim-" +
                       std::to_string(::getpid()) + ".sock";
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "micarray-sim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // Every thread started from here on leaves the stop signals to the wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const bool control = options.control;
    const std::string hidSocket = options.hid ? options.hidSocket : std::string();
    Simulator simulator(std::move(options));
    if (!simulator.Start(&error)) {
        std::fprintf(stderr, "micarray-sim: %s\n", error.c_str());
        simulator.Stop();
        return 1;
    }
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
                if (line == "quit") break;
            }
            ::kill(::getpid(), SIGTERM);
        });
        reader.detach();
    }
    int signo = 0;
    sigwait(&stopSignals, &signo);
    simulator.Stop();
    std::fflush(stdout);
    // The control reader may still be blocked on stdin.
    std::_Exit(0);
}
