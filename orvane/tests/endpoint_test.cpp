/*
 * Tests the value rules of the endpoint types. MakeUsb builds one fully set UsbEndpoint that
 * serves as the reference, and ExpectSameEndpointFields compares only the fields shared through
 * Endpoint. The tests check the defaults and that copying a UsbEndpoint gives it its own subdevice
 * list. They check that moving one hands the list over while the shared fields stay in the source,
 * that self-assignment changes nothing, and that a moved StorageEndpoint keeps its fields.
 */
#include "orvane/endpoint.h"

#include <gtest/gtest.h>

#include <utility>

namespace orvane {
namespace {

UsbEndpoint MakeUsb() {
    UsbEndpoint e;
    e.set_unique_id("\\\\?\\usb#vid_046d&pid_085e#1");
    e.set_port(2);
    e.set_hub(3);
    e.set_pid(0x085e);
    e.set_vid(0x046d);
    e.set_name("cam");
    // The interface path is built with an explicit length of 9, so its two trailing NULs are kept;
    // the copy tests check that they survive.
    e.set_subdevices({Device{"USB\\CAM\\1", std::string("capture\0\0", 9), "Camera", kCamera},
                      Device{"HID\\X\\1", "hid\0\0", "Hid", kHid}});
    return e;
}

void ExpectSameEndpointFields(const Endpoint& a, const Endpoint& b) {
    EXPECT_EQ(a.unique_id(), b.unique_id());
    EXPECT_EQ(a.port(), b.port());
    EXPECT_EQ(a.hub(), b.hub());
    EXPECT_EQ(a.pid(), b.pid());
    EXPECT_EQ(a.vid(), b.vid());
    EXPECT_EQ(a.name(), b.name());
}

TEST(EndpointTest, DefaultsAreEmptyAndZero) {
    StorageEndpoint storage;
    UsbEndpoint usb;
    // Both types are checked through Endpoint pointers, so the shared defaults are tested as the
    // base sees them.
    for (const Endpoint* e : {static_cast<const Endpoint*>(&storage), static_cast<const Endpoint*>(&usb)}) {
        EXPECT_EQ(e->unique_id(), "");
        EXPECT_EQ(e->name(), "");
        EXPECT_EQ(e->port(), 0);
        EXPECT_EQ(e->hub(), 0);
        EXPECT_EQ(e->pid(), 0);
        EXPECT_EQ(e->vid(), 0);
    }
    EXPECT_EQ(storage.number(), -1);
    EXPECT_TRUE(usb.subdevices().empty());
}

TEST(EndpointTest, UsbCopyIsDeep) {
    UsbEndpoint source = MakeUsb();
    UsbEndpoint copy(source);
    UsbEndpoint assigned;
    assigned = source;
    // The source is changed after both copies exist, so the copies only pass if they hold their
    // own data.
    source.set_subdevices({});
    source.set_name("changed");
    for (const UsbEndpoint* e : {&copy, &assigned}) {
        EXPECT_EQ(e->name(), "cam");
        ASSERT_EQ(e->subdevices().size(), 2u);
        EXPECT_EQ(e->subdevices()[1].instance_id, "HID\\X\\1");
        EXPECT_EQ(e->subdevices()[0].interface_path, std::string("capture\0\0", 9));
    }
}

TEST(EndpointTest, UsbMoveTakesListAndKeepsSourceFields) {
    UsbEndpoint source = MakeUsb();
    UsbEndpoint moved(std::move(source));
    // After the move, the source still matches MakeUsb in every shared field, while its list is
    // empty.
    ExpectSameEndpointFields(source, MakeUsb());
    EXPECT_TRUE(source.subdevices().empty());
    EXPECT_EQ(moved.subdevices().size(), 2u);

    UsbEndpoint target;
    // The target's earlier one-entry list must be replaced, not added to: the size of 2 and the
    // first id show that.
    target.set_subdevices({Device{"old", "", "", kDisk}});
    target = std::move(moved);
    ExpectSameEndpointFields(target, MakeUsb());
    ExpectSameEndpointFields(moved, MakeUsb());
    EXPECT_TRUE(moved.subdevices().empty());
    ASSERT_EQ(target.subdevices().size(), 2u);
    EXPECT_EQ(target.subdevices()[0].instance_id, "USB\\CAM\\1");
}

TEST(EndpointTest, SelfAssignmentChangesNothing) {
    UsbEndpoint usb = MakeUsb();
    UsbEndpoint& alias = usb;
    // The assignment goes through a reference, so the object is assigned to itself, both by copy
    // and by move.
    usb = alias;
    ExpectSameEndpointFields(usb, MakeUsb());
    EXPECT_EQ(usb.subdevices().size(), 2u);
    usb = std::move(alias);
    ExpectSameEndpointFields(usb, MakeUsb());
    EXPECT_EQ(usb.subdevices().size(), 2u);

    StorageEndpoint storage;
    storage.set_unique_id("disk");
    storage.set_number(5);
    StorageEndpoint& storage_alias = storage;
    storage = storage_alias;
    EXPECT_EQ(storage.unique_id(), "disk");
    EXPECT_EQ(storage.number(), 5);
}

TEST(EndpointTest, StorageMoveCopies) {
    StorageEndpoint source;
    source.set_unique_id("disk");
    source.set_port(9);
    source.set_number(4);
    // source is used again after both moves, and all three objects must show the same id, port and
    // number.
    StorageEndpoint moved(std::move(source));
    StorageEndpoint assigned;
    assigned = std::move(source);
    for (const StorageEndpoint* e : {&source, &moved, &assigned}) {
        EXPECT_EQ(e->unique_id(), "disk");
        EXPECT_EQ(e->port(), 9);
        EXPECT_EQ(e->number(), 4);
    }
}

TEST(EndpointTest, SubdevicesReturnsACopy) {
    UsbEndpoint e = MakeUsb();
    // subdevices returns a copy, so clearing and refilling list leaves the endpoint's two entries
    // as they were.
    auto list = e.subdevices();
    list.clear();
    list.push_back(Device{"other", "", "", kDisk});
    EXPECT_EQ(e.subdevices().size(), 2u);
    EXPECT_EQ(e.subdevices()[0].instance_id, "USB\\CAM\\1");
}

}  // namespace
}  // namespace orvane
