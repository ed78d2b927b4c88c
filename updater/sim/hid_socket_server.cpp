/*
 * Listens on a unix stream socket and gives each accepted connection its own worker thread, which
 * reads framed requests and answers them from the simulated bus: interface listings, attribute
 * reads, one device open per connection, and output-report writes. Start creates the listening
 * socket and a wake pipe, then runs AcceptLoop on its own thread. Stop sets the stopping flag,
 * shuts every connection down, writes to the pipe to end AcceptLoop, and then joins the workers.
 * The mutex guards the connection list, the worker list and the stopping flag, which AcceptLoop,
 * Serve and Stop all touch.
 */
#include "sim/hid_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/hid_socket.h"
#include "platform/text.h"

namespace sim {

using platform::HidSocketFrame;

HidSocketServer::HidSocketServer(std::shared_ptr<SimHidBus> bus, std::string socketPath)
    : mBus(std::move(bus)), mPath(std::move(socketPath)) {}

HidSocketServer::~HidSocketServer() { Stop(); }

bool HidSocketServer::Start() {
    sockaddr_un addr{};
    // Fails when the path is empty, when it leaves no room in sun_path for the terminating NUL
    // that the zeroed addr supplies, or when the server is already listening.
    if (mPath.empty() || mPath.size() >= sizeof addr.sun_path || mListen >= 0) return false;
    struct stat st;
    // lstat does not follow a symlink, so only an actual socket file at the path is unlinked; a
    // link or a regular file there makes Start fail.
    if (::lstat(mPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || ::unlink(mPath.c_str()) != 0) return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, mPath.data(), mPath.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The 0077 umask during bind makes the socket file owner-only; the old mask is restored right
    // after for the rest of the process.
    mode_t old = ::umask(0077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    // On any failure here the fd is closed and mListen stays -1, so a later Stop does nothing.
    if (bound != 0 || ::listen(fd, 16) != 0 || ::pipe2(mWake, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    mListen = fd;
    // Reset so that a server stopped and started again accepts connections.
    mStopping = false;
    mAcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void HidSocketServer::Stop() {
    // Not listening means there is nothing to tear down and the wake pipe is not open.
    if (mListen < 0) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        // Shutting the sockets down makes each worker's blocked receive return, so Serve leaves
        // its loop, detaches its device and closes its own fd.
        for (int c : mConnections) ::shutdown(c, SHUT_RDWR);
    }
    char b = 1;
    (void)!::write(mWake[1], &b, 1);
    mAcceptThread.join();
    // Workers are swapped out under the lock and joined outside it, because each Serve takes the
    // same mutex on its way out.
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        workers.swap(mWorkers);
    }
    for (auto& w : workers) w.thread.join();
    ::close(mListen);
    ::close(mWake[0]);
    ::close(mWake[1]);
    mListen = -1;
    ::unlink(mPath.c_str());
}

void HidSocketServer::AcceptLoop() {
    for (;;) {
        // Waits on the listening socket and the wake pipe with no time-out; a failing poll is
        // simply retried.
        pollfd fds[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked before a pending connection, so Stop does not get a new worker
        // to wait for.
        if (fds[1].revents & POLLIN) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mMutex);
        // A connection accepted after Stop set the flag is closed here, since Stop has already
        // shut down the listed ones.
        if (mStopping) {
            ::close(c);
            return;
        }
        // Finished connections are joined here, so a long-running server keeps no threads.
        for (auto it = mWorkers.begin(); it != mWorkers.end();) {
            if (*it->done) {
                it->thread.join();
                it = mWorkers.erase(it);
            } else {
                ++it;
            }
        }
        mConnections.push_back(c);
        // Set by the worker only after Serve returns, so a join in the sweep above finds a thread
        // that is finishing.
        auto done = std::make_shared<std::atomic<bool>>(false);
        mWorkers.push_back({std::thread([this, c, done] {
                                Serve(c);
                                *done = true;
                            }),
                            done});
    }
}

void HidSocketServer::Serve(int fd) {
    HidSocketFrame type;
    std::vector<uint8_t> body;
    // Input reports arrive from the device side while this thread sends replies; the shared mutex
    // keeps their frames from interleaving on the socket, and the shared_ptr keeps it alive in the
    // copy handed to Attach.
    std::shared_ptr<std::mutex> sendMutex = std::make_shared<std::mutex>();
    auto send = [fd, sendMutex](HidSocketFrame t, const std::vector<uint8_t>& b) {
        std::lock_guard<std::mutex> lock(*sendMutex);
        return platform::HidSocketSend(fd, t, b);
    };
    std::shared_ptr<SimHidDevice> device;
    uint64_t token = 0;
    while (platform::HidSocketReceive(fd, &type, &body)) {
        std::vector<uint8_t> out;
        // Listing reply: a 32-bit path count, then for each path its 32-bit byte length and its
        // narrow text.
        if (type == HidSocketFrame::kList) {
            auto paths = mBus->ListInterfaces();
            platform::PutU32(&out, static_cast<uint32_t>(paths.size()));
            for (auto& p : paths) {
                std::string narrow = platform::WideToNarrow(p);
                platform::PutU32(&out, static_cast<uint32_t>(narrow.size()));
                out.insert(out.end(), narrow.begin(), narrow.end());
            }
            send(HidSocketFrame::kListReply, out);
        } else if (type == HidSocketFrame::kAttributes) {
            platform::HidAttributes attr;
            std::wstring path = platform::NarrowToWide(std::string(body.begin(), body.end()));
            bool ok = mBus->GetAttributes(path, &attr);
            out.push_back(ok ? 1 : 0);
            platform::PutU16(&out, attr.VendorID);
            platform::PutU16(&out, attr.ProductID);
            platform::PutU16(&out, attr.VersionNumber);
            send(HidSocketFrame::kAttributesReply, out);
        } else if (type == HidSocketFrame::kOpen && !device) {
            std::wstring path = platform::NarrowToWide(std::string(body.begin(), body.end()));
            auto d = mBus->Find(path);
            // onGone shuts the socket down, which ends this loop when the device drops the link.
            bool ok = d && d->Attach(
                               [send](const uint8_t* data, size_t n) {
                                   send(HidSocketFrame::kInput, std::vector<uint8_t>(data, data + n));
                               },
                               [fd] { ::shutdown(fd, SHUT_RDWR); }, &token);
            if (ok) device = d;
            out.push_back(ok ? 1 : 0);
            send(HidSocketFrame::kOpenReply, out);
        } else if (type == HidSocketFrame::kWrite && device && body.size() >= 4) {
            uint32_t id = platform::GetU32(body.data());
            auto outcome = device->Write(body.data() + 4, body.size() - 4);
            // A stalled write gets no kWriteDone at all, so to the host that write never
            // completes.
            if (outcome == SimHidDevice::WriteOutcome::kStalled) continue;
            platform::PutU32(&out, id);
            bool done = outcome == SimHidDevice::WriteOutcome::kDone;
            // kDone reports every report byte written with success; kGone reports 0 bytes and
            // device-not-connected.
            platform::PutU32(&out, done ? static_cast<uint32_t>(body.size() - 4) : 0);
            platform::PutU32(&out, done ? platform::kErrorSuccess : platform::kErrorDeviceNotConnected);
            send(HidSocketFrame::kWriteDone, out);
        } else {
            break;  // a frame out of place ends the link
        }
    }
    // Detaching with the token from Attach frees the device for the next host before the fd is
    // removed from the list and closed.
    if (device) device->Detach(token);
    std::lock_guard<std::mutex> lock(mMutex);
    mConnections.erase(std::remove(mConnections.begin(), mConnections.end(), fd), mConnections.end());
    ::close(fd);
}

}  // namespace sim
