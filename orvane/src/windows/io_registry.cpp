/*
 * Lists the present USB devices through the setup API and, for each one, the functions found by
 * walking its device-node subtree. EnumerateUsbDeviceTree reads each interface's device path,
 * parses port and hub from the location text and vid and pid from the path. Through
 * EnumerateSubDevices it also gathers the nodes whose setup class starts with a kFunctionTable
 * prefix, together with their present interface lists. A memory shortage along the way skips an
 * interface, a node or a function instead of failing the whole listing. GetUsbEndpointByUniqueId
 * reruns the full listing on each call and matches paths without regard to ASCII case.
 */
#include "orvane/io_registry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "orvane/platform/win/device_classes.h"
#include "orvane/platform/win/kernel.h"
#include "orvane/platform/win/setupapi.h"
#include "orvane/src/windows/io_registry.h"

namespace orvane {
namespace {

// Text limits of the listing, in bytes without the NUL.
constexpr size_t kUniqueIdLimit = 511;
constexpr size_t kNameLimit = 255;

struct FunctionClass {
    const char* class_prefix;
    uint32_t type;
    GUID interface_class;
};

// Tried in this order; the first prefix of the setup class name decides.
const FunctionClass kFunctionTable[] = {
    {"Camera", kCamera, KSCATEGORY_CAPTURE},
    {"HIDClass", kHid, GUID_DEVINTERFACE_HID},
    {"AudioEndpoint", kAudioCapture, DEVINTERFACE_AUDIO_CAPTURE},
    {"DiskDrive", kDisk, GUID_DEVINTERFACE_DISK},
    {"Image", kCamera, KSCATEGORY_CAPTURE},
};

const char kAudioCaptureMarker[] = "SWD\\MMDEVAPI\\{0.0.1.00000000}";
const char kAudioRenderMarker[] = "SWD\\MMDEVAPI\\{0.0.0.00000000}";

// UTF-8 of a NUL-terminated wide text, cut at the last whole character within limit bytes.
std::string ToUtf8Limited(const wchar_t* text, size_t limit) {
    // The first call only measures. Its size counts the terminating NUL, so a result of 1 or less
    // means an empty or unconvertible text, which gives the empty string.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) != size) {
        return {};
    }
    // Shortens the text to its first NUL, dropping the terminator that the converted size
    // included.
    out.resize(std::strlen(out.c_str()));
    if (out.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// atoi without its undefined behaviour: out-of-range values stop at the int limits.
int ParseDecimal(const std::string& text) {
    // strtol already saturates at the limits of long. The clamps matter only where long is wider
    // than int: there, 3000000000 returns INT_MAX.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// strtoul as a system with a 32-bit unsigned long has it: a value beyond 32 bits reads as the
// largest one (0xFFFFFFFF) instead of wrapping, a negated value wraps within 32 bits.
uint32_t ParseHex32(const std::string& text) {
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 16);
    // ERANGE means the digits exceeded 64 bits, and strtoull then returned its maximum.
    const bool overflow = errno == ERANGE;
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const bool negative = at < text.size() && text[at] == '-';
    // strtoull negates a value that has a leading minus. For "-1" it returns 2^64-1, negating that
    // back gives magnitude 1, and the final line wraps it to 0xFFFFFFFF. "1FFFFFFFF" exceeds 32
    // bits and also returns 0xFFFFFFFF.
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (overflow || magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
    const auto result = static_cast<uint32_t>(magnitude);
    return negative ? 0u - result : result;
}

std::string ToLowerAscii(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Destroys the device information set on every way out.
class DeviceInfoSet {
  public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

  private:
    HDEVINFO set_;
};

// The endpoint takes a copy of the functions, interface lists and all. When memory for it
// cannot be had, the function with the longest list is skipped, as one whose list could not be
// read into memory is, and the copy is tried again. False when no function is left.
bool SetSubdevices(UsbEndpoint* endpoint, std::vector<Device> functions) {
    while (!functions.empty()) {
        try {
            endpoint->set_subdevices(functions);
            return true;
        } catch (const std::bad_alloc&) {
            // Lists of 40, 900 and 120 bytes lose the 900-byte function, and the copy is retried
            // with the other two.
            functions.erase(
                std::max_element(functions.begin(), functions.end(), [](const Device& a, const Device& b) {
                    return a.interface_path.size() < b.interface_path.size();
                }));
        }
    }
    // An empty function list also ends here, so an endpoint with no recognised function is
    // reported as false.
    return false;
}

void VisitNode(DEVINST node, std::vector<Device>* out) {
    char setup_class[256] = {};
    ULONG length = sizeof(setup_class);
    if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_CLASS, nullptr, setup_class, &length, 0) !=
        CR_SUCCESS) {
        return;
    }
    const FunctionClass* function = nullptr;
    for (const auto& entry : kFunctionTable) {
        // Only the prefix is compared, so any class name starting with "Camera" or "Image" maps to
        // kCamera. Table order decides when more than one prefix matches.
        if (std::strncmp(setup_class, entry.class_prefix, std::strlen(entry.class_prefix)) == 0) {
            function = &entry;
            break;
        }
    }
    if (function == nullptr) return;

    char instance_id[1024] = {};
    CM_Get_Device_IDA(node, instance_id, sizeof(instance_id), 0);

    uint32_t type = function->type;
    GUID interface_class = function->interface_class;
    // Only the AudioEndpoint row carries kAudioCapture, so only it is split. An instance ID
    // containing the render marker becomes kAudioRender with the render interface class, and every
    // other ID stays capture.
    if (function->type == kAudioCapture) {
        if (std::strstr(instance_id, kAudioCaptureMarker) != nullptr) {
            type = kAudioCapture;
        } else if (std::strstr(instance_id, kAudioRenderMarker) != nullptr) {
            type = kAudioRender;
        } else {
            type = kAudioCapture;
        }
        interface_class = type == kAudioRender ? DEVINTERFACE_AUDIO_RENDER : DEVINTERFACE_AUDIO_CAPTURE;
    }

    // 127 characters and the NUL.
    wchar_t wide_name[128] = {};
    // The property calls take the buffer size in bytes, so this is 256 bytes, not 128 characters.
    length = sizeof(wide_name);
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_FRIENDLYNAME, nullptr, wide_name, &length, 0) !=
        CR_SUCCESS) {
        // The buffer is cleared before the device-description fallback and again after that
        // fallback fails. A failed read therefore leaves an empty name, not whatever bytes were
        // written.
        std::memset(wide_name, 0, sizeof(wide_name));
        length = sizeof(wide_name);
        if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_DEVICEDESC, nullptr, wide_name, &length, 0) !=
            CR_SUCCESS) {
            std::memset(wide_name, 0, sizeof(wide_name));
        }
    }
    std::string name = ToUtf8Limited(wide_name, kNameLimit);

    ULONG list_size = 0;
    if (CM_Get_Device_Interface_List_SizeA(&list_size, &interface_class, instance_id,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        list_size < 5) {
        return;
    }
    // Memory for the list that cannot be had skips the node, as a list that cannot be read does.
    std::string list;
    try {
        list.assign(list_size, '\0');
    } catch (const std::bad_alloc&) {
        return;
    }
    if (CM_Get_Device_Interface_ListA(&interface_class, instance_id, list.data(), list_size,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
        return;
    }
    // The list keeps its full list_size length with its embedded NULs, and each path inside it is
    // NUL-terminated.
    out->push_back(Device{instance_id, std::move(list), std::move(name), type});
}

}  // namespace

