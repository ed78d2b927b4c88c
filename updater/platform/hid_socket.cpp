/*
 * Talks to a simulated HID device over a Unix stream socket. Each frame is a 4-byte little-endian
 * body length, a 1-byte type, then the body. List and attribute queries each use a one-shot
 * connection through Ask. Open keeps its connection as a SocketHidHandle. Its reader thread turns
 * kInput frames into DeliverInput and matches kWriteDone frames to pending writes by a per-handle
 * id, which SubmitWrite prefixes to each kWrite body.
 */
#include "platform/hid_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/text.h"

namespace platform {

// Little-endian, low byte first: 0x1234 becomes 34 12.
void PutU16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads 2 bytes; callers check the length first.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE. The loop
        // finishes partial sends.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // A zero read means the peer closed, which fails the whole read, so a truncated frame is
        // never returned as complete.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// A 3-byte body with type T goes out as 03 00 00 00 T b0 b1 b2. Concurrent senders on one fd need
// outside locking, as mSendMutex provides.
bool HidSocketSend(int fd, HidSocketFrame type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 5);
    PutU32(&frame, static_cast<uint32_t>(body.size()));
    frame.push_back(static_cast<uint8_t>(type));
    frame.insert(frame.end(), body.begin(), body.end());
    return WriteAll(fd, frame.data(), frame.size());
}

bool HidSocketReceive(int fd, HidSocketFrame* type, std::vector<uint8_t>* body) {
    uint8_t head[5];
    if (!ReadAll(fd, head, sizeof head)) return false;
    uint32_t len = GetU32(head);
    // The length is checked before resize, so a bogus header cannot force a huge allocation.
    if (len > kHidSocketMaxFrame) return false;
    *type = static_cast<HidSocketFrame>(head[4]);
    body->resize(len);
    return len == 0 || ReadAll(fd, body->data(), len);
}

int HidSocketConnect(const std::string& path) {
    sockaddr_un addr{};
    // Both an empty path and one with no room left for sun_path's terminating NUL fail with
    // ENAMETOOLONG.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        // errno is restored after close so callers record connect's error.
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

class SocketHidHandle : public HidHandle {
  public:
    explicit SocketHidHandle(int fd) : mFd(fd) {
        mReader = std::thread([this] { ReadLoop(); });
    }
    ~SocketHidHandle() override {
        ::shutdown(mFd, SHUT_RDWR);
        mReader.join();
        Shutdown();
        ::close(mFd);
    }

  protected:
    bool SubmitWrite(const std::shared_ptr<HidIoOp>& op) override {
        std::vector<uint8_t> body;
        body.reserve(op->data.size() + 4);
        uint32_t id;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The operation is registered before sending, so a kWriteDone arriving before this
            // returns still finds it.
            id = ++mNextId;
            mWrites[id] = op;
        }
        PutU32(&body, id);
        body.insert(body.end(), op->data.begin(), op->data.end());
        std::lock_guard<std::mutex> sendLock(mSendMutex);
        if (!HidSocketSend(mFd, HidSocketFrame::kWrite, body)) {
            std::lock_guard<std::mutex> lock(mMutex);
            // A failed send removes the entry, and WriteFile completes the write with
            // kErrorGenFailure.
            mWrites.erase(id);
            return false;
        }
        return true;
    }
    void CancelWrites() override {
        std::map<uint32_t, std::shared_ptr<HidIoOp>> dropped;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Swapping out under the lock lets completions run without mMutex held; a later
            // kWriteDone for these ids finds nothing.
            dropped.swap(mWrites);
        }
        for (auto& [id, op] : dropped) CompleteWrite(op, 0, kErrorOperationAborted);
    }

  private:
    void ReadLoop() {
        HidSocketFrame type;
        std::vector<uint8_t> body;
        // The loop ends on any receive failure: peer closed, oversized frame or short read.
        while (HidSocketReceive(mFd, &type, &body)) {
            if (type == HidSocketFrame::kInput) {
                DeliverInput(body.data(), body.size());
            } else if (type == HidSocketFrame::kWriteDone && body.size() >= 12) {
                std::shared_ptr<HidIoOp> op;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    auto it = mWrites.find(GetU32(body.data()));
                    if (it == mWrites.end()) continue;
                    op = it->second;
                    mWrites.erase(it);
                }
                CompleteWrite(op, GetU32(body.data() + 4), GetU32(body.data() + 8));
            }
        }
        Disconnect();
    }

    int mFd;
    std::mutex mMutex;
    std::mutex mSendMutex;
    uint32_t mNextId = 0;
    std::map<uint32_t, std::shared_ptr<HidIoOp>> mWrites;
    std::thread mReader;
};

