/*
 * Tests of the device-tree listing against a simulated set of device nodes, plus the free helpers
 * ParseVidPid, SplitString and TrimString. Each fixture test starts from an emptied world. It
 * plugs USB devices, each a DevNode tree registered under an interface path, and may set a fault
 * that makes one query on one node fail. It then calls EnumerateUsbDeviceTree or
 * GetUsbEndpointByUniqueId and checks the endpoints and functions these report. Table-driven tests
 * reset the world again for each case, because the fixture resets only before and after the whole
 * test.
 */
#include "orvane/io_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/device_classes.h"
#include "orvane/src/windows/io_registry.h"

namespace orvane {
namespace {

using orvane::platform::sim::DeviceInterfaces;
using orvane::platform::sim::DevNode;
using orvane::platform::sim::DevNodeOp;
using orvane::platform::sim::DevNodeWorld;
using orvane::platform::sim::UsbDevice;

// Per the classification cases, only the render id itself, with its case, gives kAudioRender; any
// other AudioEndpoint id gives kAudioCapture.
const char kAudioCaptureId[] = "SWD\\MMDEVAPI\\{0.0.1.00000000}.{aa-01}";
const char kAudioRenderId[] = "SWD\\MMDEVAPI\\{0.0.0.00000000}.{aa-02}";

// Widens each char to one wchar_t of the same value, so callers pass only ASCII text.
std::wstring W(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A function node with one interface of every class the table uses, each path naming its class,
// so a test sees which class the listing asked for.
DevNode FunctionNode(const std::string& id, const std::string& setup_class) {
    DevNode node;
    node.instance_id = W(id);
    node.setup_class = W(setup_class);
    node.friendly_name = W("name of " + id);
    // The listing must pick the interface list of the function's own class, so each class gets a
    // differently prefixed path.
    node.interfaces = {
        {KSCATEGORY_CAPTURE, {W("capture#" + id)}},
        {GUID_DEVINTERFACE_HID, {W("hid#" + id)}},
        {DEVINTERFACE_AUDIO_CAPTURE, {W("audio-in#" + id)}},
        {DEVINTERFACE_AUDIO_RENDER, {W("audio-out#" + id)}},
        {GUID_DEVINTERFACE_DISK, {W("disk#" + id)}},
    };
    return node;
}

// A node of class "USB" is not reported as a function itself (see the "USB" case below). The
// default location gives port 1 and hub 2. Passing nullopt models a node without a location.
DevNode UsbNode(const std::string& id, std::vector<DevNode> children = {},
                std::optional<std::wstring> location = L"Port_#0001.Hub_#0002") {
    DevNode node;
    node.instance_id = W(id);
    node.setup_class = L"USB";
    node.location = std::move(location);
    node.children = std::move(children);
    return node;
}

// The vid_ and pid_ markers stay lower case because ParseVidPid finds only those. The tail tells
// devices apart.
std::string UsbPath(const std::string& tail) {
    return "\\\\?\\usb#vid_046d&pid_085e#" + tail + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

// Keeps listing order, so comparing these vectors also checks the walk's order.
std::vector<std::string> InstanceIds(const std::vector<Device>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.instance_id);
    return ids;
}

class IORegistryTest : public ::testing::Test {
  protected:
    // Resets the shared world both before and after, so no plugged device or set fault reaches
    // another test.
    void SetUp() override { DevNodeWorld::Get().Reset(); }
    void TearDown() override { DevNodeWorld::Get().Reset(); }

    void Plug(const std::string& tail, DevNode node) {
        // A failed ASSERT here ends only this helper. The test goes on, and Only() then reports
        // the wrong count.
        ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(UsbDevice{W(UsbPath(tail)), std::move(node)}));
    }

    // The single listed endpoint; fails the test when there is not exactly one.
    UsbEndpoint Only() {
        // Uses EXPECT rather than ASSERT so it can still return something: the first endpoint, or
        // a default one when none is listed.
        auto endpoints = IORegistry::EnumerateUsbDeviceTree();
        EXPECT_EQ(endpoints.size(), 1u);
        return endpoints.empty() ? UsbEndpoint() : endpoints.front();
    }
};

struct ClassCase {
    std::string setup_class;
    std::string instance_id;
    bool listed;
    uint32_t type;
    std::string path_prefix;
};

TEST_F(IORegistryTest, ClassifiesFunctionsByClassPrefixAndAudioIds) {
    // A setup class that starts with Camera or Image, case kept, reads the capture list. HIDClass
    // and DiskDrive read the hid and disk lists. AudioEndpoint picks render or capture by instance
    // id. camera, WebCamera, Imag and the rest give no function.
    const ClassCase cases[] = {
        {"Camera", "USB\\CAM\\1", true, kCamera, "capture#"},
        {"CameraSensor", "USB\\CAM\\1", true, kCamera, "capture#"},
        {"Image", "USB\\IMG\\1", true, kCamera, "capture#"},
        {"HIDClass", "HID\\X\\1", true, kHid, "hid#"},
        {"DiskDrive", "USBSTOR\\DISK\\1", true, kDisk, "disk#"},
        {"AudioEndpoint", kAudioCaptureId, true, kAudioCapture, "audio-in#"},
        {"AudioEndpoint", kAudioRenderId, true, kAudioRender, "audio-out#"},
        {"AudioEndpoint", "SWD\\MMDEVAPI\\{0.0.2.00000000}.{aa-03}", true, kAudioCapture, "audio-in#"},
        {"AudioEndpoint", std::string(kAudioRenderId) + "\\" + kAudioCaptureId, true, kAudioCapture,
         "audio-in#"},
        {"AudioEndpoint", "swd\\mmdevapi\\{0.0.0.00000000}.{aa-04}", true, kAudioCapture, "audio-in#"},
        {"camera", "USB\\CAM\\2", false, 0, ""},
        {"WebCamera", "USB\\CAM\\3", false, 0, ""},
        {"Imag", "USB\\IMG\\2", false, 0, ""},
        {"Ports", "USB\\COM\\1", false, 0, ""},
        {"USB", "USB\\HUB\\1", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup_class + " " + c.instance_id);
        DevNodeWorld::Get().Reset();
        // The function under test is the only child of a USB-class root, so it is the only
        // function the device can have.
        Plug("dev", UsbNode("USB\\VID_046D&PID_085E\\1", {FunctionNode(c.instance_id, c.setup_class)}));
        auto endpoints = IORegistry::EnumerateUsbDeviceTree();
        if (!c.listed) {
            // A device without a recognised function is not reported at all.
            EXPECT_TRUE(endpoints.empty());
            continue;
        }
        ASSERT_EQ(endpoints.size(), 1u);
        auto devices = endpoints[0].subdevices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].type, c.type);
        EXPECT_EQ(devices[0].instance_id, c.instance_id);
        // c_str stops at the first NUL, leaving out the list's terminators, so only the first path
        // is compared.
        EXPECT_EQ(std::string(devices[0].interface_path.c_str()), c.path_prefix + c.instance_id);
        EXPECT_EQ(devices[0].name, "name of " + c.instance_id);
    }
}