// Walks the subtree depth-first in pre-order, root included. Each node is visited, then its first
// child, and when there is no child the walk moves to the next sibling of the node or of its
// nearest ancestor below root. It never reaches a sibling of root or anything above it.
std::vector<Device> EnumerateSubDevices(DEVINST root) {
    std::vector<Device> devices;
    DEVINST node = root;
    for (;;) {
        VisitNode(node, &devices);
        DEVINST next;
        if (CM_Get_Child(&next, node, 0) == CR_SUCCESS) {
            node = next;
            continue;
        }
        if (node == root) break;
        // Climb until a node with a next sibling turns up; the root ends the walk.
        DEVINST current = node;
        bool found = false;
        for (;;) {
            if (CM_Get_Sibling(&next, current, 0) == CR_SUCCESS) {
                found = true;
                break;
            }
            DEVINST parent;
            // Reaching a child of root with no next sibling ends the walk, and so does a failed
            // parent lookup.
            if (CM_Get_Parent(&parent, current, 0) != CR_SUCCESS || parent == root) break;
            current = parent;
        }
        if (!found) break;
        node = next;
    }
    return devices;
}

bool ParseHubAndPort(DEVINST node, uint32_t* port, uint32_t* hub) {
    char location[64] = {};
    ULONG length = sizeof(location);
    if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_INFORMATION, nullptr, location, &length, 0) !=
        CR_SUCCESS) {
        return false;
    }
    // Forces termination in case the property filled the whole buffer.
    location[sizeof(location) - 1] = '\0';
    auto parts = SplitString(location, '.', 0, true);
    if (parts.size() < 2) return false;
    auto port_piece = SplitString(parts[0], '#', 0, true);
    // Location text "Port_#0002.Hub_#0004" splits at '.' and then at '#', giving port 2 and hub 4.
    // Any other shape returns false, and port may already be set when only the hub piece fails.
    if (port_piece.size() < 2 || port_piece[0] != "Port_") return false;
    *port = static_cast<uint32_t>(ParseDecimal(port_piece[1]));
    auto hub_piece = SplitString(parts[1], '#', 0, true);
    if (hub_piece.size() < 2 || hub_piece[0] != "Hub_") return false;
    *hub = static_cast<uint32_t>(ParseDecimal(hub_piece[1]));
    return true;
}

