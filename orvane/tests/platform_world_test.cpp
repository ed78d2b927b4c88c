// The simulated world as one: cameras on USB devices in the device tree and the video input
// category at once, plugging, unplugging and re-enumeration, and what the listeners hear.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvane/io_registry.h"
#include "orvane/platform/dshow/dshow.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/device_classes.h"

namespace orvane {
namespace {

namespace sim = platform::sim;

const wchar_t kCaptureClass[] = L"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const GUID kVersionUnit = {0xA29E7641, 0xDE04, 0x47E3, {0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B}};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

struct Heard {
    sim::DevNodeEvent event;
    std::wstring path;
    GUID interface_class;
    bool operator==(const Heard& other) const {
        return event == other.event && path == other.path && interface_class == other.interface_class;
    }
};

class WorldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        sim::World::Get().Reset();
        listener_ = sim::World::Get().AddListener(
            [this](sim::DevNodeEvent event, const std::wstring& path, const GUID& interface_class) {
                heard_.push_back({event, path, interface_class});
                // What a broadcast's receiver would see at that moment.
                category_when_heard_.push_back(CategoryPaths());
            });
    }
    void TearDown() override {
        sim::World::Get().RemoveListener(listener_);
        sim::World::Get().Reset();
        CoUninitialize();
    }

    // The "DevicePath" of every device the system device enumerator lists for video input.
    static std::vector<std::wstring> CategoryPaths() {
        std::vector<std::wstring> paths;
        ICreateDevEnum* devices = nullptr;
        if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                    reinterpret_cast<void**>(&devices))))
            return {L"no enumerator"};
        IEnumMoniker* monikers = nullptr;
        if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
            IMoniker* moniker = nullptr;
            while (monikers->Next(1, &moniker, nullptr) == S_OK) {
                IPropertyBag* bag = nullptr;
                if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                     reinterpret_cast<void**>(&bag)))) {
                    VARIANT value;
                    VariantInit(&value);
                    paths.push_back(SUCCEEDED(bag->Read(L"DevicePath", &value, nullptr)) ? value.bstrVal
                                                                                         : L"(none)");
                    VariantClear(&value);
                    bag->Release();
                }
                moniker->Release();
            }
            monikers->Release();
        }
        devices->Release();
        return paths;
    }

    // The moniker of the first camera listed, or null.
    static IMoniker* FirstMoniker() {
        ICreateDevEnum* devices = nullptr;
        if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                    reinterpret_cast<void**>(&devices))))
            return nullptr;
        IEnumMoniker* monikers = nullptr;
        IMoniker* moniker = nullptr;
        if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
            if (monikers->Next(1, &moniker, nullptr) != S_OK) moniker = nullptr;
            monikers->Release();
        }
        devices->Release();
        return moniker;
    }

    static HRESULT Bind(IMoniker* moniker) {
        IBaseFilter* filter = nullptr;
        HRESULT hr =
            moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        SafeRelease(filter);
        return hr;
    }

    int listener_ = 0;
    std::vector<Heard> heard_;
    std::vector<std::vector<std::wstring>> category_when_heard_;
};

sim::PeripheralConfig Webcam(int port, int hub) {
    sim::CameraConfig camera;
    camera.friendly_name = L"Desk Camera";
    camera.device_path = L"ignored: a USB camera's path is its function's";
    sim::PeripheralConfig config = sim::UsbCamera(camera, port, hub);
    config.vid = 0x046D;
    config.pid = 0x0825;
    config.functions.push_back(sim::HidFunction());
    config.functions.push_back(sim::DiskFunction());
    return config;
}