TEST_F(IORegistryTest, FillsEndpointFromPathAndLocation) {
    Plug("5&1a2b&0&3", UsbNode("USB\\VID_046D&PID_085E\\1", {FunctionNode("USB\\CAM\\1", "Camera")},
                               L"Port_#0004.Hub_#0003"));
    // The vid and pid come from the UsbPath text, and port 4 and hub 3 come from the location.
    UsbEndpoint endpoint = Only();
    EXPECT_EQ(endpoint.unique_id(), UsbPath("5&1a2b&0&3"));
    EXPECT_EQ(endpoint.vid(), 0x046d);
    EXPECT_EQ(endpoint.pid(), 0x085e);
    EXPECT_EQ(endpoint.port(), 4);
    EXPECT_EQ(endpoint.hub(), 3);
    EXPECT_EQ(endpoint.name(), "");
}

TEST_F(IORegistryTest, SingleFunctionDeviceListsItsOwnNodeFirst) {
    // The root here has a function class of its own, so it is listed ahead of its child.
    DevNode root = FunctionNode("USB\\VID_046D&PID_085E\\1", "Camera");
    root.location = L"Port_#0001.Hub_#0001";
    root.children = {FunctionNode("HID\\X\\1", "HIDClass")};
    Plug("dev", root);
    EXPECT_EQ(InstanceIds(Only().subdevices()),
              (std::vector<std::string>{"USB\\VID_046D&PID_085E\\1", "HID\\X\\1"}));
}

