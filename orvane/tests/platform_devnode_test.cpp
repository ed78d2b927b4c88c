// The device-node services and text conversion that the USB listing runs on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/device_classes.h"
#include "orvane/platform/win/kernel.h"
#include "orvane/platform/win/setupapi.h"

namespace {

using orvane::platform::sim::DevNode;
using orvane::platform::sim::DevNodeEvent;
using orvane::platform::sim::DevNodeWorld;
using orvane::platform::sim::UsbDevice;

// One row of the conversion table: wide text, flags, output size in bytes (0 passes a null buffer
// as a size query), expected return and last error, and the bytes expected at the front of the
// output.
struct WideCase {
    std::wstring text;
    DWORD flags;
    int buffer;
    int result;
    DWORD error;
    std::string bytes;
};

TEST(TextConversionTest, WideToUtf8) {
    using namespace std::string_literals;
    const WideCase cases[] = {
        {L"ab\u00e4", 0, 0, 5, 0, ""},  // size query, NUL included
        {L"ab\u00e4", 0, 5, 5, 0, "ab\xc3\xa4\0"s},
        {L"ab\u00e4", 0, 4, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {std::wstring(1, wchar_t(0xD800)), 0, 8, 4, 0, "\xef\xbf\xbd\0"s},
        {std::wstring(1, wchar_t(0xD800)), WC_ERR_INVALID_CHARS, 8, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        // Eight 'z' cover the largest buffer in the table and show afterwards whether a failing
        // call wrote anything.
        std::string out(8, 'z');
        // Cleared before each call so a row expecting 0 is not failed by the error the row before
        // left.
        SetLastError(0);
        int result = WideCharToMultiByte(CP_UTF8, c.flags, c.text.c_str(), -1,
                                         c.buffer ? out.data() : nullptr, c.buffer, nullptr, nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(GetLastError(), c.error);
        if (result > 0 && c.buffer > 0) {
            EXPECT_EQ(out.substr(0, result), c.bytes);
        }
        if (result == 0 && c.buffer > 0) {
            EXPECT_EQ(out, std::string(8, 'z'));  // nothing written
        }
    }
}

TEST(TextConversionTest, Utf8ToWideReplacesBadSequences) {
    // After "a" and ä (C3 A4) come the invalid byte FF and the cut-off sequence E4 B8, which
    // together must yield three U+FFFD.
    const char input[] = "a\xc3\xa4\xff\xe4\xb8";
    wchar_t out[8] = {};
    // The length leaves out the literal's own NUL, so no terminator is converted and result is
    // exactly the count of characters written.
    int result = MultiByteToWideChar(CP_UTF8, 0, input, sizeof(input) - 1, out, 8);
    EXPECT_EQ(std::wstring(out, result), std::wstring(L"a\u00e4\ufffd\ufffd\ufffd"));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, input, sizeof(input) - 1, out, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

class DevNodeWorldTest : public ::testing::Test {
  protected:
    // Reset before and after, since Get() hands every test the same world and devices added by one
    // would still be there in the next.
    void SetUp() override { DevNodeWorld::Get().Reset(); }
    void TearDown() override { DevNodeWorld::Get().Reset(); }

    // A USB root node with instance id id and one Camera child with id plus "\CAM" holding the
    // given capture interfaces; Device(L"usb#1", L"USB\\1") gives the child "USB\\1\\CAM".
    static UsbDevice Device(const std::wstring& path, const std::wstring& id,
                            std::vector<std::wstring> captures = {}) {
        DevNode camera;
        camera.instance_id = id + L"\\CAM";
        camera.setup_class = L"Camera";
        camera.interfaces = {{KSCATEGORY_CAPTURE, std::move(captures)}};
        DevNode root;
        root.instance_id = id;
        root.setup_class = L"USB";
        root.children = {camera};
        return UsbDevice{path, root};
    }
};

TEST_F(DevNodeWorldTest, InterfaceListSizeCountsEveryNul) {
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(Device(L"usb#1", L"USB\\1", {L"abc", L"de"})));
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(Device(L"usb#2", L"USB\\2")));
    GUID capture = KSCATEGORY_CAPTURE;
    ULONG size = 0;
    char id1[] = "usb\\1\\cam";  // instance ids ignore case
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeA(&size, &capture, id1, 0), CR_SUCCESS);
    // Sizes are in chars and count every NUL: "abc" plus NUL is 4, "de" plus NUL is 3, and the
    // list's closing NUL makes 8.
    EXPECT_EQ(size, 8u);
    char list[8];
    EXPECT_EQ(CM_Get_Device_Interface_ListA(&capture, id1, list, 7, 0), CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_Interface_ListA(&capture, id1, list, 8, 0), CR_SUCCESS);
    EXPECT_EQ(std::string(list, 8), std::string("abc\0de\0\0", 8));

    char id2[] = "USB\\2\\CAM";
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeA(&size, &capture, id2, 0), CR_SUCCESS);
    EXPECT_EQ(size, 1u);
    char missing[] = "USB\\3";
    // An id never added, and an empty id, are both refused rather than given an empty list.
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeA(&size, &capture, missing, 0), CR_INVALID_DEVICE_ID);
    char empty[] = "";
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeA(&size, &capture, empty, 0), CR_INVALID_DEVICE_ID);
}

