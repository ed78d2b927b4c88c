/*
 * Implements the shared overlapped I/O model for HID handles. Event is a manual-reset event. Each
 * HidOverlapped owns a shared State whose generation counter ties the record to the latest
 * operation started on it. HidHandle either queues pending reads or buffers incoming input
 * reports, and passes writes to the derived backend through SubmitWrite. All completions flow back
 * through HidIoOp::Complete. The file also picks the process-wide backend lazily and keeps the
 * reason for the last failed open per thread.
 */
#include "platform/hid.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/hid_hidraw.h"
#include "platform/hid_socket.h"

namespace platform {

// Appended after the node name by HidrawBackend::InterfacePath.
const wchar_t kHidInterfaceClassSuffix[] = L"{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Setting and notifying under the mutex wakes every waiter, and the event stays set until Reset.
void Event::Set() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSet = true;
    mCond.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSet = false;
}

bool Event::IsSet() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSet;
}

// The predicate forms return at once when already set and ignore spurious wakeups; wait_for
// returns the predicate's value, so a Set racing the timeout still reports true.
bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (timeoutMs == kInfinite) {
        mCond.wait(lock, [this] { return mSet; });
        return true;
    }
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mSet; });
}

// Each HidIoOp holds a shared_ptr to this State, so a completion arriving after the HidOverlapped
// is gone still lands in live memory.
struct HidOverlapped::State {
    std::mutex mutex;
    Event event;
    uint64_t generation = 0;  // the operation the record holds now
    // Starts true, so asking a fresh record for its result reports success with 0 bytes.
    bool done = true;
    uint32_t bytes = 0;
    uint32_t error = kErrorSuccess;
};

HidOverlapped::HidOverlapped() : mState(std::make_shared<State>()) {}

Event& HidOverlapped::event() { return mState->event; }

namespace {

// Bumping the generation makes any earlier operation on the same record stale. For example, read A
// gets generation 1 and a later read B gets 2; A's Complete then sees 1 != 2 and changes nothing.
// The event is reset so a waiter cannot see the previous completion.
std::shared_ptr<HidIoOp> BeginOp(const std::shared_ptr<HidOverlapped::State>& state) {
    auto op = std::make_shared<HidIoOp>();
    op->ov = state;
    std::lock_guard<std::mutex> lock(state->mutex);
    op->generation = ++state->generation;
    state->done = false;
    state->bytes = 0;
    state->error = kErrorSuccess;
    state->event.Reset();
    return op;
}

}  // namespace

// Fields and event are updated together under the state mutex, so GetOverlappedResult never sees
// done with old bytes or error.
void HidIoOp::Complete(uint32_t bytes, uint32_t error) {
    if (!ov) return;
    std::lock_guard<std::mutex> lock(ov->mutex);
    if (ov->generation != generation) return;
    ov->done = true;
    ov->bytes = bytes;
    ov->error = error;
    ov->event.Set();
}

HidHandle::HidHandle() = default;
HidHandle::~HidHandle() = default;

// Shrinking drops the oldest reports first: with 5 buffered and count 2, the 3 oldest are
// discarded.
bool HidHandle::SetNumInputBuffers(uint32_t count) {
    if (count == 0) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    mNumInputBuffers = count;
    while (mInput.size() > mNumInputBuffers) mInput.pop_front();
    return true;
}

bool HidHandle::ReadFile(void* buffer, uint32_t size, HidOverlapped* ov, uint32_t* error) {
    *error = kErrorSuccess;
    if (!buffer || !ov) {
        *error = kErrorInvalidParameter;
        return false;
    }
    // The operation begins before the checks, so even an immediate failure is recorded on the
    // record and signals its event.
    auto op = BeginOp(ov->mState);
    op->readBuffer = buffer;
    op->readSize = size;
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mConnected) {
            *error = kErrorDeviceNotConnected;
            op->Complete(0, kErrorDeviceNotConnected);
            return false;
        }
        // Pending reads are served in FIFO order by DeliverInput.
        if (mInput.empty()) {
            mReads.push_back(op);
            *error = kErrorIoPending;
            return true;
        }
        report = std::move(mInput.front());
        mInput.pop_front();
    }
    // Reports longer than the buffer are truncated and the rest is lost: a 64-byte report into a
    // 32-byte buffer gives n = 32.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(report.size(), size));
    std::memcpy(buffer, report.data(), n);
    op->Complete(n, kErrorSuccess);
    return true;
}

