/*
 * Serves real HID devices through hidraw nodes. It enumerates sysfs class/hidraw, takes vendor and
 * product from the HID device's uevent and the version from a bcdDevice file higher up, and builds
 * Windows-style interface paths that embed the node name, which NodeOfPath maps back. Open opens
 * the /dev node read-write and takes an exclusive non-blocking flock. Each HidrawHandle runs a
 * reader thread that polls the fd and a wake pipe and feeds DeliverInput, plus a writer thread
 * that drains a queue of write operations. Its destructor stops both threads before closing the
 * fd.
 */
#include "platform/hid_hidraw.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Accepts "hidraw" followed by 1 to 6 digits (total length 7 to 12): "hidraw3" passes, while
// "hidraw" and "hidraw3a" fail. Names therefore hold no slashes when joined onto sysRoot or
// devRoot.
bool IsNodeName(const std::string& s) {
    if (s.size() <= 6 || s.compare(0, 6, "hidraw") != 0) return false;
    for (size_t i = 6; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return s.size() <= 12;
}

// Parses bare hex digits in either case without a prefix. Empty or non-hex input gives nullopt, as
// does any value past 32 bits as soon as it is reached. For example, "1a2b" gives 0x1a2b.
std::optional<unsigned long> ParseHex(const std::string& s) {
    if (s.empty()) return std::nullopt;
    unsigned long v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<unsigned long>(d);
        if (v > 0xFFFFFFFFul) return std::nullopt;
    }
    return v;
}

