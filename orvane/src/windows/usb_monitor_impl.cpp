#include "orvane/src/windows/usb_monitor_impl.h"

#include <memory>

#include "orvane/io_registry.h"
#include "orvane/platform/win/device_classes.h"
#include "orvane/src/windows/system_event_window.h"

namespace orvane {
namespace {

std::atomic<uint64_t> g_next_key{1};

}  // namespace

std::shared_ptr<UsbMonitorInterface> UsbMonitorInterface::Create() {
    return std::make_shared<UsbMonitorImpl>();
}

UsbMonitorImpl::UsbMonitorImpl() : key_(g_next_key++), calls_(std::make_shared<HandlerList::Calls>()) {}

// Even when stopped: the handlers must be off the lists, and a call of this monitor under way on
// another thread over, before this memory goes.
UsbMonitorImpl::~UsbMonitorImpl() { Unlist(); }

bool UsbMonitorImpl::Start() {
    if (SystemEventWindow* window = SystemEventWindow::Get()) {
        window->AddHandlers(
            key_, running_, calls_,
            [this](const std::string& path, const GUID& cls) { OnDeviceArrival(path, cls); },
            [this](const std::string& path, const GUID& cls) { OnDeviceRemoval(path, cls); });
    } else {
        running_.exchange(true);
    }
    return true;
}

void UsbMonitorImpl::Stop() { Unlist(); }

void UsbMonitorImpl::Unlist() {
    if (SystemEventWindow* window = SystemEventWindow::Get()) {
        window->RemoveHandlers(key_, running_, *calls_);
    } else {
        // The process exits: the teardown has taken the handlers off, but the monitor thread may
        // still be in a call of this monitor.
        running_.exchange(false);
        calls_->WaitIdle();
    }
}

bool UsbMonitorImpl::IsRunning() const { return running_; }

void UsbMonitorImpl::SetObserver(Observer* observer) { observer_.store(observer); }

void UsbMonitorImpl::RemoveObserver() { observer_.store(nullptr); }

// The device shows in the tree only once the system has set up its functions: look a while.
void UsbMonitorImpl::OnDeviceArrival(const std::string& path, const GUID& interface_class) {
    if (!IsEqualGUID(interface_class, GUID_DEVINTERFACE_USB_DEVICE) || observer_.load() == nullptr) return;
    if (!SystemEventWindow::Pause(kArrivalDelay)) return;
    UsbEndpoint endpoint;
    for (int lookup = 1;; ++lookup) {
        endpoint = UsbEndpoint();
        if (IORegistry::GetUsbEndpointByUniqueId(path, &endpoint)) break;
        if (!SystemEventWindow::Pause(kRetryDelay) || lookup == kLookups) return;
    }
    // The observer may drop this monitor from inside the call: nothing of it is touched after.
    if (Observer* observer = observer_.load()) observer->OnDeviceAdded(endpoint);
}

void UsbMonitorImpl::OnDeviceRemoval(const std::string& path, const GUID& interface_class) {
    Observer* observer = observer_.load();
    if (!IsEqualGUID(interface_class, GUID_DEVINTERFACE_USB_DEVICE) || observer == nullptr) return;
    UsbEndpoint endpoint;
    endpoint.set_unique_id(path);
    observer->OnDeviceRemoved(endpoint);
}

}  // namespace orvane