bool ParseVidPid(const std::string& path, uint32_t* vid, uint32_t* pid) {
    if (path.size() < 4) return false;
    size_t vid_at = path.find("vid_");
    // A path ending right after "vid_" is rejected, as is one with no '&' after the vendor digits.
    if (vid_at == std::string::npos || vid_at + 4 >= path.size()) return false;
    size_t vid_start = vid_at + 4;
    size_t vid_end = path.find('&', vid_start);
    if (vid_end == std::string::npos) return false;
    *vid = static_cast<uint32_t>(
        std::strtoull(path.substr(vid_start, vid_end - vid_start).c_str(), nullptr, 16));
    // From the start of the path, not after the vendor ID.
    size_t pid_at = path.find("pid_");
    if (pid_at == std::string::npos) return false;
    size_t pid_start = pid_at + 4;
    // The product digits end at '&' or '#', or run to the end of the path. For example,
    // "usb#vid_12ab&pid_34cd#x" gives vid 0x12AB and pid 0x34CD.
    size_t pid_end = path.find_first_of("&#", pid_start);
    std::string digits =
        pid_end == std::string::npos ? path.substr(pid_start) : path.substr(pid_start, pid_end - pid_start);
    *pid = ParseHex32(digits);
    return true;
}

std::vector<std::string> SplitString(std::string s, char delimiter, int trim, bool skip_empty) {
    std::vector<std::string> parts;
    if (s.empty()) return parts;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(delimiter, start);
        std::string part = end == std::string::npos ? s.substr(start) : s.substr(start, end - start);
        // skip_empty is tested before trimming. So "a. .b" split at '.' with trim 1 keeps "a", ""
        // and "b", because " " is only emptied afterwards.
        if (!(skip_empty && part.empty())) {
            if (trim == 1) {
                std::string piece;
                TrimString(part, 3, " ", &piece);
                parts.push_back(std::move(piece));
            } else {
                parts.push_back(std::move(part));
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Bit 1 of mode trims the left end and bit 2 the right end. The return reports which ends lost
// characters, so "  ab " in mode 3 gives "ab" and returns 3. An input stripped to nothing returns
// mode itself, and an empty input returns 0.
int TrimString(const std::string& s, int mode, const std::string& chars, std::string* out) {
    if (s.empty()) {
        out->clear();
        return 0;
    }
    bool strip[256] = {};
    for (unsigned char c : chars) strip[c] = true;
    size_t left = 0;
    size_t right = s.size();
    if (mode & 1) {
        while (left < right && strip[static_cast<unsigned char>(s[left])]) ++left;
    }
    if (mode & 2) {
        while (right > left && strip[static_cast<unsigned char>(s[right - 1])]) --right;
    }
    if (left == right) {
        out->clear();
        return mode;
    }
    *out = s.substr(left, right - left);
    return (left > 0 ? 1 : 0) | (right < s.size() ? 2 : 0);
}

std::vector<UsbEndpoint> IORegistry::EnumerateUsbDeviceTree() {
    std::vector<UsbEndpoint> endpoints;
    const DeviceInfoSet set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr,
                                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return endpoints;
    // Gathered where growing moves no endpoint: a vector would copy them, lists and all, since
    // their move may throw.
    std::deque<UsbEndpoint> listed;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interface_data = {};
        interface_data.cbSize = sizeof(interface_data);
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_USB_DEVICE, index,
                                         &interface_data)) {
            break;
        }
        DWORD required = 0;
        // The first detail call only asks for the size and must fail with
        // ERROR_INSUFFICIENT_BUFFER. A size too small to hold the record's header skips the
        // interface.
        if (SetupDiGetDeviceInterfaceDetailW(set.get(), &interface_data, nullptr, 0, &required, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
            required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            continue;
        }
        // Whole DWORDs keep the record aligned. Memory that cannot be had skips the interface, as
        // a detail that cannot be read does.
        std::unique_ptr<DWORD[]> storage(new (std::nothrow)
                                             DWORD[(required + sizeof(DWORD) - 1) / sizeof(DWORD)]());
        if (!storage) continue;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.get());
        // cbSize must be the fixed record size, not the required buffer size.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device_data = {};
        device_data.cbSize = sizeof(device_data);
        if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interface_data, detail, required, nullptr,
                                              &device_data)) {
            continue;
        }

        UsbEndpoint endpoint;
        endpoint.set_unique_id(ToUtf8Limited(detail->DevicePath, kUniqueIdLimit));
        uint32_t port = 0;
        uint32_t hub = 0;
        // The result is not checked, so port and hub stay 0 where the location text does not
        // parse.
        ParseHubAndPort(device_data.DevInst, &port, &hub);
        // Narrowing keeps the low 8 bits, so port 300 becomes 44. The same narrowing to 16 bits
        // applies to vid and pid below.
        endpoint.set_port(static_cast<uint8_t>(port));
        endpoint.set_hub(static_cast<uint8_t>(hub));
        uint32_t vid = 0;
        uint32_t pid = 0;
        ParseVidPid(endpoint.unique_id(), &vid, &pid);
        endpoint.set_vid(static_cast<uint16_t>(vid));
        endpoint.set_pid(static_cast<uint16_t>(pid));
        // Endpoints whose function copy fails, or that have no recognised function, are left out.
        if (SetSubdevices(&endpoint, EnumerateSubDevices(device_data.DevInst))) {
            listed.push_back(std::move(endpoint));
        }
    }
    endpoints.reserve(listed.size());
    // A single reserve followed by moves out of the deque builds the result without reallocating
    // it.
    for (UsbEndpoint& endpoint : listed) endpoints.push_back(std::move(endpoint));
    return endpoints;
}

bool IORegistry::GetUsbEndpointByUniqueId(std::string_view unique_id, UsbEndpoint* out) {
    std::vector<UsbEndpoint> endpoints = EnumerateUsbDeviceTree();
    // Every lookup rebuilds the whole tree, so its cost grows with the number of devices attached.
    if (endpoints.empty()) return false;
    // Both sides are lowercased and compared whole, so only ASCII case differences are ignored and
    // a prefix does not match.
    const std::string wanted = ToLowerAscii(std::string(unique_id.data(), unique_id.size()));
    for (auto& endpoint : endpoints) {
        if (ToLowerAscii(endpoint.unique_id()) == wanted) {
            *out = std::move(endpoint);  // no second copy of its interface lists
            return true;
        }
    }
    return false;
}

// Both assignments leave the target unchanged and only return it.
IORegistry& IORegistry::operator=(const IORegistry&) { return *this; }
IORegistry& IORegistry::operator=(IORegistry&&) { return *this; }

}  // namespace orvane
