// pondrel: reads the connection options and one command, drives one update-API object
// through it and returns the result code negated.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "platform/text.h"
#include "src/hid/hid_transport.h"
#include "src/update/result_code.h"
#include "src/update/uart_mic_fw_update_api_imp.h"
#include "src/update/usb_mic_fw_update_api_imp.h"

// The text converted from the process's multibyte encoding into a malloc'ed wide string
// (freed by the caller with free); null when no memory can be had.
wchar_t* AnsiToWide(const char* text) {
    // A null text converts as an empty string. A std::bad_alloc from the conversion or from the
    // wide string is caught, so callers only ever see a null return for lack of memory.
    try {
        std::wstring wide = platform::NarrowToWide(text != nullptr ? text : "");
        // One extra element holds the terminator, and the copy below includes it. So "ab" needs 3
        // wchar_t and copies 3.
        auto* out = static_cast<wchar_t*>(std::malloc((wide.size() + 1) * sizeof(wchar_t)));
        if (out == nullptr) return nullptr;
        std::wmemcpy(out, wide.c_str(), wide.size() + 1);
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

constexpr const char* kVersionFormat = "Version 1.0.0.8. Build on %s %s.\n";

// Converts back to the narrow encoding before printing and appends the newline itself.
void PrintWide(const wchar_t* text) { std::printf("%s\n", platform::WideToNarrow(text).c_str()); }

bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == L'\0'; }

// The command words after the options; argc counts argv[0] as the caller's argc does.
struct Command {
    int argc;
    char** words;  // words[0] is w1
    // Words are numbered from 1, and any n at or past argc reads as "". For example, with argc 3,
    // Word(1) and Word(2) are real words and Word(3) is "".
    const char* Word(int n) const { return n < argc ? words[n - 1] : ""; }
};

// Converts the package path and the directory argument; LoadPackage gets the first. The
// directory is required by the command line but nothing uses it. Returns the LoadPackage
// result, or kResultNoMemory when a conversion failed.
int LoadPackageArgs(UsbMicFwUpdateApi* api, const char* packagePath, const char* directory) {
    wchar_t* widePath = AnsiToWide(packagePath);
    if (widePath == nullptr) return kResultNoMemory;
    wchar_t* wideDir = AnsiToWide(directory);
    if (wideDir == nullptr) {
        std::free(widePath);
        return kResultNoMemory;
    }
    // Only the package path reaches the API; the converted directory is freed unused.
    int r = api->LoadPackage(widePath);
    std::free(widePath);
    std::free(wideDir);
    return r;
}

int ListDevices(UsbMicFwUpdateApi* api) {
    // Each of the kUartDeviceListSize entries is checked. An entry with a zero address or a zero
    // status is treated as an empty slot and skipped.
    UartDeviceListEntry* list = api->ListDevices();
    if (list == nullptr) {
        std::printf("Can not open device!\n");
        return kResultNoDeviceList;
    }
    int printed = 0;
    for (int i = 0; i < kUartDeviceListSize; ++i) {
        const UartDeviceListEntry& e = list[i];
        if (e.address == 0 || e.status == 0) continue;
        std::printf("device found: addr=%d, stat=%d, ID=", e.address, e.status);
        // Prints each ID byte as two hex digits with no separator.
        for (uint8_t b : e.id) std::printf("%02X", b);
        std::printf("\n");
        ++printed;
    }
    if (printed == 0) {
        std::printf("No device found.\n");
        return kResultNoDevice;
    }
    return kResultOk;
}

int OpenDevice(UsbMicFwUpdateApi* api) {
    bool opened = false;
    // Tries at most three times and stops at the first success.
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) opened = api->OpenDevice();
    if (!opened) {
        // A device that could not be opened is reported as occupied or as not found, and each case
        // gets its own result code.
        if (api->IsDeviceOccupied()) {
            std::printf("Device is occupied.\n");
            // On Linux an interface that cannot be opened is more often a missing access right
            // or node than another program: say which and why.
            if (const std::string detail = HidOccupiedDetail(); !detail.empty()) {
                std::fprintf(stderr, "%s\n", detail.c_str());
            }
            return kResultDeviceOccupied;
        }
        std::printf("Device not found.\n");
        return kResultNoDevice;
    }
    // An opened device still fails the command when its version cannot be read.
    if (!api->ReadDeviceVersion()) {
        std::printf("Can not get version info.\n");
        return kResultBadDeviceVersion;
    }
    return kResultOk;
}

int PrintDeviceText(const wchar_t* text, const char* key) {
    if (IsEmpty(text)) {
        std::printf("Can not found info '%s'.\n", key);
        return kResultNoValue;
    }
    PrintWide(text);
    return kResultOk;
}

int RunUpdate(UsbMicFwUpdateApi* api, const Command& cmd) {
    // The update syntax is "-u <package> -w <directory> [-f]". Force is 1 only when a sixth word
    // exists and equals "-f".
    const int force = cmd.argc >= 6 && std::strcmp(cmd.Word(5), "-f") == 0 ? 1 : 0;
    int r = LoadPackageArgs(api, cmd.Word(2), cmd.Word(4));
    // A memory failure returns without the load-failure message.
    if (r == kResultNoMemory) return r;
    if (r < 0) {
        std::printf("Load ota package failed!\n");
        return r;
    }
    // Applied after the package is loaded, replacing the 0 that main set, and before the match and
    // newer checks.
    api->SetForce(force);
    if (!api->IsDeviceMatched()) {
        std::printf("Device not matched!\n");
        return kResultNotMatched;
    }
    if (!api->IsPackageNewer()) {
        std::printf("Ota package is not new!\n");
        return kResultNotNewer;
    }
    r = api->Update();
    if (r < 0) {
        std::printf("Update failed!\n");
        return r;
    }
    std::printf("Update done.\n");
    std::fflush(stdout);
    return kResultOk;
}

