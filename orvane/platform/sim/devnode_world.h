// The simulated device-node tree behind setupapi.h, and its control API for tests and the demo.
//
// Control API: DevNodeWorld::Get().AddUsbDevice({interface path, node subtree}) plugs a USB device
// in (its node's location text, classes, ids, names and interface lists are in the DevNode
// records), RemoveUsbDevice(path) unplugs it, SetFault(instance id, op) makes one operation fail
// for one node, AddListener(...) observes interface arrivals and removals.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/platform/win/setupapi.h"
#include "orvane/platform/win/win_types.h"

namespace orvane::platform::sim {

// The present interfaces of one interface class on a node.
struct DeviceInterfaces {
    GUID interface_class;
    std::vector<std::wstring> paths;
};

// What the simulated world hangs on a node: the device behind a function (a camera), so that a
// service listing such devices lists exactly those whose nodes are in the tree.
class NodeFunction {
  public:
    virtual ~NodeFunction() = default;
};

// One device node with its subtree. An absent (nullopt) property cannot be read.
struct DevNode {
    std::wstring instance_id;  // unique across the tree, compared without regard to case
    std::optional<std::wstring> setup_class;
    std::optional<std::wstring> friendly_name;
    std::optional<std::wstring> description;
    std::optional<std::wstring> location;
    std::vector<DeviceInterfaces> interfaces;
    std::vector<DevNode> children;
    std::shared_ptr<NodeFunction> function;  // none for a node that is only a node
};

// A USB device: its path of the USB device interface class and its own node (which carries the
// location text) with the function nodes below it.
struct UsbDevice {
    std::wstring interface_path;
    DevNode node;
};

// The operations that can be made to fail for one node.
enum class DevNodeOp {
    kInterfaceDetail,    // SetupDiGetDeviceInterfaceDetailW of an interface on the node
    kClass,              // CM_DRP_CLASS
    kLocation,           // CM_DRP_LOCATION_INFORMATION
    kFriendlyName,       // CM_DRP_FRIENDLYNAME
    kDeviceDesc,         // CM_DRP_DEVICEDESC
    kInstanceId,         // CM_Get_Device_IDA
    kInterfaceListSize,  // CM_Get_Device_Interface_List_SizeA
    kInterfaceList,      // CM_Get_Device_Interface_ListA
    kChild,              // CM_Get_Child
    kSibling,            // CM_Get_Sibling
    kParent,             // CM_Get_Parent
};

enum class DevNodeEvent { kArrival, kRemoval };

// Called once per device interface that arrives or leaves (the USB device's own interface
// first on arrival and last on removal), on the thread that plugs or unplugs, in the order of
// the changes. A listener may query the tree and plug or unplug from inside the call.
using DevNodeListener =
    std::function<void(DevNodeEvent event, const std::wstring& path, const GUID& interface_class)>;

class DevNodeWorld {
  public:
    static DevNodeWorld& Get();

    // False when the path is empty or already plugged in, or an instance id is empty or taken.
    bool AddUsbDevice(const UsbDevice& device);
    // Compares paths without regard to case; false when no such device is plugged in.
    bool RemoveUsbDevice(std::wstring_view interface_path);
    // Unplugs everything (listeners hear each removal) and clears all faults.
    void Reset();

    void SetFault(std::wstring_view instance_id, DevNodeOp op, bool fail = true);
    void ClearFaults();

    int AddListener(DevNodeListener listener);
    // Once it returns no call of that listener is under way (unless called from inside one) and
    // none starts, not even for the rest of a change being reported.
    void RemoveListener(int token);

    // The node with that instance id, 0 when there is none.
    DEVINST FindNode(std::wstring_view instance_id) const;

    // The functions hung on the nodes now in the tree, in the tree's order (a pre-order walk, so
    // in the order their USB devices were plugged in); and whether one of them is in the tree.
    std::vector<std::shared_ptr<NodeFunction>> PresentFunctions() const;
    bool IsPresent(const NodeFunction* function) const;

    // ---- used by the SetupAPI and Configuration Manager functions ----
    struct InterfaceEntry {
        std::wstring path;
        DEVINST node;
    };
    std::vector<InterfaceEntry> ListInterfaces(const GUID& interface_class) const;
    bool Fails(DEVINST node, DevNodeOp op) const;
    CONFIGRET GetProperty(DEVINST node, ULONG property, std::wstring* value) const;
    CONFIGRET GetInstanceId(DEVINST node, std::wstring* id) const;
    // A null instance id stands for every node; op is kInterfaceListSize or kInterfaceList.
    CONFIGRET GetInterfaceList(const std::wstring* instance_id, const GUID& interface_class, DevNodeOp op,
                               std::vector<std::wstring>* paths) const;
    // op is kChild, kSibling or kParent.
    CONFIGRET GetRelative(DEVINST node, DevNodeOp op, DEVINST* relative) const;

  private:
    struct Node {
        DevNode props;  // children left empty; the tree is in parent/children
        DEVINST parent = 0;
        std::vector<DEVINST> children;
    };
    struct Notice {
        DevNodeEvent event;
        std::wstring path;
        GUID interface_class;
    };

    DevNodeWorld();
    DEVINST Insert(const DevNode& spec, DEVINST parent, std::vector<Notice>* notices);
    void CollectSubtree(DEVINST node, std::vector<DEVINST>* out) const;
    bool IdTaken(const DevNode& spec, std::set<std::wstring>* seen) const;
    DEVINST FindNodeLocked(std::wstring_view instance_id) const;
    std::vector<InterfaceEntry> ListInterfacesLocked(const GUID& interface_class) const;
    std::vector<Notice> RemoveLocked(DEVINST usb_root);
    void Notify(const std::vector<Notice>& notices);

    // Held across a change and its notifications, so listeners hear changes in order.
    std::recursive_mutex change_mutex_;
    mutable std::mutex mutex_;
    std::map<DEVINST, Node> nodes_;
    DEVINST root_ = 1;
    DEVINST next_id_ = 2;
    std::set<std::pair<std::wstring, DevNodeOp>> faults_;  // instance ids lower-cased
    std::map<int, DevNodeListener> listeners_;
    int next_token_ = 1;
};

}  // namespace orvane::platform::sim