TEST_F(WorldTest, CameraComesAndGoesWithItsUsbDevice) {
    std::shared_ptr<sim::Peripheral> webcam = sim::World::Get().Plug(Webcam(3, 2));
    ASSERT_NE(webcam, nullptr);
    EXPECT_TRUE(webcam->present());
    const std::vector<sim::Peripheral::Function> functions = webcam->functions();
    ASSERT_EQ(functions.size(), 3u);
    const std::wstring capture_path = functions[0].interface_path;
    // The system's form: the function's instance id in lower case, '\' as '#', then the class.
    EXPECT_TRUE(capture_path.starts_with(L"\\\\?\\usb#vid_046d&pid_0825&mi_00#")) << Narrow(capture_path);
    EXPECT_TRUE(capture_path.ends_with(kCaptureClass)) << Narrow(capture_path);
    EXPECT_TRUE(webcam->interface_path().starts_with(L"\\\\?\\usb#vid_046d&pid_0825#"));

    // The video input category lists the camera under its function's interface path.
    EXPECT_EQ(CategoryPaths(), std::vector<std::wstring>{capture_path});
    ASSERT_EQ(sim::Cameras().size(), 1u);
    std::shared_ptr<sim::Camera> camera = webcam->camera();
    EXPECT_EQ(sim::Cameras()[0], camera);
    EXPECT_EQ(camera->config().device_path, capture_path);

    // The device tree, as the library lists it, has the device at its port and hub with all
    // three functions; its camera is the same device the category lists.
    std::vector<UsbEndpoint> tree = IORegistry::EnumerateUsbDeviceTree();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].unique_id(), Narrow(webcam->interface_path()));
    EXPECT_EQ(tree[0].port(), 3);
    EXPECT_EQ(tree[0].hub(), 2);
    EXPECT_EQ(tree[0].vid(), 0x046D);
    EXPECT_EQ(tree[0].pid(), 0x0825);
    const std::vector<Device> subdevices = tree[0].subdevices();
    ASSERT_EQ(subdevices.size(), 3u);
    EXPECT_EQ(subdevices[0].type, kCamera);
    EXPECT_EQ(subdevices[0].name, "Desk Camera");
    EXPECT_EQ(subdevices[0].interface_path.c_str(), Narrow(capture_path));
    EXPECT_EQ(subdevices[1].type, kHid);
    EXPECT_EQ(subdevices[1].interface_path.c_str(), Narrow(functions[1].interface_path));
    EXPECT_EQ(subdevices[2].type, kDisk);
    EXPECT_EQ(subdevices[2].instance_id, Narrow(functions[2].instance_id));

    // Listeners heard every interface, the USB device's own first, and by then the camera was
    // already in the category.
    const std::vector<Heard> arrivals = {
        {sim::DevNodeEvent::kArrival, webcam->interface_path(), GUID_DEVINTERFACE_USB_DEVICE},
        {sim::DevNodeEvent::kArrival, capture_path, KSCATEGORY_CAPTURE},
        {sim::DevNodeEvent::kArrival, functions[1].interface_path, GUID_DEVINTERFACE_HID},
        {sim::DevNodeEvent::kArrival, functions[2].interface_path, GUID_DEVINTERFACE_DISK},
    };
    EXPECT_EQ(heard_, arrivals);
    EXPECT_EQ(category_when_heard_.front(), std::vector<std::wstring>{capture_path});

    IMoniker* moniker = FirstMoniker();
    ASSERT_NE(moniker, nullptr);
    EXPECT_EQ(Bind(moniker), S_OK);
    heard_.clear();
    category_when_heard_.clear();
    ASSERT_TRUE(sim::World::Get().Unplug(webcam));

    EXPECT_FALSE(webcam->present());
    EXPECT_FALSE(camera->present());
    EXPECT_TRUE(CategoryPaths().empty());
    EXPECT_TRUE(sim::Cameras().empty());
    EXPECT_TRUE(IORegistry::EnumerateUsbDeviceTree().empty());
    UsbEndpoint found;
    EXPECT_FALSE(IORegistry::GetUsbEndpointByUniqueId(Narrow(webcam->interface_path()), &found));
    const std::vector<Heard> removals = {
        {sim::DevNodeEvent::kRemoval, functions[2].interface_path, GUID_DEVINTERFACE_DISK},
        {sim::DevNodeEvent::kRemoval, functions[1].interface_path, GUID_DEVINTERFACE_HID},
        {sim::DevNodeEvent::kRemoval, capture_path, KSCATEGORY_CAPTURE},
        {sim::DevNodeEvent::kRemoval, webcam->interface_path(), GUID_DEVINTERFACE_USB_DEVICE},
    };
    EXPECT_EQ(heard_, removals);
    EXPECT_TRUE(category_when_heard_.front().empty());  // gone before anyone heard of it
    EXPECT_FALSE(sim::World::Get().Unplug(webcam));

    // What the system handed out for the unplugged camera stays dead, also once the device is back
    // as a new camera at the same place.
    EXPECT_EQ(Bind(moniker), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    ASSERT_TRUE(sim::World::Get().Replug(webcam));
    EXPECT_NE(webcam->camera(), camera);
    EXPECT_TRUE(webcam->camera()->present());
    EXPECT_FALSE(camera->present());
    EXPECT_EQ(Bind(moniker), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(CategoryPaths(), std::vector<std::wstring>{capture_path});  // the same place, the same path
    moniker->Release();
}

TEST_F(WorldTest, ReenumerationComesBackAtTheSamePortAndHub) {
    auto firmware = [](const std::string& version) {
        return [version](sim::Camera& camera) {
            camera.firmware().AddControl(kVersionUnit, 8, 20, {});
            camera.firmware().SetControlText(kVersionUnit, 8, version);
        };
    };
    sim::PeripheralConfig config = Webcam(4, 1);
    config.functions[0].prepare = firmware("V100-20240101-000000");
    std::shared_ptr<sim::Peripheral> webcam = sim::World::Get().Plug(config);
    ASSERT_NE(webcam, nullptr);
    std::shared_ptr<sim::Camera> before = webcam->camera();
    const std::wstring usb_path = webcam->interface_path();

    // Into a mode with other ids and only a disk, and back as a camera with new firmware. The
    // next configurations name other places; re-enumeration keeps the device where it is.
    sim::PeripheralConfig disk_mode;
    disk_mode.pid = 0x0B01;
    disk_mode.port = 9;
    disk_mode.hub = 9;
    disk_mode.functions = {sim::DiskFunction()};
    heard_.clear();
    ASSERT_TRUE(sim::World::Get().Reenumerate(webcam, disk_mode));
    EXPECT_FALSE(before->present());
    EXPECT_TRUE(CategoryPaths().empty());
    std::vector<UsbEndpoint> tree = IORegistry::EnumerateUsbDeviceTree();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].port(), 4);
    EXPECT_EQ(tree[0].hub(), 1);
    EXPECT_EQ(tree[0].pid(), 0x0B01);
    ASSERT_EQ(tree[0].subdevices().size(), 1u);
    EXPECT_EQ(tree[0].subdevices()[0].type, kDisk);
    // The old device left completely before the new one arrived.
    ASSERT_GE(heard_.size(), 5u);
    EXPECT_EQ(heard_[3], (Heard{sim::DevNodeEvent::kRemoval, usb_path, GUID_DEVINTERFACE_USB_DEVICE}));
    EXPECT_EQ(heard_[4].event, sim::DevNodeEvent::kArrival);
    EXPECT_EQ(heard_[4].path, webcam->interface_path());

    sim::PeripheralConfig upgraded = Webcam(7, 7);
    upgraded.functions[0].prepare = firmware("V200-20240601-000000");
    heard_.clear();
    ASSERT_TRUE(sim::World::Get().Reenumerate(webcam, upgraded));
    std::shared_ptr<sim::Camera> after = webcam->camera();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->present());
    const std::vector<BYTE> version = after->firmware().ControlValue(kVersionUnit, 8);
    EXPECT_EQ(std::string(version.begin(), version.begin() + 20), "V200-20240601-000000");
    // Same ids at the same place: the same paths as before the upgrade.
    EXPECT_EQ(webcam->interface_path(), usb_path);
    EXPECT_EQ(webcam->config().port, 4);
    EXPECT_EQ(webcam->config().hub, 1);
    tree = IORegistry::EnumerateUsbDeviceTree();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].unique_id(), Narrow(usb_path));
    EXPECT_EQ(tree[0].port(), 4);
    EXPECT_EQ(tree[0].hub(), 1);
    EXPECT_EQ(tree[0].pid(), 0x0825);
    EXPECT_EQ(CategoryPaths(), std::vector<std::wstring>{after->config().device_path.value()});
    EXPECT_EQ(heard_.front(),
              (Heard{sim::DevNodeEvent::kRemoval, heard_.front().path, GUID_DEVINTERFACE_DISK}));
    EXPECT_EQ(heard_.back().event, sim::DevNodeEvent::kArrival);

    EXPECT_FALSE(sim::World::Get().Reenumerate(std::make_shared<sim::Peripheral>(), upgraded));
}

