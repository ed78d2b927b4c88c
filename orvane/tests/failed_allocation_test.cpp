// Memory that cannot be had for what a device or a file sizes fails that call; no exception
// leaves the library. The program's allocation functions are replaced here so that one
// allocation of a chosen size fails; every other allocation goes through as ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "orvane/factory.h"
#include "orvane/io_registry.h"
#include "orvane/log.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/sim/upgradable_camera.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/device_classes.h"
#include "orvane/platform/win/setupapi.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/src/windows/uvc_extension_units_ds.h"
#include "orvane/tests/log_collector.h"

namespace {

// The size of the next allocation to fail (0: none), and how many failed.
std::atomic<std::size_t> fail_size{0};
std::atomic<int> failed{0};
// The size of which every allocation fails once `let_through` of them went through (0: none).
std::atomic<std::size_t> fail_every_size{0};
std::atomic<int> let_through{0};

void* Allocate(std::size_t size) {
    std::size_t armed = size;
    if (size != 0 && (fail_size.compare_exchange_strong(armed, 0) ||
                      (size == fail_every_size && let_through.fetch_sub(1) <= 0))) {
        ++failed;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Arms one failure for the life of the object.
class FailOneAllocationOf {
  public:
    explicit FailOneAllocationOf(std::size_t size) {
        failed = 0;
        fail_size = size;
    }
    ~FailOneAllocationOf() { fail_size = 0; }
    FailOneAllocationOf(const FailOneAllocationOf&) = delete;
    FailOneAllocationOf& operator=(const FailOneAllocationOf&) = delete;
    int failures() const { return failed; }
};

// Memory for `copies` allocations of that size, for the life of the object: later ones fail.
class MemoryForCopiesOf {
  public:
    MemoryForCopiesOf(std::size_t size, int copies) {
        failed = 0;
        let_through = copies;
        fail_every_size = size;
    }
    ~MemoryForCopiesOf() { fail_every_size = 0; }
    MemoryForCopiesOf(const MemoryForCopiesOf&) = delete;
    MemoryForCopiesOf& operator=(const MemoryForCopiesOf&) = delete;
    int failures() const { return failed; }
};

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orvane {
namespace {

namespace sim = platform::sim;

const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const GUID kUnit = {0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};

TEST(FailedAllocation, AControlTextWhoseMemoryCannotBeHadReadsAsAFailedEmptyText) {
    // Odd sizes that nothing else here asks for: the read's buffer of 4099 bytes, and the copy of
    // a text that fills it (4099 characters and the string's NUL).
    constexpr ULONG kSize = 4099;
    struct Case {
        const char* name;
        std::vector<BYTE> value;
        std::size_t failing;
        std::string text;  // once the memory is there
    };
    const Case cases[] = {
        {"the buffer", {'t', 'e', 'x', 't'}, kSize, "text"},
        {"the text", std::vector<BYTE>(kSize, 'x'), kSize + 1, std::string(kSize, 'x')},
    };
    sim::RemoveAllCameras();
    auto camera = sim::AddCamera(sim::CameraConfig{});
    DeviceInfoDS info;
    ASSERT_EQ(info.Init(), 0);
    IBaseFilter* filter = info.GetDeviceFilter(kPath);
    ASSERT_NE(filter, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera->firmware().AddControl(kUnit, 8, kSize, c.value, 2);
        UvcExtensionUnitsDS unit(filter);
        ASSERT_TRUE(unit.Init(kUnit));
        std::string value = "old";
        {
            FailOneAllocationOf memory(c.failing);
            EXPECT_FALSE(unit.GetControlString(8, &value));
            EXPECT_EQ(memory.failures(), 1);
        }
        EXPECT_EQ(value, "");
        // The next read has its memory.
        EXPECT_TRUE(unit.GetControlString(8, &value));
        EXPECT_EQ(value, c.text);
    }
    filter->Release();
    sim::RemoveAllCameras();
}

// The capability structure is as large as the pin says (a driver may say up to 2 GiB). An odd
// size that nothing else here asks for: 6007 bytes.
constexpr int kCapsSize = 6007;

sim::CameraConfig CameraWithCapsOf(int size) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)};
    config.stream_caps_size = size;
    return config;
}

class CollectingLog {
  public:
    CollectingLog() {
        testing_support::ClearLog();
        SetOrvaneLogCallback(testing_support::CollectLog);
    }
    ~CollectingLog() { SetOrvaneLogCallback(nullptr); }
    CollectingLog(const CollectingLog&) = delete;
    CollectingLog& operator=(const CollectingLog&) = delete;
};

TEST(FailedAllocation, ACapabilityStructureWhoseMemoryCannotBeHadFailsTheRebuildQuietly) {
    CollectingLog log;
    sim::RemoveAllCameras();
    auto camera = sim::AddCamera(CameraWithCapsOf(kCapsSize));
    DeviceInfoDS info;
    ASSERT_EQ(info.Init(), 0);
    {
        FailOneAllocationOf memory(kCapsSize);
        EXPECT_EQ(info.CapabilityCount(kPath), -1);
        EXPECT_EQ(memory.failures(), 1);
    }
    // Nothing listed and nothing cached: the next query binds the device again and lists both.
    StreamCapsRecord record{};
    EXPECT_EQ(info.GetStreamCapsRecord(0, &record), -1);
    EXPECT_EQ(camera->bind_count(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(info.CapabilityCount(kPath), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(camera->bind_count(), 2);
    ASSERT_EQ(info.GetStreamCapsRecord(1, &record), 0);
    EXPECT_EQ(record.capability.width, 320);
    // A count that cannot be used is a silent failure; so is this one.
    EXPECT_TRUE(testing_support::CollectedLog().empty());
    EXPECT_EQ(camera->active_filters(), 0);
    sim::RemoveAllCameras();
}

TEST(FailedAllocation, ACapabilityStructureWhoseMemoryCannotBeHadFailsTheFormatChange) {
    CollectingLog log;
    sim::RemoveAllCameras();
    auto camera = sim::AddCamera(CameraWithCapsOf(kCapsSize));
    {
        testing::internal::CaptureStdout();
        // Connected in the best match of the default request; the capability list is cached.
        auto capture = Factory::CreateVideoCapture(kPath, true);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(capture, nullptr);
        ASSERT_EQ(camera->set_formats().size(), 1u);
        const CaptureCapability yuy2{640, 480, 30, kYUY2, false};
        {
            FailOneAllocationOf memory(kCapsSize);
            EXPECT_FALSE(capture->StartStreaming(yuy2));
            EXPECT_EQ(memory.failures(), 1);
        }
        // No format was set, the graph is left stopped and the request is stored.
        EXPECT_EQ(camera->set_formats().size(), 1u);
        EXPECT_FALSE(capture->IsStreaming());
        EXPECT_FALSE(camera->streaming());
        CaptureCapability current;
        EXPECT_TRUE(capture->GetCurrentCapability(&current));
        EXPECT_EQ(current.width, 640);
        EXPECT_EQ(current.pixel_format, kYUY2);
        // With the memory there, another request connects and runs.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(capture->StartStreaming({320, 240, 30, kI420, false}));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(camera->set_formats().size(), 2u);
        EXPECT_EQ(camera->set_formats()[1].subtype, MEDIASUBTYPE_I420);
        EXPECT_TRUE(capture->IsStreaming());
    }
    EXPECT_TRUE(testing_support::CollectedLog().empty());
    sim::RemoveAllCameras();
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A USB device with two functions: a camera and a HID function.
sim::UsbDevice TwoFunctionDevice(const std::string& path, const std::string& id,
                                 const std::string& camera_interface) {
    sim::DevNode camera;
    camera.instance_id = Wide(id + "\\CAM");
    camera.setup_class = L"Camera";
    camera.interfaces = {{KSCATEGORY_CAPTURE, {Wide(camera_interface)}}};
    sim::DevNode hid;
    hid.instance_id = Wide(id + "\\HID");
    hid.setup_class = L"HIDClass";
    hid.interfaces = {{GUID_DEVINTERFACE_HID, {Wide("hid#" + id)}}};
    sim::DevNode node;
    node.instance_id = Wide(id);
    node.setup_class = L"USB";
    node.location = L"Port_#0001.Hub_#0002";
    node.children = {camera, hid};
    return sim::UsbDevice{Wide(path), node};
}

// Lengths that nothing else here has: a device path of 1498 characters, whose detail record is
// its DWORD cbSize and the path with its NUL in 4-byte wide characters, 4 + 1499 * 4 = 6000
// bytes; and a camera interface of 2996 characters, whose list is the path, its NUL and the
// list's NUL, 2998 characters, held in a string of 2999 bytes.
const std::string long_path =
    "\\\\?\\usb#vid_1111&pid_2222#" + std::string(1433, 'p') + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::string long_interface = "\\\\?\\usb#vid_1111&pid_2222&mi_00#" + std::string(2964, 'c');
const std::string short_path = "\\\\?\\usb#vid_3333&pid_4444#1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

std::vector<uint32_t> Types(const UsbEndpoint& endpoint) {
    std::vector<uint32_t> types;
    for (const auto& device : endpoint.subdevices()) types.push_back(device.type);
    return types;
}

// The long device and the short one in an otherwise empty device tree, for as long as it lives.
struct TwoDeviceTree {
    TwoDeviceTree() {
        auto& world = sim::DevNodeWorld::Get();
        world.Reset();
        listed =
            world.AddUsbDevice(TwoFunctionDevice(long_path, "USB\\VID_1111&PID_2222\\1", long_interface)) &&
            world.AddUsbDevice(TwoFunctionDevice(short_path, "USB\\VID_3333&PID_4444\\1", "cam#3333"));
    }
    ~TwoDeviceTree() { sim::DevNodeWorld::Get().Reset(); }
    TwoDeviceTree(const TwoDeviceTree&) = delete;
    TwoDeviceTree& operator=(const TwoDeviceTree&) = delete;
    bool listed = false;
};

TEST(FailedAllocation, TheUsbTreeSkipsWhatItHasNoMemoryFor) {
    ASSERT_EQ(long_path.size(), 1498u);
    ASSERT_EQ(long_interface.size(), 2996u);
    struct Case {
        const char* name;
        std::size_t failing;
        std::vector<uint16_t> vids;         // endpoints listed, in order
        std::vector<uint32_t> first_types;  // the types of the first one's functions
    };
    const Case cases[] = {
        // The interface whose detail cannot be had is passed over; the next one is listed.
        {"the detail record", 6000, {0x3333}, {kCamera, kHid}},
        // The function whose interface list cannot be had is passed over; its sibling is listed.
        {"the interface list", 2999, {0x1111, 0x3333}, {kHid}},
    };
    const TwoDeviceTree tree;
    ASSERT_TRUE(tree.listed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsbEndpoint> endpoints;
        {
            FailOneAllocationOf memory(c.failing);
            endpoints = IORegistry::EnumerateUsbDeviceTree();
            EXPECT_EQ(memory.failures(), 1);
        }
        std::vector<uint16_t> vids;
        for (const auto& endpoint : endpoints) vids.push_back(endpoint.vid());
        EXPECT_EQ(vids, c.vids);
        ASSERT_FALSE(endpoints.empty());
        EXPECT_EQ(Types(endpoints[0]), c.first_types);
        // With the memory there, both devices and all their functions are listed.
        endpoints = IORegistry::EnumerateUsbDeviceTree();
        ASSERT_EQ(endpoints.size(), 2u);
        EXPECT_EQ(endpoints[0].unique_id(), long_path.substr(0, 511));  // the id's limit
        ASSERT_EQ(endpoints[0].subdevices().size(), 2u);
        EXPECT_EQ(endpoints[0].subdevices()[0].interface_path, long_interface + std::string(2, '\0'));
    }
}

TEST(FailedAllocation, AnInterfaceListThatCannotBeCopiedSkipsItsFunction) {
    // The camera's list of the long device is held in strings of 2999 bytes.
    ASSERT_EQ(long_interface.size(), 2996u);
    struct Case {
        const char* name;
        int copies;                         // lists of that size that memory can hold
        std::vector<uint32_t> first_types;  // the types of the first endpoint's functions
    };
    const Case cases[] = {
        // The list is read, and its copy in the endpoint cannot be had: the function is passed
        // over as one whose list cannot be had.
        {"the list only", 1, {kHid}},
        // The list and its copy in the endpoint: nothing else copies it.
        {"the list and one copy", 2, {kCamera, kHid}},
    };
    const TwoDeviceTree tree;
    ASSERT_TRUE(tree.listed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsbEndpoint> endpoints;
        {
            MemoryForCopiesOf memory(2999, c.copies);
            EXPECT_NO_THROW(endpoints = IORegistry::EnumerateUsbDeviceTree());
        }
        EXPECT_EQ(platform::OpenDeviceInfoSets(), 0);
        ASSERT_EQ(endpoints.size(), 2u);
        EXPECT_EQ(endpoints[0].vid(), 0x1111);
        EXPECT_EQ(Types(endpoints[0]), c.first_types);
        EXPECT_EQ(Types(endpoints[1]), (std::vector<uint32_t>{kCamera, kHid}));

        UsbEndpoint found;
        bool listed = false;
        {
            MemoryForCopiesOf memory(2999, c.copies);
            EXPECT_NO_THROW(listed = IORegistry::GetUsbEndpointByUniqueId(long_path.substr(0, 511), &found));
        }
        EXPECT_EQ(platform::OpenDeviceInfoSets(), 0);
        EXPECT_TRUE(listed);
        EXPECT_EQ(found.vid(), 0x1111);
        EXPECT_EQ(Types(found), c.first_types);
    }
}

struct Recorder : FirewareInterface::Delegate {
    std::vector<int> progress;
    std::vector<std::tuple<std::string, FirewareInterface::UpgradeStatus, std::string>> finished;
    void OnUpgradeProgressUpdated(int percent) override { progress.push_back(percent); }
    void OnUpgradeFinished(const std::string& path, FirewareInterface::UpgradeStatus status,
                           const std::string& message) override {
        finished.emplace_back(path, status, message);
    }
    ~Recorder() override = default;
};

TEST(FailedAllocation, AScsiImageWhoseBufferCannotBeHadFailsTheRead) {
    platform::ScopedTimeScale fast(1e-4);
    sim::World::Get().Reset();
    sim::UpgradableCameraConfig config;
    config.model = 1;
    config.port = 3;
    config.hub = 2;
    auto camera = sim::UpgradableCamera::Plug(config);
    ASSERT_TRUE(camera);
    UsbEndpoint endpoint;
    for (const UsbEndpoint& e : IORegistry::EnumerateUsbDeviceTree())
        if (e.port() == 3 && e.hub() == 2) endpoint = e;
    Recorder recorder;
    auto updater = Factory::CreateFireware(endpoint, FirewareType::kCamera, &recorder);
    ASSERT_TRUE(updater);

    // The image and the 16384-byte header in front of it: 100,003 + 16,384 bytes.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("failed_allocation_" + std::to_string(getpid()) + "_V200-20250101-120000.bin");
    std::ofstream(path, std::ios::binary) << std::string(100003, 'i');
    {
        FailOneAllocationOf buffer(100003 + 16384);
        updater->Upgrade(path.string(), true);
        EXPECT_EQ(buffer.failures(), 1);
    }
    std::filesystem::remove(path);
    ASSERT_EQ(recorder.finished.size(), 1u);
    EXPECT_EQ(std::get<1>(recorder.finished[0]), FirewareInterface::kFileReadFailed);
    EXPECT_EQ(std::get<2>(recorder.finished[0]), "FirewareFile->Read failed.");
    EXPECT_EQ(recorder.progress, (std::vector<int>{5, 8, 10}));
    // The disk was found and asked who it is; nothing was announced or sent.
    for (const auto& request : camera->scsi_requests()) EXPECT_EQ(request.opcode, 0x12);
    EXPECT_EQ(camera->version(), "V100-20240101-000000");
    updater.reset();
    camera.reset();
    sim::World::Get().Reset();
}

}  // namespace
}  // namespace orvane
