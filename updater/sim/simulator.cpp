/*
 * Runs one simulator session. Start builds the devices, each with its own DeviceCore, then starts
 * the HID socket server and the pty serial line and applies the start faults. Execute parses one
 * control line under mMutex, finds devices by name through Targets, and changes their cores,
 * fronts or HID devices. BuildDevices replaces all devices on reset and keeps the old ones alive
 * in mRetired. DumpLocked writes each device's received commands, files and counts to the record
 * folder, both at Stop and on the dump command.
 */
#include "sim/simulator.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/hid_bus.h"

namespace sim {

namespace {

constexpr uint8_t kDefaultSerialAddress = 250;
constexpr uint8_t kFileDataCommand = 6;
// Every new core is given these three device paths.
const char* const kDevicePartitions[] = {"/dev/mtdblock3", "/dev/mtdblock4", "/dev/mtdblock5"};

}  // namespace

// The bus counts interface listings: every attempt of the program to open the device
// begins with one, so a script can see how often it tried.
class CountingBus : public SimHidBus {
  public:
    // listings is set back to 0 each time BuildDevices runs, so the count covers only the current
    // devices.
    std::vector<std::wstring> ListInterfaces() override {
        ++listings;
        return SimHidBus::ListInterfaces();
    }
    std::atomic<int> listings{0};
};

std::string DefaultVersionRecord() {
    return "NAME=mic_array\nVERSION=1.0.0\nBUILD_HOST=buildhost\nBUILD_USER=builder\n"
           "BUILD_DATE=2026-01-15\nBUILD_TIME=10:00:00\nBUILD_GIT=4f2a9c1\nBUILD_BRANCH=release\n"
           "K_VERSION=1\nR_VERSION=1\nB_VERSION=1\nSDK_TYPE=std\nOTA_KEY=dev-ota-key\n";
}

// The file is read in binary mode, so its content comes back byte for byte.
bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

bool Simulator::Start(std::string* error) {
    if (mOptions.hid) {
        mBus = std::make_shared<CountingBus>();
        mServer = std::make_unique<HidSocketServer>(mBus, mOptions.hidSocket);
    }
    // The devices exist before either the socket server or the pty starts serving.
    BuildDevices();
    if (mServer && !mServer->Start()) {
        *error = "cannot serve the HID socket at " + mOptions.hidSocket;
        return false;
    }
    if (mOptions.serial && !mLine.Start()) {
        *error = "cannot open a pty";
        return false;
    }
    // Each start fault reads TARGET:NAME[=N]; for example, "serial1:not-ready=3" gives target
    // "serial1", name "not-ready" and value "3". The first fault not answered "ok" makes Start
    // return false, and the faults before it stay applied.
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

void Simulator::Stop() {
    // The dump runs under the same lock as Execute, so no control line can change the devices
    // while the record is written.
    std::lock_guard lock(mMutex);
    if (!mOptions.recordDir.empty()) DumpLocked();
    if (mServer) mServer->Stop();
    if (mOptions.serial) mLine.Stop();
}

std::string Simulator::Execute(const std::string& line) {
    // Words missing from the line stay empty, so every verb sees four strings.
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
        // Exactly one device is required: "count all" with both a HID and a serial device is
        // refused.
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
        // atoi gives 0 for a word that is not a number, and 0 passes the range check. The HID
        // device is built first, so with target "all" the error comes before any serial address
        // changes.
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
        // For these faults the value is the rest of the line after the fault name and one
        // separator, spaces kept: "fault serial1 refuse runcmd:ls -l" gives "runcmd:ls -l". When
        // the name is the last word, the value is empty and Fault answers with an error.
        if (arg == "refuse" || arg == "no-reply") {
            const size_t at = line.find(arg, line.find(target) + target.size()) + arg.size();
            value = at < line.size() ? line.substr(at + 1) : std::string();
        }
        return Fault(target, arg, value);
    }
    // quit only answers "ok" here; Execute stops nothing.
    if (verb == "quit") return "ok";
    return "error: unknown command";
}

std::shared_ptr<DeviceCore> Simulator::NewCore() {
    auto core = std::make_shared<DeviceCore>();
    core->SetVersionRecord(mOptions.versionText);
    core->SetSpiFlashMode(mOptions.spi);
    for (const char* p : kDevicePartitions) core->AddDevicePath(p);
    return core;
}

void Simulator::BuildDevices() {
    // The line is emptied first so its service stops handing requests to the old fronts, and old
    // HID devices leave the bus as absent. The old devices then move to mRetired instead of being
    // destroyed.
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
        SimHidDevice::Config config;
        config.vid = mOptions.hidVid;
        config.pid = mOptions.hidPid;
        config.requireAuth = true;
        d.hid = mBus->AddDevice(config, d.core);
        mDevices.push_back(std::move(d));
    }
    if (mOptions.serial) {
        std::vector<int> addresses = mOptions.serialAddresses;
        // Without configured addresses there is a single serial device at kDefaultSerialAddress.
        if (addresses.empty()) addresses.push_back(kDefaultSerialAddress);
        for (size_t i = 0; i < addresses.size(); ++i) {
            Device d;
            d.name = "serial" + std::to_string(i + 1);
            d.core = NewCore();
            SerialDeviceFront::Id id{};
            // Each device gets a distinct id; for example, serial2 gets bytes 0x20 to 0x2F.
            for (size_t b = 0; b < id.size(); ++b) id[b] = static_cast<uint8_t>(0x10 * (i + 1) + b);
            d.front =
                std::make_unique<SerialDeviceFront>(d.core.get(), static_cast<uint8_t>(addresses[i]), id);
            d.front->SetBufferSize(mOptions.serialBuffer);
            mLine.Attach(d.front.get());
            mDevices.push_back(std::move(d));
        }
    }
    if (mBus) {
        mBus->listings = 0;
    }
}

