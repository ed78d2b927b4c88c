/*
 * Compile-time checks of the exported types' lifetime rules, copy and move traits and enumerator
 * values, followed by one runtime test. The static_asserts break the build if a type the host must
 * not delete becomes destructible, if a polymorphic base loses its virtual destructor, or if
 * FirewareType stops matching the plain type constants. TestUpdater is a FirewareInterface whose
 * accessors all return empty or zero values, so the test sees only the delegate pointer the base
 * keeps.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "orvane/orvane.h"

namespace orvane {
namespace {

// Who may end an object's life: the host deletes only what it owns.
static_assert(std::is_destructible_v<DeviceInfo>);
// False here means the destructor is deleted or not accessible, so a host cannot delete these
// objects itself.
static_assert(!std::is_destructible_v<VideoCaptureInterface>);
static_assert(!std::is_destructible_v<CameraControllerInterface>);
static_assert(!std::is_destructible_v<VideoProcessingInterface>);
static_assert(!std::is_destructible_v<FirewareInterface>);
static_assert(!std::is_destructible_v<FirewareInterface::Delegate>);
static_assert(std::is_destructible_v<UsbMonitorInterface>);
static_assert(std::is_destructible_v<UsbMonitorInterface::Observer>);
static_assert(std::is_destructible_v<UvcExtensionUnitsInterface>);
// With a virtual destructor, deleting through a base pointer also runs the derived destructor.
static_assert(std::has_virtual_destructor_v<Endpoint>);
static_assert(std::has_virtual_destructor_v<DeviceInfo>);
static_assert(std::has_virtual_destructor_v<UsbMonitorInterface::Observer>);

// Static-only classes.
static_assert(!std::is_default_constructible_v<Factory>);
static_assert(!std::is_destructible_v<Factory>);

// Moves of Endpoint and StorageEndpoint copy; UsbEndpoint has a real move.
static_assert(std::is_move_constructible_v<Endpoint>);
static_assert(std::is_copy_assignable_v<StorageEndpoint>);

// A FirewareType cast to uint32_t gives the same number as the like-named constant used for
// Device::type.
static_assert(static_cast<uint32_t>(FirewareType::kDisk) == kDisk);
static_assert(static_cast<uint32_t>(FirewareType::kCamera) == kCamera);

class TestUpdater : public FirewareInterface {
  public:
    explicit TestUpdater(Delegate* d) : FirewareInterface(d) {}
    ~TestUpdater() override = default;
    TestUpdater(const TestUpdater&) = default;
    TestUpdater& operator=(const TestUpdater&) = default;

    // Reads the member the base constructor set, so the test can tell which delegate an object
    // holds.
    Delegate* current() const { return delegate; }

    std::string fireware_version() const override { return {}; }
    std::string model_code() const override { return {}; }
    std::string property_21() const override { return {}; }
    std::string property_22() const override { return {}; }
    std::string property_9() const override { return {}; }
    uint32_t model_index() const override { return 0; }
    uint16_t vid() const override { return 0; }
    uint16_t pid() const override { return 0; }
    uint8_t port() const override { return 0; }
    uint8_t hub() const override { return 0; }
    void Upgrade(const std::string&, bool) override {}
};

class TestDelegate : public FirewareInterface::Delegate {};

TEST(InterfacesTest, UpdaterCopiesItsDelegatePointer) {
    TestDelegate first;
    TestDelegate second;
    TestUpdater a(&first);
    TestUpdater b(&second);
    EXPECT_EQ(TestUpdater(a).current(), &first);
    // Assignment must overwrite b's own pointer, &second, with a's &first.
    b = a;
    EXPECT_EQ(b.current(), &first);
}

}  // namespace
}  // namespace orvane