struct LocationCase {
    std::optional<std::wstring> location;
    uint8_t port;
    uint8_t hub;
};

TEST_F(IORegistryTest, ReadsPortAndHubFromLocationText) {
    // The text is split at dots, with empty parts skipped. The first part must start with Port_#
    // and the second with Hub_#, case kept. A bad or missing Port_# part gives neither number,
    // while a bad hub part leaves only hub at 0. Port 300 keeps its low byte, 300 − 256 = 44. The
    // 81-character text is not read at all.
    const LocationCase cases[] = {
        {L"Port_#0002.Hub_#0003", 2, 3},
        {L"Port_#0002.Hub_#0003.Extra", 2, 3},
        {L"..Port_#0002..Hub_#0003", 2, 3},
        {L"Port_#0002", 0, 0},
        {L"port_#0002.Hub_#0003", 0, 0},
        {L"Port_0002.Hub_#0003", 0, 0},
        {L"Port_#0002.hub_#0003", 2, 0},
        {L"Port_#0002.Hub_", 2, 0},
        {L"Port_#0300.Hub_#0001", 44, 1},
        {L"Port_#99999999999999999999.Hub_#0001", 255, 1},
        {L"0000.0014.0000.004.003.000.000.000.000", 0, 0},
        {std::wstring(L"Port_#0002.Hub_#0003.") + std::wstring(60, L'x'), 0, 0},
        {std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location ? std::string(c.location->begin(), c.location->end()) : "absent");
        DevNodeWorld::Get().Reset();
        Plug("dev", UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")}, c.location));
        UsbEndpoint endpoint = Only();
        EXPECT_EQ(endpoint.port(), c.port);
        EXPECT_EQ(endpoint.hub(), c.hub);
    }
}

TEST_F(IORegistryTest, FailedLocationReadLeavesPortAndHubZero) {
    Plug("dev", UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")}));
    // The location query on the root fails, and the endpoint is still listed, with both numbers
    // left at 0.
    DevNodeWorld::Get().SetFault(L"USB\\ROOT\\1", DevNodeOp::kLocation);
    UsbEndpoint endpoint = Only();
    EXPECT_EQ(endpoint.port(), 0);
    EXPECT_EQ(endpoint.hub(), 0);
}

struct VidPidCase {
    std::string path;
    bool result;
    uint32_t vid;
    uint32_t pid;
};

TEST(ParseVidPidTest, ReadsHexIdsAfterLowerCaseMarkers) {
    // The markers may appear in either order. A failed parse can still have written vid, as in the
    // rev case. The vid keeps the low 32 bits of a wider number: 0x12345678AB gives 0x345678AB.
    // With pid_-ffffffff the negation wraps to 2^32 − 0xFFFFFFFF = 1. Empty digits read as 0.
    const VidPidCase cases[] = {
        {"\\\\?\\usb#vid_046d&pid_085e#5&1a2b#{guid}", true, 0x046d, 0x085e},
        {"\\\\?\\usb#vid_046d&pid_085e&mi_00#x", true, 0x046d, 0x085e},
        {"vid_1234&pid_ab", true, 0x1234, 0xab},
        {"\\\\?\\usb#vid_046d", false, 0, 0},
        {"\\\\?\\USB#VID_046D&PID_085E#x", false, 0, 0},
        {"\\\\?\\usb#pid_085e#x&vid_046d&mi_00", true, 0x046d, 0x085e},
        {"\\\\?\\usb#vid_046d&rev_0100", false, 0x046d, 0},
        {"vid_12345678AB&pid_1", true, 0x345678AB, 0x1},
        // The product ID is an unsigned long of 32 bits: wider values stop at the largest one,
        // negated ones wrap within 32 bits.
        {"vid_1&pid_ffffffff#x", true, 0x1, 0xFFFFFFFF},
        {"vid_1&pid_123456789#x", true, 0x1, 0xFFFFFFFF},
        {"vid_1&pid_100000000&x", true, 0x1, 0xFFFFFFFF},
        {"vid_1&pid_-100000000", true, 0x1, 0xFFFFFFFF},
        {"vid_1&pid_-1", true, 0x1, 0xFFFFFFFF},
        {"vid_1&pid_-ffffffff", true, 0x1, 0x1},
        {"vid_1&pid_&x", true, 0x1, 0},
        {"abc", false, 0, 0},
        {"xyzvid_", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting at 0 shows what the parse writes, even when it returns false.
        uint32_t vid = 0;
        uint32_t pid = 0;
        EXPECT_EQ(ParseVidPid(c.path, &vid, &pid), c.result);
        EXPECT_EQ(vid, c.vid);
        EXPECT_EQ(pid, c.pid);
    }
}

TEST_F(IORegistryTest, KeepsLowSixteenBitsOfIds) {
    DevNode root = UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")});
    // Built by hand because its ids are wider than 16 bits. 0x1046d and 0x2085e keep only 0x046d
    // and 0x085e.
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(UsbDevice{L"\\\\?\\usb#vid_1046d&pid_2085e#x#{g}", root}));
    UsbEndpoint endpoint = Only();
    EXPECT_EQ(endpoint.vid(), 0x046d);
    EXPECT_EQ(endpoint.pid(), 0x085e);
}

struct ListCase {
    std::vector<std::wstring> paths;
    bool listed;
    std::string interface_path;
};

TEST_F(IORegistryTest, TakesInterfaceListAsTheSystemGivesIt) {
    using namespace std::string_literals;
    // The system's list holds NUL-ended paths followed by one more NUL; the s literals keep those
    // NULs in the expected string. A single path of two characters gives no function, a path of
    // three does, and an empty list gives none.
    const ListCase cases[] = {
        {{L"abc"}, true, "abc\0\0"s},
        {{L"ab"}, false, ""},
        {{}, false, ""},
        {{L"\\\\?\\first", L"\\\\?\\second"}, true, "\\\\?\\first\0\\\\?\\second\0\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.size());
        DevNodeWorld::Get().Reset();
        DevNode camera = FunctionNode("USB\\CAM\\1", "Camera");
        camera.interfaces = {{KSCATEGORY_CAPTURE, c.paths}};
        Plug("dev", UsbNode("USB\\ROOT\\1", {camera}));
        auto endpoints = IORegistry::EnumerateUsbDeviceTree();
        if (!c.listed) {
            EXPECT_TRUE(endpoints.empty());
            continue;
        }
        ASSERT_EQ(endpoints.size(), 1u);
        EXPECT_EQ(endpoints[0].subdevices().at(0).interface_path, c.interface_path);
    }
}

struct NameCase {
    std::optional<std::wstring> friendly_name;
    std::optional<std::wstring> description;
    DevNodeOp fault;
    bool with_fault;
    std::string name;
};

TEST_F(IORegistryTest, NamesFunctionByFriendlyNameElseDescription) {
    // 127 such characters come to 381 bytes in UTF-8. The name keeps whole characters only: 85
    // make 255 bytes, and an 86th would make 258.
    const std::wstring long_name(127, L'\u4e2d');  // 3 bytes each in UTF-8
    std::string cut;
    for (int i = 0; i < 85; ++i) cut += "\xe4\xb8\xad";
    // The fault is set only when with_fault is true. A friendly name of 128 wide characters is
    // passed over for the description, while the 127-character one is taken and then cut.
    const NameCase cases[] = {
        {L"Friendly", L"Desc", DevNodeOp::kClass, false, "Friendly"},
        {std::nullopt, L"Desc", DevNodeOp::kClass, false, "Desc"},
        {L"Friendly", L"Desc", DevNodeOp::kFriendlyName, true, "Desc"},
        {std::nullopt, std::nullopt, DevNodeOp::kClass, false, ""},
        {std::wstring(128, L'x'), L"Desc", DevNodeOp::kClass, false, "Desc"},
        {L"Kamera \u00fc", std::nullopt, DevNodeOp::kClass, false, "Kamera \xc3\xbc"},
        {long_name, std::nullopt, DevNodeOp::kClass, false, cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevNodeWorld::Get().Reset();
        DevNode camera = FunctionNode("USB\\CAM\\1", "Camera");
        camera.friendly_name = c.friendly_name;
        camera.description = c.description;
        Plug("dev", UsbNode("USB\\ROOT\\1", {camera}));
        if (c.with_fault) DevNodeWorld::Get().SetFault(L"USB\\CAM\\1", c.fault);
        EXPECT_EQ(Only().subdevices().at(0).name, c.name);
    }
}

TEST_F(IORegistryTest, SkipsFunctionWhoseQueriesFail) {
    // A failure in any one of these queries drops the node alone.
    const DevNodeOp skipping[] = {DevNodeOp::kClass, DevNodeOp::kInterfaceListSize, DevNodeOp::kInterfaceList,
                                  DevNodeOp::kInstanceId};
    for (DevNodeOp op : skipping) {
        SCOPED_TRACE(static_cast<int>(op));
        DevNodeWorld::Get().Reset();
        DevNode camera = FunctionNode("USB\\CAM\\1", "Camera");
        camera.children = {FunctionNode("HID\\X\\1", "HIDClass")};
        Plug("dev", UsbNode("USB\\ROOT\\1", {camera}));
        DevNodeWorld::Get().SetFault(L"USB\\CAM\\1", op);
        // The node is skipped, its children are still walked.
        EXPECT_EQ(InstanceIds(Only().subdevices()), (std::vector<std::string>{"HID\\X\\1"}));
    }
}

TEST_F(IORegistryTest, WalksSubtreeInPreOrderWithoutLeavingIt) {
    // root -> A(Camera) -> A1(AudioEndpoint) -> A1a(HIDClass)
    //              \-> A2(DiskDrive)
    //      -> B(Ports) -> B1(Image)
    //      -> C(Image)
    DevNode a1 = FunctionNode(kAudioCaptureId, "AudioEndpoint");
    a1.children = {FunctionNode("HID\\A1A\\1", "HIDClass")};
    DevNode a = FunctionNode("USB\\A\\1", "Camera");
    a.children = {a1, FunctionNode("USBSTOR\\A2\\1", "DiskDrive")};
    DevNode b = FunctionNode("USB\\B\\1", "Ports");
    b.children = {FunctionNode("USB\\B1\\1", "Image")};
    Plug("first", UsbNode("USB\\ROOT\\1", {a, b, FunctionNode("USB\\C\\1", "Image")}));
    // A sibling device after it: its functions must not leak into the first one's list.
    Plug("second", UsbNode("USB\\ROOT\\2", {FunctionNode("HID\\OTHER\\1", "HIDClass")}));

    // B's class, Ports, is no function, so B is left out. The walk still enters B and lists B1.
    // Every node comes before its children, and those come before the node's next sibling.
    auto endpoints = IORegistry::EnumerateUsbDeviceTree();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(InstanceIds(endpoints[0].subdevices()),
              (std::vector<std::string>{"USB\\A\\1", kAudioCaptureId, "HID\\A1A\\1", "USBSTOR\\A2\\1",
                                        "USB\\B1\\1", "USB\\C\\1"}));
    EXPECT_EQ(InstanceIds(endpoints[1].subdevices()), (std::vector<std::string>{"HID\\OTHER\\1"}));

    // The walk from a node inside the tree stays below it too.
    DEVINST a_node = DevNodeWorld::Get().FindNode(L"USB\\A\\1");
    EXPECT_EQ(InstanceIds(EnumerateSubDevices(a_node)),
              (std::vector<std::string>{"USB\\A\\1", kAudioCaptureId, "HID\\A1A\\1", "USBSTOR\\A2\\1"}));
}

struct RelativeFaultCase {
    std::wstring node;
    DevNodeOp op;
    std::vector<std::string> listed;
};

TEST_F(IORegistryTest, FailedRelativeQueriesShortenTheWalk) {
    // root -> A(Camera) -> A1(HIDClass)
    //      -> B(DiskDrive)
    // A failed child or sibling query counts as none; a failed parent query ends the walk.
    const RelativeFaultCase cases[] = {
        {L"HID\\A1\\1", DevNodeOp::kParent, {"USB\\A\\1", "HID\\A1\\1"}},
        {L"USB\\A\\1", DevNodeOp::kSibling, {"USB\\A\\1", "HID\\A1\\1"}},
        {L"USB\\A\\1", DevNodeOp::kChild, {"USB\\A\\1", "USBSTOR\\B\\1"}},
        {L"USB\\ROOT\\1", DevNodeOp::kChild, {}},
        {L"HID\\A1\\1", DevNodeOp::kChild, {"USB\\A\\1", "HID\\A1\\1", "USBSTOR\\B\\1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        DevNodeWorld::Get().Reset();
        DevNode a = FunctionNode("USB\\A\\1", "Camera");
        a.children = {FunctionNode("HID\\A1\\1", "HIDClass")};
        Plug("dev", UsbNode("USB\\ROOT\\1", {a, FunctionNode("USBSTOR\\B\\1", "DiskDrive")}));
        // Fault on A1's parent query: A1 has no child or sibling, and the walk, which reaches B by
        // climbing from A1, stops there. Fault on the root's child query: there are no functions
        // at all, so no endpoint is listed.
        DevNodeWorld::Get().SetFault(c.node, c.op);
        auto endpoints = IORegistry::EnumerateUsbDeviceTree();
        // A device with no function is not reported, so an empty expected list means no endpoint.
        if (c.listed.empty()) {
            EXPECT_TRUE(endpoints.empty());
            continue;
        }
        ASSERT_EQ(endpoints.size(), 1u);
        EXPECT_EQ(InstanceIds(endpoints[0].subdevices()), c.listed);
    }
}

TEST_F(IORegistryTest, SkipsDeviceWhoseInterfaceDetailFails) {
    Plug("one", UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")}));
    Plug("two", UsbNode("USB\\ROOT\\2", {FunctionNode("USB\\CAM\\2", "Camera")}));
    // This fault drops the whole first device, while the second is still listed.
    DevNodeWorld::Get().SetFault(L"USB\\ROOT\\1", DevNodeOp::kInterfaceDetail);
    EXPECT_EQ(Only().unique_id(), UsbPath("two"));
}

TEST_F(IORegistryTest, ConvertsUniqueIdToUtf8WithinItsLimit) {
    DevNode root = UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")});
    ASSERT_TRUE(
        DevNodeWorld::Get().AddUsbDevice(UsbDevice{L"\\\\?\\usb#vid_046d&pid_085e#k\u00e4m#{g}", root}));
    EXPECT_EQ(Only().unique_id(), "\\\\?\\usb#vid_046d&pid_085e#k\xc3\xa4m#{g}");

    DevNodeWorld::Get().Reset();
    // 510 ASCII bytes and a two-byte character: the character does not fit in 511.
    std::wstring long_path = L"\\\\?\\usb#vid_046d&pid_085e#" + std::wstring(510 - 26, L'x') + L"\u00e4";
    // The prefix is 26 characters, so 484 x's make 510 bytes. The ä is left out whole rather than
    // split.
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(UsbDevice{long_path, root}));
    std::string id = Only().unique_id();
    EXPECT_EQ(id.size(), 510u);
    EXPECT_EQ(id.back(), 'x');
}

TEST_F(IORegistryTest, FindsEndpointIgnoringCase) {
    Plug("one", UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")}));
    Plug("two", UsbNode("USB\\ROOT\\2", {FunctionNode("HID\\X\\2", "HIDClass")}));
    std::string wanted = UsbPath("TWO");
    // The lookup has to match ignoring case, since every letter of the wanted id is upper case.
    for (auto& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    UsbEndpoint found;
    ASSERT_TRUE(IORegistry::GetUsbEndpointByUniqueId(wanted, &found));
    EXPECT_EQ(found.unique_id(), UsbPath("two"));
    // Port 1 and hub 2 come from UsbNode's default location.
    EXPECT_EQ(found.port(), 1);
    EXPECT_EQ(found.hub(), 2);
    EXPECT_EQ(InstanceIds(found.subdevices()), (std::vector<std::string>{"HID\\X\\2"}));

    // Only the characters inside the view count: a prefix of the id does not match.
    EXPECT_FALSE(
        IORegistry::GetUsbEndpointByUniqueId(std::string_view(wanted.data(), wanted.size() - 1), &found));
}

TEST_F(IORegistryTest, LookupAfterRemovalLeavesOutputAsItWas) {
    Plug("one", UsbNode("USB\\ROOT\\1", {FunctionNode("USB\\CAM\\1", "Camera")}));
    Plug("two", UsbNode("USB\\ROOT\\2", {FunctionNode("USB\\CAM\\2", "Camera")}));
    // Device one is gone before the lookup, while two is still plugged.
    ASSERT_TRUE(DevNodeWorld::Get().RemoveUsbDevice(W(UsbPath("one"))));

    UsbEndpoint out;
    out.set_unique_id("kept");
    out.set_port(7);
    out.set_vid(0x1234);
    out.set_subdevices({Device{"id", "path", "name", kDisk}});
    // A failed lookup must leave every field of out as set above, whether the device was removed
    // or the world is empty.
    EXPECT_FALSE(IORegistry::GetUsbEndpointByUniqueId(UsbPath("one"), &out));
    EXPECT_EQ(out.unique_id(), "kept");
    EXPECT_EQ(out.port(), 7);
    EXPECT_EQ(out.vid(), 0x1234);
    EXPECT_EQ(InstanceIds(out.subdevices()), (std::vector<std::string>{"id"}));

    DevNodeWorld::Get().Reset();
    EXPECT_FALSE(IORegistry::GetUsbEndpointByUniqueId(UsbPath("two"), &out));
    EXPECT_EQ(out.unique_id(), "kept");
}

struct SplitCase {
    std::string text;
    char delimiter;
    int trim;
    bool skip_empty;
    std::vector<std::string> parts;
};

TEST(SplitStringTest, CutsAtEveryDelimiter) {
    // Empty text gives no parts at all. Skipping looks at a part before trimming, so " " between
    // dots survives as "". Without skipping, the trailing dot yields a last empty part.
    const SplitCase cases[] = {
        {"", '.', 0, false, {}},
        {"a.b", '.', 0, true, {"a", "b"}},
        {"a.b.", '.', 0, false, {"a", "b", ""}},
        {"a..b.", '.', 0, true, {"a", "b"}},
        {" a . b ", '.', 1, true, {"a", "b"}},
        {"a. .b", '.', 1, true, {"a", "", "b"}},
        {" a ", '.', 0, true, {" a "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitString(c.text, c.delimiter, c.trim, c.skip_empty), c.parts);
    }
}

struct TrimCase {
    std::string text;
    int mode;
    int result;
    std::string out;
};

TEST(TrimStringTest, TrimsChosenEnds) {
    // The mode picks the ends: 1 the start, 2 the end, 3 both. The result has the bit of each end
    // that lost characters: "ab  " with mode 3 trims only the end and returns 2.
    const TrimCase cases[] = {
        {"  ab  ", 3, 3, "ab"}, {"  ab  ", 1, 1, "ab  "}, {"  ab  ", 2, 2, "  ab"},
        {"ab  ", 3, 2, "ab"},   {"ab", 3, 0, "ab"},       {"  ab  ", 0, 0, "  ab  "},
        {"    ", 1, 1, ""},     {"    ", 3, 3, ""},       {"", 3, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + "/" + std::to_string(c.mode));
        // out is written on every call, even when nothing is trimmed, so "previous" never
        // survives.
        std::string out = "previous";
        EXPECT_EQ(TrimString(c.text, c.mode, " ", &out), c.result);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace orvane