int Dispatch(UsbMicFwUpdateApi* api, const Command& cmd) {
    const char* w1 = cmd.Word(1);
    const char* w2 = cmd.Word(2);
    const bool get = std::strcmp(w1, "-g") == 0;

    // The list request and -GetUpdInfo are handled before OpenDevice, so they run without opening
    // the device.
    if (get && std::strcmp(w2, "list") == 0) return ListDevices(api);

    // Requires exactly "-GetUpdInfo <package> -w <directory> <key>". Any other word count falls
    // through to the device commands.
    if (cmd.argc == 6 && std::strcmp(w1, "-GetUpdInfo") == 0 && std::strcmp(cmd.Word(3), "-w") == 0) {
        int r = LoadPackageArgs(api, w2, cmd.Word(4));
        if (r == kResultNoMemory) return r;
        if (r < 0) {
            std::printf("Load ota package failed!\n");
            return r;
        }
        const wchar_t* value = api->GetPackageInfo(cmd.Word(5));
        if (IsEmpty(value)) {
            std::printf("Can not find '%s' info from upd file!\n", cmd.Word(5));
            return kResultNoValue;
        }
        PrintWide(value);
        return kResultOk;
    }

    // Every remaining command needs an open device with a readable version; a failure here ends
    // the command with that code.
    if (int r = OpenDevice(api); r != kResultOk) return r;

    if (get && std::strcmp(w2, "full_version") == 0) return PrintDeviceText(api->GetFullVersion(), w2);
    if (get && std::strcmp(w2, "name") == 0) return PrintDeviceText(api->GetDeviceName(), w2);
    if (get && std::strcmp(w2, "ota_key") == 0) return PrintDeviceText(api->GetOtaKey(), w2);
    // Any other non-empty key after -g is looked up in the device info.
    if (get && w2[0] != '\0') return PrintDeviceText(api->GetDeviceInfo(w2), w2);
    if (cmd.argc >= 5 && std::strcmp(w1, "-u") == 0 && std::strcmp(cmd.Word(3), "-w") == 0) {
        return RunUpdate(api, cmd);
    }
    // Reached with -g only when its second word is an empty string.
    if (get) {
        std::printf("Can not found info '%s'.\n", w2);
        return kResultNoValue;
    }
    std::printf("Unknow command!\n");
    return kResultUnknownCommand;
}

void Teardown(bool uart) {
    if (uart) {
        if (UartApiInstance != nullptr) delete UartApiInstance;
        UartApiInstance = nullptr;
    } else {
        // The destructor sends the closing Reset message(s).
        if (UsbApiInstance != nullptr) delete UsbApiInstance;
        UsbApiInstance = nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments or a first word of -v, the tool prints the version and build time and
    // exits with 0.
    if (argc == 1 || std::strcmp(argv[1], "-v") == 0) {
        std::printf(kVersionFormat, __DATE__, __TIME__);
        return 0;
    }

    bool uart = false;
    const char* port = nullptr;
    // Used unless an -ADDR= option is given. atoi yields 0 for a value that is not numeric.
    int address = 250;
    char** next = argv + 1;
    // Each option is looked for once, in this order, while an argument is left.
    if (argc > 1 && std::strncmp(*next, "-UART", 5) == 0) {
        uart = true;
        // A bare "-UART", or "-UART=" with nothing after it, selects the serial API but leaves
        // port null.
        if (std::strncmp(*next, "-UART=", 6) == 0 && (*next)[6] != '\0') port = *next + 6;
        ++next;
        --argc;
    }
    if (argc > 1 && std::strncmp(*next, "-ADDR=", 6) == 0) {
        address = std::atoi(*next + 6);
        ++next;
        --argc;
    }
    // Checked after -UART, so "-UHID=" replaces a port taken from "-UART=".
    if (argc > 1 && std::strncmp(*next, "-UHID=", 6) == 0) {
        port = *next + 6;
        ++next;
        --argc;
    }
    // At least two command words must remain after the options.
    if (argc < 3) {
        std::printf("Too few args.\n");
        return 244;
    }

    UsbMicFwUpdateApi* api = nullptr;
    if (uart) {
        // The instance pointers are shared globals created here only when null. The nothrow form
        // yields null instead of throwing, which is reported below.
        if (UartApiInstance == nullptr) {
            auto* created = new (std::nothrow) UartMicFwUpdateApiImp;
            UartApiInstance = created;
        }
        api = UartApiInstance;
    } else {
        if (UsbApiInstance == nullptr) {
            auto* created = new (std::nothrow) UsbMicFwUpdateApiImp;
            UsbApiInstance = created;
        }
        api = UsbApiInstance;
    }

    int result;
    if (api == nullptr) {
        std::printf("Can not get API!\n");
        result = kResultNoMemory;
    } else {
        // Force, port and address are set before any command runs.
        api->SetForce(0);
        api->SetPort(port);
        api->SetAddress(address);
        result = Dispatch(api, Command{argc, next});
    }
    Teardown(uart);
    // The process exit value is the negated result code.
    return -result;
}