std::vector<Simulator::Device*> Simulator::Targets(const std::string& target) {
    std::vector<Device*> out;
    for (Device& d : mDevices) {
        // "all" selects every device, "serial" every device with a serial front, and any other
        // word the device of that name. The pointers stay valid until BuildDevices runs.
        if (target == "all" || d.name == target || (target == "serial" && d.front)) out.push_back(&d);
    }
    return out;
}

std::string Simulator::Fault(const std::string& target, const std::string& name, const std::string& value) {
    std::vector<Device*> ds = Targets(target);
    if (ds.empty()) return "error: no device " + target;
    // N is 1 when no value is given; a value that is not a number gives 0.
    const int n = value.empty() ? 1 : std::atoi(value.c_str());
    // Devices are changed in order, so an error partway through returns with the earlier devices
    // already changed.
    for (Device* d : ds) {
        // refuse-start, refuse and no-reply act on the core, so they work the same for HID and
        // serial devices; the other faults depend on the kind of device.
        if (name == "refuse-start") {
            d->core->SetStartUpdateReply(Reply::kRefused);
        } else if (name == "refuse" || name == "no-reply") {
            if (value.empty()) return "error: " + name + " needs a command prefix";
            d->core->ScriptCommand(value, name == "refuse" ? Reply::kRefused : Reply::kNoReply, true);
        } else if (d->hid) {
            HidFaults f = d->hid->faults();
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
            // absent and occupied change the device directly; SetFaults then writes back the
            // faults unchanged.
            d->hid->SetFaults(f);
        } else if (d->front) {
            SerialFaults f = d->front->Faults();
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

std::string Simulator::Counts(Device& d) {
    std::ostringstream s;
    if (d.hid) {
        const HidDeviceStats st = d.hid->stats();
        int resetMessages = 0;
        // Reset messages are the received HID messages of type 1.
        for (const HidReceivedMessage& m : d.hid->messages()) resetMessages += m.type == 1 ? 1 : 0;
        s << "listings=" << mBus->listings << " reset-messages=" << resetMessages << " resets=" << st.resets
          << " polls=" << st.polls << " ";
    }
    s << "starts=" << d.core->StartCount() << " stops=" << d.core->StopCount()
      << " reboots=" << d.core->RebootCount();
    if (d.front) s << " file-data=" << d.front->Requests(kFileDataCommand);
    return s.str();
}

bool Simulator::SafeRelative(const std::string& devicePath, std::string* out) {
    std::string rel;
    std::istringstream parts(devicePath);
    std::string part;
    // Splitting at '/' drops empty and "." parts and rejects any "..": "/tmp//a/./b" gives
    // "tmp/a/b", while "/tmp/../etc" and "/" give false.
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        rel += rel.empty() ? part : "/" + part;
    }
    if (rel.empty()) return false;
    *out = rel;
    return true;
}

bool Simulator::MakeDirs(const std::string& path) {
    // Each prefix ending before a '/' is created, then the whole path: "rec/hid/files" makes rec,
    // rec/hid and rec/hid/files. Starting at 1 skips the empty prefix of an absolute path, and
    // directories that already exist are accepted.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string dir = path.substr(0, i);
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool Simulator::DumpLocked() {
    bool ok = true;
    for (Device& d : mDevices) {
        const std::string base = mOptions.recordDir + "/" + d.name;
        std::error_code ec;
        // Files from an earlier dump are removed, so the folder holds only the current copies.
        std::filesystem::remove_all(base + "/files", ec);  // never follows links
        if (!MakeDirs(base + "/files")) return false;
        std::ofstream log(base + "/received.log", std::ios::trunc);
        // The version record is always copied; further paths come from file events and from
        // command words.
        std::vector<std::string> paths = {DeviceCore::kVersionPath};
        for (const DeviceEvent& e : d.core->Events()) {
            if (e.kind == DeviceEvent::Kind::kFile) {
                log << "file " << e.text << "\n";
                paths.push_back(e.text);
                continue;
            }
            log << "command " << e.text << "\n";
            std::istringstream words(e.text);
            std::string w;
            std::vector<std::string> ws;
            while (words >> w) ws.push_back(w);
            // A three-word runcmd:/tmp/cmv.sh command names a destination in its third word, and
            // any word starting with of= names one too.
            if (ws.size() == 3 && ws[0] == "runcmd:/tmp/cmv.sh") paths.push_back(ws[2]);
            for (const std::string& x : ws) {
                if (x.rfind("of=", 0) == 0) paths.push_back(x.substr(3));
            }
        }
        ok = ok && static_cast<bool>(log);
        for (const std::string& p : paths) {
            std::string rel;
            // Paths the core does not hold, or that would leave the folder, are skipped; a path
            // listed twice is written twice with the same content.
            if (!d.core->HasFile(p) || !SafeRelative(p, &rel)) continue;
            const std::string file = base + "/files/" + rel;
            // A folder that cannot be made ends the dump at once, so later devices are not
            // written.
            if (!MakeDirs(file.substr(0, file.rfind('/')))) return false;
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            const std::string content = d.core->FileContent(p);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            ok = ok && static_cast<bool>(out);
        }
        std::ofstream counts(base + "/counts", std::ios::trunc);
        // The counts file is rewritten on each dump with what Counts reports at that moment.
        counts << Counts(d) << "\n";
    }
    return ok;
}

}  // namespace sim
