// The HID service's backends: hidraw over a fake sysfs tree, and the simulated device over
// a local socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/hid.h"
#include "platform/hid_hidraw.h"
#include "platform/hid_socket.h"
#include "platform/text.h"
#include "sim/hid_socket_server.h"
#include "src/hid/hid_requests.h"
#include "src/hid/hid_transport.h"
#include "src/update/usb_mic_fw_update_api_imp.h"
#include "tests/support/hid_world.h"
#include "tests/support/package_builder.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, so one call can place a file deep inside the fake sysfs
// tree.
void WriteText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A sysfs tree with three hidraw nodes and two broken entries.
class HidrawTreeTest : public ::testing::Test {
  protected:
    // hidraw0 sits on USB interface 1.1 with a bcdDevice file, and hidraw1 on interface 1.0.
    // hidraw10 is on bus 0005 under a virtual path with no bcdDevice. hidraw2 lacks the device
    // link and hidrawX has no number, so neither may be listed.
    void SetUp() override {
        sys = fs::path(dir.path()) / "sys";
        dev = fs::path(dir.path()) / "dev";
        fs::create_directories(dev);
        AddNode("hidraw0", "pci0000:00/0000:00:14.0/usb1/1-2", "1-2:1.1", "0003:FFF0:5A01.0003",
                "HID_ID=0003:0000FFF0:00005A01\nHID_NAME=Mic Array\nHID_PHYS=usb-0000:00:14.0-2/input1\n",
                "0107");
        AddNode("hidraw1", "pci0000:00/0000:00:14.0/usb1/1-3", "1-3:1.0", "0003:046D:C31C.0001",
                "HID_ID=0003:0000046D:0000C31C\nHID_PHYS=usb-0000:00:14.0-3/input0\n", "4901");
        AddNode("hidraw10", "virtual/misc/uhid", "x", "0005:1234:ABCD.0007",
                "HID_ID=0005:00001234:0000ABCD\nHID_PHYS=aa:bb:cc:dd:ee:ff\n", "");
        fs::create_directories(sys / "class/hidraw/hidraw2");  // no device link
        fs::create_directories(sys / "class/hidraw/hidrawX");
    }
    // Writes the uevent under sys/devices/<usbDevice>/<usbInterface>/<hidDevice> and links
    // class/hidraw/<node>/device to that HID directory. The backend therefore reaches the uevent
    // through the link and bcdDevice two levels above it. An empty bcd writes no bcdDevice file.
    void AddNode(const std::string& node, const std::string& usbDevice, const std::string& usbInterface,
                 const std::string& hidDevice, const std::string& uevent, const std::string& bcd) {
        fs::path usb = sys / "devices" / usbDevice;
        fs::path hid = usb / usbInterface / hidDevice;
        WriteText(hid / "uevent", "DRIVER=hid-generic\n" + uevent + "MODALIAS=hid:b0003\n");
        if (!bcd.empty()) WriteText(usb / "bcdDevice", bcd + "\n");
        fs::path cls = sys / "class/hidraw" / node;
        fs::create_directories(cls);
        fs::create_directory_symlink(hid, cls / "device");
    }
    testsupport::TempDir dir;
    fs::path sys, dev;
};

TEST_F(HidrawTreeTest, ListsNodesWithPathsTheLinkParses) {
    platform::HidrawBackend backend(sys.string(), dev.string());
    const std::wstring cls = platform::kHidInterfaceClassSuffix;
    // The listing takes vid and pid from HID_ID in lower case and adds mi_NN only for USB nodes.
    // It yields exactly the three complete nodes in this order, leaving out the broken entries.
    std::vector<std::wstring> expected = {
        L"\\\\?\\hid#vid_fff0&pid_5a01&mi_01#hidraw0#" + cls,
        L"\\\\?\\hid#vid_046d&pid_c31c&mi_00#hidraw1#" + cls,
        L"\\\\?\\hid#vid_1234&pid_abcd#hidraw10#" + cls,
    };
    EXPECT_EQ(backend.ListInterfaces(), expected);

    platform::HidAttributes a;
    ASSERT_TRUE(backend.GetAttributes(expected[0], &a));
    EXPECT_EQ(a.VendorID, 0xFFF0);
    EXPECT_EQ(a.ProductID, 0x5A01);
    // VersionNumber is bcdDevice read as hex: "0107" gives 0x0107.
    EXPECT_EQ(a.VersionNumber, 0x0107);
    // A plain path in the device directory is accepted as well as the listing form.
    ASSERT_TRUE(backend.GetAttributes(platform::NarrowToWide(dev.string() + "/hidraw1"), &a));
    EXPECT_EQ(a.VersionNumber, 0x4901);
    // hidraw2 has no device link, so its attributes cannot be read.
    EXPECT_FALSE(backend.GetAttributes(L"\\\\?\\hid#vid_fff0&pid_5a01&mi_01#hidraw2#x", &a));
}

