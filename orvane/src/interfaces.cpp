// Construction, copy and destruction of the exported interfaces, and the callbacks' default
// bodies. Copying an interface copies nothing: the object only gets its class identity.
#include "orvane/camera_control.h"
#include "orvane/device_info.h"
#include "orvane/factory.h"
#include "orvane/fireware.h"
#include "orvane/usb_monitor.h"
#include "orvane/uvc_extension_units.h"
#include "orvane/video_capture.h"

namespace orvane {

// Scope is the class itself, or Outer::Class for a nested one.
#define ORVANE_DEFINE_STATELESS_INTERFACE(Scope, Class)     \
    Scope::Class() {}                                       \
    Scope::Class(const Class&) {}                           \
    Scope& Scope::operator=(const Class&) { return *this; } \
    Scope::~Class() {}

// Each interface gets empty bodies for its default constructor, copy constructor, copy assignment
// and destructor, since none of them holds state.
ORVANE_DEFINE_STATELESS_INTERFACE(DeviceInfo, DeviceInfo)
ORVANE_DEFINE_STATELESS_INTERFACE(VideoCaptureInterface, VideoCaptureInterface)
ORVANE_DEFINE_STATELESS_INTERFACE(CameraControllerInterface, CameraControllerInterface)
ORVANE_DEFINE_STATELESS_INTERFACE(VideoProcessingInterface, VideoProcessingInterface)
ORVANE_DEFINE_STATELESS_INTERFACE(FirewareInterface::Delegate, Delegate)
ORVANE_DEFINE_STATELESS_INTERFACE(UsbMonitorInterface, UsbMonitorInterface)
ORVANE_DEFINE_STATELESS_INTERFACE(UsbMonitorInterface::Observer, Observer)
ORVANE_DEFINE_STATELESS_INTERFACE(UvcExtensionUnitsInterface, UvcExtensionUnitsInterface)

#undef ORVANE_DEFINE_STATELESS_INTERFACE

FirewareInterface::FirewareInterface() : delegate(nullptr) {}
// Both constructors keep only the delegate pointer; a copy and its source then report to the same
// delegate.
FirewareInterface::FirewareInterface(Delegate* delegate) : delegate(delegate) {}
FirewareInterface::FirewareInterface(const FirewareInterface& other) : delegate(other.delegate) {}

FirewareInterface& FirewareInterface::operator=(const FirewareInterface& other) {
    delegate = other.delegate;
    return *this;
}

FirewareInterface::~FirewareInterface() {}

// Empty default bodies, so a delegate overrides only the reports it wants.
void FirewareInterface::Delegate::OnUpgradeProgressUpdated(int) {}
void FirewareInterface::Delegate::OnUpgradeFinished(const std::string&, UpgradeStatus, const std::string&) {}

// Empty defaults as well: an observer may override only one of the two events.
void UsbMonitorInterface::Observer::OnDeviceAdded(const UsbEndpoint&) {}
void UsbMonitorInterface::Observer::OnDeviceRemoved(const UsbEndpoint&) {}

// Copy assignment copies nothing, as Factory has no state.
Factory& Factory::operator=(const Factory&) { return *this; }
Factory::~Factory() {}

}  // namespace orvane