bool HidHandle::WriteFile(const void* buffer, uint32_t size, HidOverlapped* ov, uint32_t* error) {
    *error = kErrorSuccess;
    if (!buffer || !ov) {
        *error = kErrorInvalidParameter;
        return false;
    }
    auto op = BeginOp(ov->mState);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The data is copied before anything else, so the caller may reuse its buffer as soon as this
    // returns.
    op->data.assign(bytes, bytes + size);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mConnected) {
            *error = kErrorDeviceNotConnected;
            op->Complete(0, kErrorDeviceNotConnected);
            return false;
        }
    }
    // Called without mMutex held, since the backend may call CompleteWrite synchronously; the
    // result still reads as pending, and GetOverlappedResult tells whether it has finished.
    if (!SubmitWrite(op)) {
        *error = kErrorGenFailure;
        op->Complete(0, kErrorGenFailure);
        return false;
    }
    *error = kErrorIoPending;
    return true;
}

// Does not wait; callers wait on ov->event() first. ov must not be null.
bool HidHandle::GetOverlappedResult(HidOverlapped* ov, uint32_t* bytes, uint32_t* error) {
    auto& state = *ov->mState;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.done) {
        *bytes = 0;
        *error = kErrorIoIncomplete;
        return false;
    }
    *bytes = state.bytes;
    *error = state.error;
    return state.error == kErrorSuccess;
}

void HidHandle::CancelIo() {
    std::deque<std::shared_ptr<HidIoOp>> reads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Removing the reads under the lock means DeliverInput, which pops under the same lock,
        // can no longer pick them, so no copy into a cancelled buffer follows.
        reads.swap(mReads);
    }
    for (auto& op : reads) op->Complete(0, kErrorOperationAborted);
    CancelWrites();
}

// Runs on backend threads. Input arriving after a disconnect is dropped. Without a pending read,
// it joins the ring, capped at mNumInputBuffers.
void HidHandle::DeliverInput(const uint8_t* data, size_t size) {
    std::shared_ptr<HidIoOp> op;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mConnected) return;
        if (mReads.empty()) {
            mInput.emplace_back(data, data + size);
            while (mInput.size() > mNumInputBuffers) mInput.pop_front();
            return;
        }
        op = mReads.front();
        mReads.pop_front();
        // Copy while holding the lock, so that CancelIo never races a late copy.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, op->readSize));
        std::memcpy(op->readBuffer, data, n);
        op->Complete(n, kErrorSuccess);
    }
}

void HidHandle::Disconnect() {
    std::deque<std::shared_ptr<HidIoOp>> reads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // From here ReadFile and WriteFile fail at once and DeliverInput drops input.
        mConnected = false;
        mInput.clear();
        reads.swap(mReads);
    }
    for (auto& op : reads) op->Complete(0, kErrorDeviceNotConnected);
    CancelWrites();
}

void HidHandle::Shutdown() { Disconnect(); }

void HidHandle::CompleteWrite(const std::shared_ptr<HidIoOp>& op, uint32_t bytes, uint32_t error) {
    op->Complete(bytes, error);
}

namespace {

std::mutex gBackendMutex;
std::shared_ptr<HidBackend> gBackend;

}  // namespace

HidBackend& GetHidBackend() {
    std::lock_guard<std::mutex> lock(gBackendMutex);
    // The choice is made once under gBackendMutex: a non-empty environment variable selects the
    // socket client at that path, otherwise hidraw with the default roots.
    if (!gBackend) {
        const char* sock = std::getenv("PONDREL_HID_SIM");
        if (sock && *sock) {
            gBackend = std::make_shared<HidSocketBackend>(sock);
        } else {
            gBackend = std::make_shared<HidrawBackend>();
        }
    }
    return *gBackend;
}

void SetHidBackend(std::shared_ptr<HidBackend> backend) {
    std::lock_guard<std::mutex> lock(gBackendMutex);
    // A null backend makes the next GetHidBackend choose again.
    gBackend = std::move(backend);
}

std::vector<std::wstring> HidListInterfaces() { return GetHidBackend().ListInterfaces(); }

bool HidGetAttributes(const std::wstring& path, HidAttributes* out) {
    return GetHidBackend().GetAttributes(path, out);
}

namespace {
// Thread-local, so opens on different threads keep separate reasons.
thread_local HidOpenError tLastOpenError;
}  // namespace

HidOpenError HidLastOpenError() { return tLastOpenError; }

void SetHidOpenError(std::string node, int error) { tLastOpenError = HidOpenError{std::move(node), error}; }

std::unique_ptr<HidHandle> HidOpen(const std::wstring& path) {
    // Cleared first, so a success leaves an empty node; a failing backend fills it through
    // SetHidOpenError.
    tLastOpenError = HidOpenError{};
    return GetHidBackend().Open(path);
}

}  // namespace platform