// One request and its answer on a fresh connection.
bool Ask(const std::string& sock, HidSocketFrame type, const std::vector<uint8_t>& body, HidSocketFrame want,
         std::vector<uint8_t>* answer) {
    int fd = HidSocketConnect(sock);
    if (fd < 0) return false;
    HidSocketFrame got;
    // The reply must have the expected type; the connection is closed either way.
    bool ok = HidSocketSend(fd, type, body) && HidSocketReceive(fd, &got, answer) && got == want;
    ::close(fd);
    return ok;
}

std::vector<uint8_t> PathBody(const std::wstring& path) {
    // The path travels as narrow bytes without a terminator; the frame length delimits it.
    std::string narrow = WideToNarrow(path);
    return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

}  // namespace

HidSocketBackend::HidSocketBackend(std::string socketPath) : mPath(std::move(socketPath)) {}

std::vector<std::wstring> HidSocketBackend::ListInterfaces() {
    std::vector<uint8_t> answer;
    std::vector<std::wstring> paths;
    if (!Ask(mPath, HidSocketFrame::kList, {}, HidSocketFrame::kListReply, &answer) || answer.size() < 4) {
        return paths;
    }
    // The reply is a u32 count followed by entries of u32 length plus bytes. A truncated reply
    // stops parsing and returns the entries read so far.
    uint32_t count = GetU32(answer.data());
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (answer.size() - pos < 4) break;
        uint32_t len = GetU32(answer.data() + pos);
        pos += 4;
        if (answer.size() - pos < len) break;
        paths.push_back(NarrowToWide(std::string(answer.begin() + static_cast<long>(pos),
                                                 answer.begin() + static_cast<long>(pos + len))));
        pos += len;
    }
    return paths;
}

bool HidSocketBackend::GetAttributes(const std::wstring& path, HidAttributes* out) {
    std::vector<uint8_t> answer;
    // The reply is a status byte, where 1 means found, followed by vendor, product and version as
    // little-endian u16s, 7 bytes in all.
    if (!Ask(mPath, HidSocketFrame::kAttributes, PathBody(path), HidSocketFrame::kAttributesReply, &answer) ||
        answer.size() < 7 || answer[0] != 1) {
        return false;
    }
    out->VendorID = GetU16(answer.data() + 1);
    out->ProductID = GetU16(answer.data() + 3);
    out->VersionNumber = GetU16(answer.data() + 5);
    return true;
}

std::unique_ptr<HidHandle> HidSocketBackend::Open(const std::wstring& path) {
    int fd = HidSocketConnect(mPath);
    if (fd < 0) {
        // A connection failure records errno against the socket path, and a protocol failure
        // records EPROTO.
        SetHidOpenError(mPath, errno);
        return nullptr;
    }
    HidSocketFrame got;
    std::vector<uint8_t> answer;
    if (!HidSocketSend(fd, HidSocketFrame::kOpen, PathBody(path)) || !HidSocketReceive(fd, &got, &answer) ||
        got != HidSocketFrame::kOpenReply || answer.size() < 1) {
        ::close(fd);
        SetHidOpenError(mPath, EPROTO);
        return nullptr;
    }
    if (answer[0] != 1) {
        // The simulated device is missing or held by another client.
        ::close(fd);
        // A refusal is recorded as EBUSY against the interface path, even when the device is
        // missing.
        SetHidOpenError(WideToNarrow(path), EBUSY);
        return nullptr;
    }
    return std::make_unique<SocketHidHandle>(fd);
}

}  // namespace platform