TEST_F(DevNodeWorldTest, TextThatDoesNotFitIsRefusedWithItsSize) {
    UsbDevice device = Device(L"usb#1", L"USB\\ABCD");
    device.node.friendly_name = L"Cam";
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(device));
    DEVINST node = DevNodeWorld::Get().FindNode(L"USB\\ABCD");

    // Nine chars hold the eight of "USB\ABCD" plus the NUL the call needs.
    char id[9] = {};
    EXPECT_EQ(CM_Get_Device_IDA(node, id, 8, 0), CR_BUFFER_SMALL);  // 8 characters, no room for NUL
    ASSERT_EQ(CM_Get_Device_IDA(node, id, 9, 0), CR_SUCCESS);
    EXPECT_EQ(std::string(id), "USB\\ABCD");

    wchar_t name[3] = {};
    // Length is in bytes: three wchar_t are too few for "Cam" and its NUL, so the call refuses and
    // writes back the 4 wchar_t it needs.
    ULONG length = sizeof(name);
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_FRIENDLYNAME, nullptr, name, &length, 0),
              CR_BUFFER_SMALL);
    EXPECT_EQ(length, 4 * sizeof(wchar_t));
    EXPECT_EQ(name[0], L'\0');
    length = sizeof(name);
    // No description was set on the node, which is reported as a missing value rather than as a
    // size problem.
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_DEVICEDESC, nullptr, name, &length, 0),
              CR_NO_SUCH_VALUE);
}

TEST_F(DevNodeWorldTest, ListenersHearInterfacesAndRemovedNodesAreGone) {
    std::vector<std::pair<DevNodeEvent, std::wstring>> heard;
    int token = DevNodeWorld::Get().AddListener(
        [&](DevNodeEvent event, const std::wstring& path, const GUID&) { heard.emplace_back(event, path); });
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(Device(L"usb#1", L"USB\\1", {L"cap#1"})));
    // Paths are compared without regard to case, so "USB#1" clashes with "usb#1".
    EXPECT_FALSE(DevNodeWorld::Get().AddUsbDevice(Device(L"USB#1", L"USB\\9")));  // same path
    // Instance ids too: "usb\\1" clashes with "USB\\1" and the device is refused.
    EXPECT_FALSE(DevNodeWorld::Get().AddUsbDevice(Device(L"usb#2", L"usb\\1")));  // same id
    DEVINST root = DevNodeWorld::Get().FindNode(L"USB\\1");
    ASSERT_NE(root, 0u);
    ASSERT_TRUE(DevNodeWorld::Get().RemoveUsbDevice(L"USB#1"));
    EXPECT_FALSE(DevNodeWorld::Get().RemoveUsbDevice(L"usb#1"));
    DevNodeWorld::Get().RemoveListener(token);

    // Arrivals go from the USB device to its camera's interface, removals the other way round.
    const std::vector<std::pair<DevNodeEvent, std::wstring>> expected = {
        {DevNodeEvent::kArrival, L"usb#1"},
        {DevNodeEvent::kArrival, L"cap#1"},
        {DevNodeEvent::kRemoval, L"cap#1"},
        {DevNodeEvent::kRemoval, L"usb#1"},
    };
    EXPECT_EQ(heard, expected);
    DEVINST child;
    EXPECT_EQ(CM_Get_Child(&child, root, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(DevNodeWorld::Get().FindNode(L"USB\\1"), 0u);
}

TEST_F(DevNodeWorldTest, ListenerRemovedInsideACallIsNotCalledAgain) {
    // The first listener removes the second and then itself on the first interface it hears; the
    // device brings three, so both would otherwise be called twice more.
    std::vector<std::wstring> first_heard;
    std::vector<std::wstring> second_heard;
    // Both tokens are captured by reference, so the first listener reads second's token, assigned
    // before any event fires.
    int first = 0;
    int second = 0;
    first = DevNodeWorld::Get().AddListener([&](DevNodeEvent, const std::wstring& path, const GUID&) {
        first_heard.push_back(path);
        DevNodeWorld::Get().RemoveListener(second);
        DevNodeWorld::Get().RemoveListener(first);
    });
    second = DevNodeWorld::Get().AddListener(
        [&](DevNodeEvent, const std::wstring& path, const GUID&) { second_heard.push_back(path); });
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(Device(L"usb#1", L"USB\\1", {L"cap#1", L"cap#2"})));
    // usb#1 is the first event of the plug; after it neither listener is left to hear cap#1 or
    // cap#2.
    EXPECT_EQ(first_heard, std::vector<std::wstring>{L"usb#1"});
    EXPECT_TRUE(second_heard.empty());
}

TEST_F(DevNodeWorldTest, InterfaceDetailNeedsSizeQueryFirst) {
    ASSERT_TRUE(DevNodeWorld::Get().AddUsbDevice(Device(L"usb#1", L"USB\\1")));
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_DEVICE, 0, &data));
    // The set holds one USB device interface, so index 1 is past its end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_DEVICE, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // One DWORD per needed byte is more than enough and gives the struct DWORD alignment.
    std::vector<DWORD> storage(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(*detail);
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof(info);
    // The call goes by the size it is given, so required - 1 is refused although the storage is
    // larger.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 1, nullptr, &info));
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &info));
    EXPECT_EQ(std::wstring(detail->DevicePath), L"usb#1");
    // The detail call also fills info with the devnode FindNode gives for the USB root.
    EXPECT_EQ(info.DevInst, DevNodeWorld::Get().FindNode(L"USB\\1"));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

}  // namespace