TEST_F(WorldTest, BareCamerasAndCamerasOnDevicesShareTheCategoryOnly) {
    sim::CameraConfig bare;
    bare.device_path = L"\\\\?\\root#vfw&1&2#0";
    std::shared_ptr<sim::Camera> software = sim::AddCamera(bare);
    std::shared_ptr<sim::Peripheral> first = sim::World::Get().Plug(sim::UsbCamera({}, 1, 1));
    sim::PeripheralConfig keyboard;
    keyboard.port = 2;
    keyboard.functions = {sim::HidFunction()};
    std::shared_ptr<sim::Peripheral> hid = sim::World::Get().Plug(keyboard);
    std::shared_ptr<sim::Peripheral> second = sim::World::Get().Plug(sim::UsbCamera({}, 3, 1));
    ASSERT_TRUE(first && hid && second);
    // Devices with the same ids at other places get paths of their own; at the same place they
    // would be the same device twice.
    EXPECT_NE(first->interface_path(), second->interface_path());
    EXPECT_EQ(sim::World::Get().Plug(sim::UsbCamera({}, 3, 1)), nullptr);

    EXPECT_EQ(CategoryPaths(), (std::vector<std::wstring>{L"\\\\?\\root#vfw&1&2#0",
                                                          first->camera()->config().device_path.value(),
                                                          second->camera()->config().device_path.value()}));
    EXPECT_EQ(IORegistry::EnumerateUsbDeviceTree().size(), 3u);  // the bare camera is in no tree

    // Removing a camera on a device unplugs the device; removing them all leaves the HID device.
    sim::RemoveCamera(first->camera());
    EXPECT_FALSE(first->present());
    EXPECT_EQ(CategoryPaths().size(), 2u);
    sim::RemoveAllCameras();
    EXPECT_TRUE(CategoryPaths().empty());
    EXPECT_FALSE(software->present());
    EXPECT_FALSE(second->present());
    EXPECT_TRUE(hid->present());

    // The tree is the one truth: taking a device out of it directly takes its camera along.
    ASSERT_TRUE(sim::World::Get().Replug(second));
    ASSERT_EQ(CategoryPaths().size(), 1u);
    ASSERT_TRUE(sim::DevNodeWorld::Get().RemoveUsbDevice(second->interface_path()));
    EXPECT_TRUE(CategoryPaths().empty());

    // A device plugged in again after a reset of the world is the world's again.
    sim::World::Get().Reset();
    ASSERT_TRUE(sim::World::Get().Replug(second));
    sim::RemoveAllCameras();
    EXPECT_FALSE(second->present());
}

}  // namespace
}  // namespace orvane
