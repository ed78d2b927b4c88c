/*
 * Turns a PeripheralConfig into the device-node subtree and interface paths a USB device would
 * get, and keeps the result in a Peripheral. Enumerate builds a root node for the USB device with
 * one child per configured function, and hangs a Camera or a make_device object on each child and
 * a bare token on the root. Ids come from an FNV-1a hash of the serial and the vendor and product
 * ids, so repeated runs give the same names. The accessors copy the stored Enumeration under its
 * mutex, and present() asks DevNodeWorld whether the root's token is still in the tree.
 */
#include "orvane/platform/sim/peripheral.h"

#include <cstdio>
#include <cwctype>
#include <utility>

#include "orvane/platform/win/device_classes.h"

namespace orvane::platform::sim {
namespace {

std::wstring Format(const wchar_t* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    wchar_t text[64];
    // Formats that use fewer values ignore the unused zero defaults.
    std::swprintf(text, 64, format, a, b, c);
    return text;
}

// FNV-1a, so that made-up instance ids are the same from run to run.
unsigned Hash(const std::wstring& text) {
    std::uint32_t hash = 2166136261u;
    for (wchar_t c : text) {
        hash ^= static_cast<std::uint32_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

// The system's interface path of an instance id: lower case, '\' as '#', the class at the end.
std::wstring InterfacePath(const std::wstring& instance_id, const wchar_t* interface_class,
                           const wchar_t* reference = L"") {
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : instance_id) path += c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c));
    return path + L"#" + interface_class + reference;
}

struct KindTraits {
    const wchar_t* setup_class;
    const wchar_t* name;
    GUID interface_class;
};

// kAudioRender breaks to the final return, which also handles any value the switch does not list.
KindTraits Traits(FunctionKind kind) {
    switch (kind) {
        case FunctionKind::kCamera:
            return {L"Camera", L"USB Camera", KSCATEGORY_CAPTURE};
        case FunctionKind::kHid:
            return {L"HIDClass", L"HID-compliant device", GUID_DEVINTERFACE_HID};
        case FunctionKind::kDisk:
            return {L"DiskDrive", L"USB Disk Device", GUID_DEVINTERFACE_DISK};
        case FunctionKind::kAudioCapture:
            return {L"AudioEndpoint", L"Microphone", DEVINTERFACE_AUDIO_CAPTURE};
        case FunctionKind::kAudioRender:
            break;
    }
    return {L"AudioEndpoint", L"Speakers", DEVINTERFACE_AUDIO_RENDER};
}

// The instance id and interface path the system would give function `index` of a device.
std::pair<std::wstring, std::wstring> FunctionIds(FunctionKind kind, const PeripheralConfig& config,
                                                  const std::wstring& serial, unsigned index) {
    const std::wstring ids = Format(L"VID_%04X&PID_%04X", config.vid, config.pid);
    const std::wstring interface = Format(L"&MI_%02u", index);
    // Functions of one device share the hash and differ only by index: index 2 gives &MI_02 and an
    // id ending in &0002.
    const std::wstring instance = Format(L"7&%08x&0&%04u", Hash(serial + ids), index);
    switch (kind) {
        case FunctionKind::kCamera: {
            std::wstring id = L"USB\\" + ids + interface + L"\\" + instance;
            return {id, InterfacePath(id, L"{65e8773d-8f56-11d0-a3b9-00a0c9223196}", L"\\global")};
        }
        case FunctionKind::kHid: {
            std::wstring id = L"HID\\" + ids + interface + L"\\" + instance;
            return {id, InterfacePath(id, L"{4d1e55b2-f16f-11cf-88cb-001111000030}")};
        }
        case FunctionKind::kDisk: {
            // Disk ids use the serial as given, followed by & and the index.
            std::wstring id = L"USBSTOR\\DISK&VEN_SIM&PROD_DISK&REV_1.00\\" + serial + Format(L"&%u", index);
            return {id, InterfacePath(id, L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}")};
        }
        case FunctionKind::kAudioCapture:
        case FunctionKind::kAudioRender: {
            const wchar_t* flow =
                kind == FunctionKind::kAudioCapture ? L"{0.0.1.00000000}" : L"{0.0.0.00000000}";
            // The endpoint id takes the same hash as the other kinds, with the index in its last
            // group.
            std::wstring endpoint = Format(L"{%08x-0000-0000-0000-%012x}", Hash(serial + ids), index);
            std::wstring id = std::wstring(L"SWD\\MMDEVAPI\\") + flow + L"." + endpoint;
            const wchar_t* guid = kind == FunctionKind::kAudioCapture
                                      ? L"{2eef81be-33fa-4800-9670-1cd474972c3f}"
                                      : L"{e6327cad-dcec-4949-ae8a-991e976a79d2}";
            return {id, InterfacePath(id, guid)};
        }
    }
    return {};
}

}  // namespace

FunctionConfig CameraFunction(CameraConfig camera) {
    FunctionConfig function;
    function.camera = std::move(camera);
    return function;
}

FunctionConfig HidFunction() {
    FunctionConfig function;
    function.kind = FunctionKind::kHid;
    return function;
}

FunctionConfig DiskFunction() {
    FunctionConfig function;
    function.kind = FunctionKind::kDisk;
    return function;
}

PeripheralConfig UsbCamera(CameraConfig camera, int port, int hub) {
    PeripheralConfig config;
    config.port = port;
    config.hub = hub;
    config.functions = {CameraFunction(std::move(camera))};
    return config;
}

Peripheral::Enumeration Peripheral::Enumerate(PeripheralConfig config) {
    Enumeration out;
    // Without a serial, one is made from hub and port: hub 1 and port 3 hash the text 1.3 and give
    // 5&<hash>&0&3.
    const std::wstring serial = !config.serial.empty()
                                    ? config.serial
                                    : Format(L"5&%08x&0&%u",
                                             Hash(Format(L"%u.%u", static_cast<unsigned>(config.hub),
                                                         static_cast<unsigned>(config.port))),
                                             static_cast<unsigned>(config.port));
    const std::wstring ids = Format(L"VID_%04X&PID_%04X", config.vid, config.pid);
    DevNode& root = out.device.node;
    root.instance_id = L"USB\\" + ids + L"\\" + serial;
    root.setup_class = L"USB";
    root.friendly_name = config.name;
    // A device with more than one function is described as composite.
    root.description = config.functions.size() > 1 ? L"USB Composite Device" : L"USB Device";
    root.location = Format(L"Port_#%04u.Hub_#%04u", static_cast<unsigned>(config.port),
                           static_cast<unsigned>(config.hub));
    // Each Enumerate makes a new token, so IsPresent tells this enumeration apart from any other
    // of the same config.
    out.token = std::make_shared<NodeFunction>();
    root.function = out.token;
    out.device.interface_path = InterfacePath(root.instance_id, L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}");

    for (unsigned i = 0; i < config.functions.size(); ++i) {
        const FunctionConfig& spec = config.functions[i];
        const KindTraits traits = Traits(spec.kind);
        auto [instance_id, generated_path] = FunctionIds(spec.kind, config, serial, i);
        // A configured interface path replaces the generated one; the instance id is always
        // generated.
        Function function{spec.kind, instance_id, spec.interface_path.value_or(generated_path), nullptr,
                          nullptr};
        DevNode node;
        node.instance_id = function.instance_id;
        node.setup_class = spec.setup_class.value_or(traits.setup_class);
        node.description = traits.name;
        node.friendly_name = spec.name;
        node.interfaces = {{traits.interface_class, {function.interface_path}}};
        if (spec.kind == FunctionKind::kCamera) {
            CameraConfig camera = spec.camera;
            // The camera learns its own interface path, and its friendly name fills in when the
            // function gives none.
            camera.device_path = function.interface_path;
            if (!node.friendly_name) node.friendly_name = camera.friendly_name;
            function.camera = std::make_shared<Camera>(std::move(camera), true);
            // prepare runs before the node is returned, and so before the device can be plugged
            // in.
            if (spec.prepare) spec.prepare(*function.camera);
            node.function = function.camera;
        } else if (spec.make_device) {
            function.device = spec.make_device(function.interface_path);
            node.function = function.device;
        }
        // Children keep the order of config.functions, which matches the index used in their ids.
        root.children.push_back(std::move(node));
        out.functions.push_back(std::move(function));
    }
    // The config is moved only after the loop, since FunctionIds reads it.
    out.config = std::move(config);
    return out;
}

void Peripheral::set_enumeration(Enumeration enumeration) {
    std::lock_guard<std::mutex> lock(mutex_);
    enumeration_ = std::move(enumeration);
}

PeripheralConfig Peripheral::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumeration_.config;
}

std::wstring Peripheral::interface_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumeration_.device.interface_path;
}

std::wstring Peripheral::instance_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumeration_.device.node.instance_id;
}

bool Peripheral::present() const {
    std::shared_ptr<NodeFunction> token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = enumeration_.token;
    }
    // IsPresent is called after the peripheral's lock is released, so this mutex is never held
    // while DevNodeWorld is asked.
    return DevNodeWorld::Get().IsPresent(token.get());
}

std::vector<Peripheral::Function> Peripheral::functions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumeration_.functions;
}

std::vector<std::shared_ptr<Camera>> Peripheral::cameras() const {
    std::vector<std::shared_ptr<Camera>> out;
    for (const Function& function : functions()) {
        if (function.camera) out.push_back(function.camera);
    }
    return out;
}

std::shared_ptr<Camera> Peripheral::camera() const {
    std::vector<std::shared_ptr<Camera>> all = cameras();
    // Returns the first camera in function order, or null when the device has none.
    return all.empty() ? nullptr : all.front();
}

}  // namespace orvane::platform::sim
