// HID input reports: a device whose every input report comes from the input answers the USB
// update API through its open, the version read, a command and a file upload. The device
// answers each output report with the next input report; when none is left it is gone.
//
// Input: one byte that picks the operations after the open (bit 0 version, bit 1 match check,
// bit 2 command, bit 3 file upload), then the reports, each as a 16-bit little-endian length
// and that many bytes (at most 512; the rest of the report is zero).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "platform/device_identity.h"
#include "platform/hid.h"
#include "src/hid/hid_link_clock.h"
#include "src/hid/hid_requests.h"
#include "src/hid/hid_transport.h"
#include "src/update/usb_mic_fw_update_api_imp.h"

namespace {

using Reports = std::deque<std::vector<uint8_t>>;

const std::wstring kPath = [] {
    wchar_t buf[128];
    std::swprintf(buf, 128, L"\\\\?\\hid#vid_%04x&pid_%04x&mi_01#8&fuzz&0&0000#",
                  device_identity::kVendorIds[0], device_identity::kProductIds[1]);
    return std::wstring(buf) + platform::kHidInterfaceClassSuffix;
}();

class ScriptedHandle final : public platform::HidHandle {
  public:
    explicit ScriptedHandle(std::shared_ptr<Reports> reports) : mReports(std::move(reports)) {}
    ~ScriptedHandle() override { Shutdown(); }

  protected:
    bool SubmitWrite(const std::shared_ptr<platform::HidIoOp>& op) override {
        op->Complete(static_cast<uint32_t>(op->data.size()), platform::kErrorSuccess);
        if (mReports->empty()) {
            Disconnect();
        } else {
            const std::vector<uint8_t> report = std::move(mReports->front());
            mReports->pop_front();
            DeliverInput(report.data(), report.size());
        }
        return true;
    }
    void CancelWrites() override {}

  private:
    std::shared_ptr<Reports> mReports;
};

class ScriptedBackend final : public platform::HidBackend {
  public:
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::vector<std::wstring> ListInterfaces() override { return {kPath}; }
    bool GetAttributes(const std::wstring& path, platform::HidAttributes* out) override {
        if (path != kPath) return false;
        *out = {device_identity::kVendorIds[0], device_identity::kProductIds[1], 0x0100};
        return true;
    }
    std::unique_ptr<platform::HidHandle> Open(const std::wstring& path) override {
        if (path != kPath) return nullptr;
        return std::make_unique<ScriptedHandle>(reports);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // FUZZ_TRACE=1 shows what the operations got, for checking a seed.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    const fuzzing::ScratchDir& scratch = fuzzing::ScratchDir::Get();
    static const std::wstring configDir = fuzzing::Wide(scratch.path()) + L"/";
    static const std::wstring upload = fuzzing::Wide(scratch.Write("upload.bin", "firmware bytes\n"));

    auto backend = std::make_shared<ScriptedBackend>();
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = data[at] | (data[at + 1] << 8);
        at += 2;
        n = std::min(n, size - at);
        std::vector<uint8_t> report(kHidInputReportSize, 0);
        std::memcpy(report.data(), data + at, std::min<size_t>(n, kHidInputReportSize));
        backend->reports->push_back(std::move(report));
        at += n;
    }
    platform::SetHidBackend(backend);
    HidResetState();
    HidLinkClock::SetTestScale(10000);
    {
        UsbMicFwUpdateApiImp api(configDir);
        const uint8_t ops = data[0];
        const bool opened = api.OpenDevice();
        if (trace) std::fprintf(stderr, "open %d: %ls\n", opened, api.GetFullVersion());
        if (ops & 1) {
            const bool read = api.ReadDeviceVersion();
            if (trace) std::fprintf(stderr, "version %d: %ls\n", read, api.GetFullVersion());
        }
        if (ops & 2) api.IsDeviceMatched();
        if (ops & 4) {
            static const char kCommand[] = "runcmd:ls /tmp";
            const bool sent = HidSendCommand(kCommand, sizeof kCommand, 3000);
            if (trace) std::fprintf(stderr, "command %d\n", sent);
        }
        if (ops & 8) HidSendFile(upload.c_str(), "/tmp/upload.bin");
    }
    HidResetState();
    platform::SetHidBackend(nullptr);
    return 0;
}
