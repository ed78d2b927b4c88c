// HID device interfaces: listing, attributes, exclusive open and overlapped report I/O.
// Backends: hidraw for real devices, the simulated microphone array in process (tests)
// or over a local socket (PONDREL_HID_SIM names the socket).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_constants.h"

namespace platform {

// A manual-reset event.
class Event {
  public:
    void Set();
    void Reset();
    // True when the event is (or becomes) set within timeoutMs.
    bool Wait(uint32_t timeoutMs);
    bool IsSet();

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mSet = false;
};

struct HidIoOp;

// The record of one overlapped operation with its event. Starting a new operation on a
// record replaces the one it held; a stale completion no longer touches the record.
class HidOverlapped {
  public:
    HidOverlapped();
    Event& event();

    struct State;  // shared with the operations started on it

  private:
    friend class HidHandle;
    std::shared_ptr<State> mState;
};

struct HidAttributes {
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t VersionNumber = 0;
};

// One interface opened for report I/O. Input reports that arrive while no read is pending
// are kept in a ring of input buffers (oldest dropped), as the HID class driver does.
class HidHandle {
  public:
    virtual ~HidHandle();
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;

    // Number of input reports kept; 0 is refused, as by the system.
    bool SetNumInputBuffers(uint32_t count);

    // Start an overlapped read or write. True when started (pending or already done);
    // false when it failed at once, with the error in *error.
    bool ReadFile(void* buffer, uint32_t size, HidOverlapped* ov, uint32_t* error);
    bool WriteFile(const void* buffer, uint32_t size, HidOverlapped* ov, uint32_t* error);
    // The outcome of the record's last operation without waiting: false with
    // kErrorIoIncomplete while it is pending.
    bool GetOverlappedResult(HidOverlapped* ov, uint32_t* bytes, uint32_t* error);
    // Cancels every pending operation of this handle. When it returns, no cancelled read
    // will write into its buffer any more.
    void CancelIo();

  protected:
    HidHandle();
    // Called by the backend on any thread.
    void DeliverInput(const uint8_t* data, size_t size);
    // The link is gone: pending operations fail and new ones fail at once.
    void Disconnect();
    void CompleteWrite(const std::shared_ptr<HidIoOp>& op, uint32_t bytes, uint32_t error);
    // Closing in the derived destructor: fail what is pending before the backend goes.
    void Shutdown();

    // Backend hooks. SubmitWrite owns a copy of the data (op->data) and calls
    // CompleteWrite later or at once; false refuses it at once.
    virtual bool SubmitWrite(const std::shared_ptr<HidIoOp>& op) = 0;
    // Drop writes that have not been completed; each must be completed as aborted.
    virtual void CancelWrites() = 0;

  private:
    std::mutex mMutex;
    std::deque<std::vector<uint8_t>> mInput;
    std::deque<std::shared_ptr<HidIoOp>> mReads;
    uint32_t mNumInputBuffers = 32;
    bool mConnected = true;
};

// An operation in flight; backends see it through SubmitWrite.
struct HidIoOp {
    std::vector<uint8_t> data;  // write: a copy of the report
    void* readBuffer = nullptr;
    uint32_t readSize = 0;
    std::shared_ptr<HidOverlapped::State> ov;
    uint64_t generation = 0;
    void Complete(uint32_t bytes, uint32_t error);
};

class HidBackend {
  public:
    virtual ~HidBackend() = default;
    // Paths of the HID interfaces present now.
    virtual std::vector<std::wstring> ListInterfaces() = 0;
    // Attributes of an interface without opening it for I/O (works while it is held
    // open elsewhere).
    virtual bool GetAttributes(const std::wstring& path, HidAttributes* out) = 0;
    // Exclusive open for report I/O; null when missing or held open elsewhere, with the
    // reason recorded by SetHidOpenError.
    virtual std::unique_ptr<HidHandle> Open(const std::wstring& path) = 0;
};

// Why the last HidOpen of this thread failed, as GetLastError tells after CreateFileW: the
// node that was opened and the system's error number (EBUSY: held open elsewhere). An empty
// node: the last open succeeded, or its backend gave no reason.
struct HidOpenError {
    std::string node;
    int error = 0;
};
HidOpenError HidLastOpenError();
// Called by a backend whose Open fails.
void SetHidOpenError(std::string node, int error);

// The backend in use: the one installed with SetHidBackend, else the socket client when
// PONDREL_HID_SIM is set, else hidraw.
HidBackend& GetHidBackend();
// Installs a backend (null returns to the default choice).
void SetHidBackend(std::shared_ptr<HidBackend> backend);

// The stand-ins for the SetupAPI / HidD calls.
std::vector<std::wstring> HidListInterfaces();
bool HidGetAttributes(const std::wstring& path, HidAttributes* out);
std::unique_ptr<HidHandle> HidOpen(const std::wstring& path);

// The suffix of every interface path the backends build.
extern const wchar_t kHidInterfaceClassSuffix[];

}  // namespace platform