TEST_F(HidrawTreeTest, PathsNeverLeaveTheDeviceDirectory) {
    platform::HidrawBackend backend(sys.string(), dev.string());
    const std::wstring d = platform::NarrowToWide(dev.string());
    // NodeOfPath accepts only a bare node name directly under the device directory. Any path
    // containing .. or lying outside that directory gives no node, and Open refuses such a path.
    EXPECT_EQ(backend.NodeOfPath(d + L"/hidraw3"), "hidraw3");
    EXPECT_EQ(backend.NodeOfPath(d + L"/hidraw3/../../etc/passwd"), std::nullopt);
    EXPECT_EQ(backend.NodeOfPath(L"\\\\?\\hid#vid_1&pid_2#hidraw0/../x#y"), std::nullopt);
    EXPECT_EQ(backend.NodeOfPath(L"/etc/passwd"), std::nullopt);
    EXPECT_EQ(backend.Open(L"/etc/passwd"), nullptr);
}

TEST_F(HidrawTreeTest, OpenIsExclusiveAndReportsFlowBothWays) {
    // A FIFO stands for the node: what the handle writes comes back as input.
    ASSERT_EQ(::mkfifo((dev / "hidraw0").c_str(), 0600), 0);
    platform::HidrawBackend backend(sys.string(), dev.string());
    auto path = backend.ListInterfaces().at(0);
    auto h = backend.Open(path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(backend.Open(path), nullptr) << "a second opener is refused";

    platform::HidOverlapped wov, rov;
    const uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t in[8] = {};
    uint32_t err = 0, bytes = 0;
    // The read is queued before the write so the looped-back bytes land in it. Both complete
    // through their overlapped events, each waited for up to 5000 ms.
    ASSERT_TRUE(h->ReadFile(in, sizeof in, &rov, &err));
    ASSERT_TRUE(h->WriteFile(out, sizeof out, &wov, &err));
    ASSERT_TRUE(wov.event().Wait(5000));
    ASSERT_TRUE(rov.event().Wait(5000));
    ASSERT_TRUE(h->GetOverlappedResult(&rov, &bytes, &err));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(0, std::memcmp(in, out, 8));
    // Releasing the handle ends the exclusive hold, so the same path can be opened again.
    h.reset();
    EXPECT_NE(backend.Open(path), nullptr) << "free again once closed";
}

// Why an open failed is kept, as GetLastError keeps it: the node and the error number.
TEST_F(HidrawTreeTest, FailedOpensTellTheNodeAndTheReason) {
    platform::HidrawBackend backend(sys.string(), dev.string());
    const std::wstring path = backend.ListInterfaces().at(0);
    const std::string node = (dev / "hidraw0").string();
    // No node file exists yet, so the open fails with ENOENT, and the recorded error names the
    // full node path.
    EXPECT_EQ(backend.Open(path), nullptr);
    EXPECT_EQ(platform::HidLastOpenError().node, node);
    EXPECT_EQ(platform::HidLastOpenError().error, ENOENT);

    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    auto held = backend.Open(path);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(backend.Open(path), nullptr);
    EXPECT_EQ(platform::HidLastOpenError().node, node);
    EXPECT_EQ(platform::HidLastOpenError().error, EBUSY) << "held by another opener";
    // Freeing the node here means the child process's open can fail only on permissions, not on
    // EBUSY.
    held.reset();

    // Without read and write access: as an ordinary user (root has every access).
    EXPECT_EXIT(
        {
            ::chmod(node.c_str(), 0444);
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            const bool refused = backend.Open(path) == nullptr;
            const platform::HidOpenError e = platform::HidLastOpenError();
            std::_Exit(refused && e.node == node && e.error == EACCES ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A read cancelled with CancelIo reports aborted and must not later take the report meant for the
// next read.
TEST(HidHandleTest, CancelledReadNeverCompletesLate) {
    testsupport::HidWorld world;
    auto dev = world.AddMicArray();
    auto h = platform::HidOpen(dev->path());
    ASSERT_NE(h, nullptr);
    platform::HidOverlapped ov;
    uint8_t buf[512];
    uint32_t err = 0, bytes = 0;
    // Nothing has been sent yet, so the read stays pending: the check reports incomplete rather
    // than a failure.
    ASSERT_TRUE(h->ReadFile(buf, sizeof buf, &ov, &err));
    EXPECT_FALSE(h->GetOverlappedResult(&ov, &bytes, &err));
    EXPECT_EQ(err, platform::kErrorIoIncomplete);
    h->CancelIo();
    EXPECT_FALSE(h->GetOverlappedResult(&ov, &bytes, &err));
    EXPECT_EQ(err, platform::kErrorOperationAborted);
    // A report that arrives now waits in the input buffers for the next read.
    uint8_t poll[2048];
    std::memset(poll, 0xF6, sizeof poll);
    // A full 2048-byte report with a fixed header and filler. What matters is that the device's
    // answer reaches the new read, not the cancelled one.
    const uint8_t head[9] = {1, 0, 0, 0, 0x8A, 0x82, 0x7A, 0xA5, 0};
    std::memcpy(poll, head, sizeof head);
    platform::HidOverlapped wov;
    ASSERT_TRUE(h->WriteFile(poll, sizeof poll, &wov, &err));
    std::memset(buf, 0, sizeof buf);
    ASSERT_TRUE(h->ReadFile(buf, sizeof buf, &ov, &err));
    ASSERT_TRUE(h->GetOverlappedResult(&ov, &bytes, &err));
    // The answer arrives as one 512-byte input report.
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(buf[1], 1) << "acknowledged";
}

// The simulated device served over a unix socket.
class HidSocketTest : public ::testing::Test {
  protected:
    // The server shares the world's bus. The socket backend is installed for the whole process, so
    // every platform::Hid* call in these tests goes through the socket.
    void SetUp() override {
        sock = dir.path() + "/hid.sock";
        dev = world.AddMicArray(1, testsupport::NamedOsRelease("socketdev"));
        server = std::make_unique<sim::HidSocketServer>(world.busRef(), sock);
        ASSERT_TRUE(server->Start());
        platform::SetHidBackend(std::make_shared<platform::HidSocketBackend>(sock));
    }
    // Resets the process-wide link state before stopping the server, so the next test starts with
    // neither an open link nor a server.
    void TearDown() override {
        HidResetState();
        server.reset();
    }
    testsupport::HidWorld world;
    testsupport::TempDir dir;
    std::string sock;
    std::shared_ptr<sim::SimHidDevice> dev;
    std::unique_ptr<sim::HidSocketServer> server;
};

TEST_F(HidSocketTest, LinkWorksOverTheSocket) {
    EXPECT_EQ(platform::HidListInterfaces(), std::vector<std::wstring>{dev->path()});
    // The first info chunk starts with the version record, whose text begins with "VERSION=".
    const uint8_t* chunk = HidReadInfoChunk(0);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk), 8), "VERSION=");
    const char cmd[] = "start update:";
    EXPECT_TRUE(HidSendCommand(cmd, sizeof cmd, 3000));
    EXPECT_TRUE(dev->core().InUpdateMode());
    // 100000 bytes need many reports; the device's sum, 100000 × 0x5A, shows every byte crossed
    // the socket.
    std::vector<uint8_t> big(100000, 0x5A);
    EXPECT_EQ(HidSendMessage(big.data(), static_cast<int>(big.size()), kHidMessageCommand, 3000), kHidSendOk);
    EXPECT_EQ(dev->messages().back().payloadSum, 100000u * 0x5A);
}

TEST_F(HidSocketTest, UpdateApiOpensAndReadsTheVersion) {
    {
        // The API lives in a block so its destructor runs before the check after the block.
        UsbMicFwUpdateApiImp api(platform::NarrowToWide(dir.path()) + L"/");
        ASSERT_TRUE(api.OpenDevice());
        EXPECT_EQ(std::wstring(api.GetFullVersion()), L"socketdev_std_20240101_120000_1.0.0");
    }
    EXPECT_EQ(dev->messages().back().type, kHidMessageReset) << "closing Reset sent on destruction";
}

TEST_F(HidSocketTest, OccupiedAndDroppedLink) {
    ASSERT_TRUE(HidOpenDevice());
    // While the link holds the device, a second open through the socket is refused.
    EXPECT_EQ(platform::HidOpen(dev->path()), nullptr) << "held by the link";
    dev->SetPresent(false);
    // Both polls fail while the device is absent, and the status ends as cannot-open. Once the
    // device is present again, the next poll reopens the link.
    EXPECT_FALSE(HidPoll(false));
    EXPECT_FALSE(HidPoll(false));
    EXPECT_EQ(HidGetStatus(), kHidStatusCannotOpen);
    dev->SetPresent(true);
    EXPECT_TRUE(HidPoll(false));
}

TEST_F(HidSocketTest, EnvironmentSelectsTheSocket) {
    ::setenv("PONDREL_HID_SIM", sock.c_str(), 1);
    // A null backend makes the platform choose again, here from the environment variable. The same
    // reset after unsetting it gives later tests the default backend.
    platform::SetHidBackend(nullptr);
    EXPECT_EQ(platform::HidListInterfaces(), std::vector<std::wstring>{dev->path()});
    ::unsetenv("PONDREL_HID_SIM");
    platform::SetHidBackend(nullptr);
}

TEST_F(HidSocketTest, ServerRefusesToReplaceAFileThatIsNoSocket) {
    // Start must refuse a path already taken by a regular file and leave the file's content
    // intact.
    std::string path = dir.path() + "/plain";
    std::ofstream(path) << "keep";
    sim::HidSocketServer other(world.busRef(), path);
    EXPECT_FALSE(other.Start());
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

}  // namespace