// An unopenable file reads as empty. Trailing newline, CR and spaces are stripped so the sysfs
// value parses.
std::string ReadSmallFile(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class HidrawHandle : public HidHandle {
  public:
    explicit HidrawHandle(int fd) : mFd(fd) {
        // If the pipe cannot be made, both ends stay -1 and ReadLoop falls back to polling every
        // 100 ms to notice mStop.
        if (::pipe2(mWake, O_CLOEXEC) != 0) mWake[0] = mWake[1] = -1;
        mReader = std::thread([this] { ReadLoop(); });
        mWriter = std::thread([this] { WriteLoop(); });
    }
    // The order matters. Setting mStop under mWriteMutex lets both loops see it. The condition
    // variable wakes the writer and the pipe byte wakes the reader. Shutdown then fails pending
    // operations while this object, and its CancelWrites, still exist. Both threads are joined
    // before the fd is closed so neither touches a closed descriptor.
    ~HidrawHandle() override {
        {
            std::lock_guard<std::mutex> lock(mWriteMutex);
            mStop = true;
        }
        mWriteCond.notify_all();
        if (mWake[1] >= 0) {
            char b = 1;
            (void)!::write(mWake[1], &b, 1);
        }
        Shutdown();
        mReader.join();
        mWriter.join();
        ::close(mFd);
        if (mWake[0] >= 0) ::close(mWake[0]);
        if (mWake[1] >= 0) ::close(mWake[1]);
    }

  protected:
    bool SubmitWrite(const std::shared_ptr<HidIoOp>& op) override {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        // Refused once stopping, so WriteFile completes the write with kErrorGenFailure.
        if (mStop) return false;
        mWrites.push_back(op);
        mWriteCond.notify_one();
        return true;
    }
    // An operation already taken by WriteLoop is no longer in mWrites; it completes when its write
    // call returns.
    void CancelWrites() override {
        std::deque<std::shared_ptr<HidIoOp>> dropped;
        {
            std::lock_guard<std::mutex> lock(mWriteMutex);
            dropped.swap(mWrites);
        }
        for (auto& op : dropped) CompleteWrite(op, 0, kErrorOperationAborted);
    }

  private:
    void ReadLoop() {
        std::vector<uint8_t> buf(16384);
        for (;;) {
            pollfd fds[2] = {{mFd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            // With the pipe, poll blocks without a timeout; without it, a 100 ms timeout brings
            // the loop back to the mStop check.
            int n = ::poll(fds, mWake[0] >= 0 ? 2 : 1, mWake[0] >= 0 ? -1 : 100);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // A wake byte ends the thread without Disconnect; the destructor's Shutdown fails what
            // is pending.
            if (mWake[0] >= 0 && (fds[1].revents & POLLIN)) return;
            {
                std::lock_guard<std::mutex> lock(mWriteMutex);
                if (mStop) return;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t got = ::read(mFd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) break;  // a hidraw node never reads empty: the device is gone
            DeliverInput(buf.data(), static_cast<size_t>(got));
        }
        // Reached on errors, hangup or a failed read: pending operations fail with
        // kErrorDeviceNotConnected.
        Disconnect();
    }

    void WriteLoop() {
        for (;;) {
            std::shared_ptr<HidIoOp> op;
            {
                std::unique_lock<std::mutex> lock(mWriteMutex);
                mWriteCond.wait(lock, [this] { return mStop || !mWrites.empty(); });
                // Writes still queued at stop are left for Shutdown's CancelWrites to complete as
                // aborted.
                if (mStop) return;
                op = mWrites.front();
                mWrites.pop_front();
            }
            ssize_t put;
            do {
                // One write per report, retried only on EINTR; the result reports the byte count
                // the kernel accepted.
                put = ::write(mFd, op->data.data(), op->data.size());
            } while (put < 0 && errno == EINTR);
            if (put < 0) {
                // ENODEV means the device went away; any other errno becomes a general failure.
                CompleteWrite(op, 0, errno == ENODEV ? kErrorDeviceNotConnected : kErrorGenFailure);
            } else {
                CompleteWrite(op, static_cast<uint32_t>(put), kErrorSuccess);
            }
        }
    }

    int mFd;
    int mWake[2] = {-1, -1};
    std::mutex mWriteMutex;
    std::condition_variable mWriteCond;
    std::deque<std::shared_ptr<HidIoOp>> mWrites;
    bool mStop = false;
    std::thread mReader;
    std::thread mWriter;
};

}  // namespace

HidrawBackend::HidrawBackend(std::string sysRoot, std::string devRoot)
    : mSysRoot(std::move(sysRoot)), mDevRoot(std::move(devRoot)) {}

// Two forms are accepted. The first is devRoot + "/" + node; if that name is invalid, the result
// is nullopt without trying the other form. The second searches for a "#hidraw" segment.
std::optional<std::string> HidrawBackend::NodeOfPath(const std::wstring& wpath) const {
    std::string path = WideToNarrow(wpath);
    std::string devPrefix = mDevRoot + "/";
    if (path.compare(0, devPrefix.size(), devPrefix) == 0) {
        std::string node = path.substr(devPrefix.size());
        if (IsNodeName(node)) return node;
        return std::nullopt;
    }
    // "...#hidrawN#..." as built by InterfacePath.
    size_t pos = 0;
    // For "\\?\hid#vid_1234&pid_5678&mi_01#hidraw3#{...}", start points at "hidraw3" and end at
    // the next '#'. A candidate that fails IsNodeName moves the search on past that '#'.
    while ((pos = path.find("#hidraw", pos)) != std::string::npos) {
        size_t start = pos + 1;
        size_t end = path.find('#', start);
        std::string node = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (IsNodeName(node)) return node;
        pos = start;
    }
    return std::nullopt;
}

std::optional<HidrawNodeInfo> HidrawBackend::ReadNode(const std::string& node) const {
    if (!IsNodeName(node)) return std::nullopt;
    std::error_code ec;
    // canonical follows the class symlink to the real device directory and fails when the node is
    // missing.
    fs::path dev = fs::canonical(fs::path(mSysRoot) / "class" / "hidraw" / node / "device", ec);
    if (ec) return std::nullopt;
    HidrawNodeInfo info;
    info.node = node;
    std::string uevent = ReadSmallFile(dev / "uevent");
    std::istringstream lines(uevent);
    std::string line;
    bool haveId = false;
    while (std::getline(lines, line)) {
        // For "HID_ID=0003:00001234:00005678", vendor is the text between the first and second
        // colons (0x1234) and product the text after the second (0x5678). A malformed line or a
        // value above 0xFFFF skips only that line.
        if (line.compare(0, 7, "HID_ID=") == 0) {
            // HID_ID=<bus>:<vendor>:<product>, eight hex digits each for vendor and product.
            std::string v = line.substr(7);
            size_t c1 = v.find(':');
            size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
            if (c2 == std::string::npos) continue;
            auto vid = ParseHex(v.substr(c1 + 1, c2 - c1 - 1));
            auto pid = ParseHex(v.substr(c2 + 1));
            if (!vid || !pid || *vid > 0xFFFF || *pid > 0xFFFF) continue;
            info.attributes.VendorID = static_cast<uint16_t>(*vid);
            info.attributes.ProductID = static_cast<uint16_t>(*pid);
            haveId = true;
        } else if (line.compare(0, 9, "HID_PHYS=") == 0) {
            // HID_PHYS=usb-0000:00:14.0-2/input1: the USB interface number follows "input".
            size_t in = line.rfind("/input");
            if (in != std::string::npos) {
                std::string num = line.substr(in + 6);
                if (!num.empty() && num.size() <= 3 &&
                    num.find_first_not_of("0123456789") == std::string::npos) {
                    info.interfaceNumber = std::stoi(num);
                }
            }
        }
    }
    // A node without a usable HID_ID is not listed and has no attributes.
    if (!haveId) return std::nullopt;
    // The version lives on the USB device, a few levels above the HID device.
    fs::path root = fs::canonical(fs::path(mSysRoot), ec);
    fs::path dir = dev.parent_path();
    // The walk covers at most 4 levels up from the device's parent and stops at sysRoot or at the
    // filesystem root. The first directory holding bcdDevice ends it even if the value does not
    // parse, leaving version 0. If canonical of sysRoot fails, ec is set and the walk is skipped.
    for (int depth = 0; depth < 4 && !ec && dir.has_relative_path() && dir != root; ++depth) {
        if (fs::exists(dir / "bcdDevice", ec)) {
            auto bcd = ParseHex(ReadSmallFile(dir / "bcdDevice"));
            if (bcd && *bcd <= 0xFFFF) info.attributes.VersionNumber = static_cast<uint16_t>(*bcd);
            break;
        }
        dir = dir.parent_path();
    }
    return info;
}

std::wstring HidrawBackend::InterfacePath(const HidrawNodeInfo& info) {
    char buf[96];
    // Vendor and product are 4 lowercase hex digits and the interface number 2 decimal digits. The
    // mi_ part is left out for -1. Vendor 0x1234, product 0x5678, interface 1 and node hidraw3
    // give "\\?\hid#vid_1234&pid_5678&mi_01#hidraw3#" followed by the class suffix.
    if (info.interfaceNumber >= 0) {
        std::snprintf(buf, sizeof buf, "\\\\?\\hid#vid_%04x&pid_%04x&mi_%02d#", info.attributes.VendorID,
                      info.attributes.ProductID, info.interfaceNumber);
    } else {
        std::snprintf(buf, sizeof buf, "\\\\?\\hid#vid_%04x&pid_%04x#", info.attributes.VendorID,
                      info.attributes.ProductID);
    }
    return NarrowToWide(buf) + NarrowToWide(info.node) + L"#" + kHidInterfaceClassSuffix;
}

std::vector<std::wstring> HidrawBackend::ListInterfaces() {
    std::vector<std::string> nodes;
    std::error_code ec;
    // A directory error ends the walk quietly, keeping the names found so far.
    for (fs::directory_iterator it(fs::path(mSysRoot) / "class" / "hidraw", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (IsNodeName(name)) nodes.push_back(name);
    }
    // hidraw2 before hidraw10.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        // Shorter names sort first, then by text, so the numeric suffixes come out in numeric
        // order: hidraw2, hidraw9, hidraw10.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<std::wstring> paths;
    for (const auto& node : nodes) {
        if (auto info = ReadNode(node)) paths.push_back(InterfacePath(*info));
    }
    return paths;
}

// Re-reads sysfs on every call without opening the device node.
bool HidrawBackend::GetAttributes(const std::wstring& path, HidAttributes* out) {
    auto node = NodeOfPath(path);
    if (!node) return false;
    auto info = ReadNode(*node);
    if (!info) return false;
    *out = info->attributes;
    return true;
}

std::unique_ptr<HidHandle> HidrawBackend::Open(const std::wstring& path) {
    auto node = NodeOfPath(path);
    if (!node) {
        // An unrecognised path is recorded as ENODEV against the path itself.
        SetHidOpenError(WideToNarrow(path), ENODEV);
        return nullptr;
    }
    std::string devPath = mDevRoot + "/" + *node;
    int fd = ::open(devPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetHidOpenError(devPath, errno);
        return nullptr;
    }
    // hidraw has no sharing modes; an advisory lock keeps a second updater out.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        SetHidOpenError(devPath, error);
        return nullptr;
    }
    // From here the handle owns fd and closes it in its destructor.
    return std::make_unique<HidrawHandle>(fd);
}

}  // namespace platform
