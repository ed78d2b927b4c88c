/*
 * Keeps a simulated device-node tree keyed by DEVINST handles and answers configuration-manager
 * style queries against it. Each node holds its properties, interface paths, parent and children,
 * and faults can be injected per node and operation. change_mutex_ spans each whole add, remove or
 * reset, including its notifications, while mutex_ guards the tree, faults and listeners for each
 * short access. Changes gather arrival or removal notices under mutex_ and deliver them through
 * Notify after releasing it. Instance ids, interface paths and fault keys are compared
 * case-insensitively through Fold.
 */
#include "orvane/platform/sim/devnode_world.h"

#include <algorithm>
#include <cwctype>

#include "orvane/platform/win/device_classes.h"

namespace orvane::platform::sim {
namespace {

// Lower-cases each character with towlower; the result is the comparison key for ids, paths and
// fault entries.
std::wstring Fold(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) { return Fold(a) == Fold(b); }

}  // namespace

// One process-wide world, built on first use.
DevNodeWorld& DevNodeWorld::Get() {
    static DevNodeWorld world;
    return world;
}

// The root exists from construction on and is the parent under which each USB device is inserted.
DevNodeWorld::DevNodeWorld() {
    Node root;
    root.props.instance_id = L"HTREE\\ROOT\\0";
    nodes_.emplace(root_, std::move(root));
}

// Runs with mutex_ held. It is true when this spec or any descendant has an empty id, an id
// already in the tree, or an id repeated within the spec itself. `seen` collects folded ids across
// the whole recursion.
bool DevNodeWorld::IdTaken(const DevNode& spec, std::set<std::wstring>* seen) const {
    std::wstring id = Fold(spec.instance_id);
    if (id.empty() || FindNodeLocked(id) != 0 || !seen->insert(id).second) return true;
    return std::any_of(spec.children.begin(), spec.children.end(),
                       [&](const DevNode& child) { return IdTaken(child, seen); });
}

// Assigns handles from next_id_ in pre-order, links the node under its parent and recurses.
// Arrival notices follow the same order, with each node's interfaces in list order. Example: a
// device with two childless children gets ids n, n+1 and n+2.
DEVINST DevNodeWorld::Insert(const DevNode& spec, DEVINST parent, std::vector<Notice>* notices) {
    DEVINST id = next_id_++;
    Node node;
    node.props = spec;
    // Children live as DEVINST links in Node::children, not as nested specs.
    node.props.children.clear();
    node.parent = parent;
    for (const auto& list : node.props.interfaces) {
        for (const auto& path : list.paths) {
            notices->push_back({DevNodeEvent::kArrival, path, list.interface_class});
        }
    }
    nodes_.emplace(id, std::move(node));
    nodes_.at(parent).children.push_back(id);
    for (const auto& child : spec.children) Insert(child, id, notices);
    return id;
}

// Refused, with no notice, when the path is empty, is already listed as a USB device interface in
// any letter case, or any instance id in the spec is taken.
bool DevNodeWorld::AddUsbDevice(const UsbDevice& device) {
    // change_mutex_ stays held through Notify, so another change cannot deliver its notices in
    // between.
    std::lock_guard change(change_mutex_);
    std::vector<Notice> notices;
    {
        std::lock_guard lock(mutex_);
        if (device.interface_path.empty()) return false;
        for (const auto& entry : ListInterfacesLocked(GUID_DEVINTERFACE_USB_DEVICE)) {
            if (EqualNoCase(entry.path, device.interface_path)) return false;
        }
        std::set<std::wstring> seen;
        if (IdTaken(device.node, &seen)) return false;
        DevNode spec = device.node;
        // The USB device's own interface comes first, so that listeners hear of it first.
        spec.interfaces.insert(spec.interfaces.begin(),
                               DeviceInterfaces{GUID_DEVINTERFACE_USB_DEVICE, {device.interface_path}});
        Insert(spec, root_, &notices);
    }
    // Notify runs after mutex_ is released because it takes mutex_ itself.
    Notify(notices);
    return true;
}

// Pre-order: the node, then each child's subtree in insertion order.
void DevNodeWorld::CollectSubtree(DEVINST node, std::vector<DEVINST>* out) const {
    out->push_back(node);
    for (DEVINST child : nodes_.at(node).children) CollectSubtree(child, out);
}

// Removal notices reverse the arrival order, both across nodes and within each node's lists. The
// USB device interface, which arrived first, is therefore announced last.
std::vector<DevNodeWorld::Notice> DevNodeWorld::RemoveLocked(DEVINST usb_root) {
    std::vector<DEVINST> subtree;
    CollectSubtree(usb_root, &subtree);
    std::vector<Notice> notices;
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
        const Node& node = nodes_.at(*it);
        for (auto list = node.props.interfaces.rbegin(); list != node.props.interfaces.rend(); ++list) {
            for (auto path = list->paths.rbegin(); path != list->paths.rend(); ++path) {
                notices.push_back({DevNodeEvent::kRemoval, *path, list->interface_class});
            }
        }
    }
    // The node is unlinked from its parent before its subtree is erased.
    auto& siblings = nodes_.at(nodes_.at(usb_root).parent).children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), usb_root));
    for (DEVINST id : subtree) nodes_.erase(id);
    return notices;
}

// Searches only USB device interfaces, ignoring case, and removes the whole subtree of the node
// that owns the first match.
bool DevNodeWorld::RemoveUsbDevice(std::wstring_view interface_path) {
    std::lock_guard change(change_mutex_);
    std::vector<Notice> notices;
    {
        std::lock_guard lock(mutex_);
        DEVINST found = 0;
        for (const auto& entry : ListInterfacesLocked(GUID_DEVINTERFACE_USB_DEVICE)) {
            if (EqualNoCase(entry.path, interface_path)) {
                found = entry.node;
                break;
            }
        }
        if (found == 0) return false;
        notices = RemoveLocked(found);
    }
    Notify(notices);
    return true;
}

// Removes every device under the root in one notice batch and clears all faults. Listeners stay
// registered and the root node remains.
void DevNodeWorld::Reset() {
    std::lock_guard change(change_mutex_);
    std::vector<Notice> notices;
    {
        std::lock_guard lock(mutex_);
        // Copied because RemoveLocked edits the root's children while this loop runs.
        std::vector<DEVINST> devices = nodes_.at(root_).children;
        for (DEVINST device : devices) {
            auto removed = RemoveLocked(device);
            notices.insert(notices.end(), removed.begin(), removed.end());
        }
        faults_.clear();
    }
    Notify(notices);
}

// Faults are keyed by folded instance id and op without checking that a node exists, so a fault
// can be set before its device is added.
void DevNodeWorld::SetFault(std::wstring_view instance_id, DevNodeOp op, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) {
        faults_.emplace(Fold(instance_id), op);
    } else {
        faults_.erase({Fold(instance_id), op});
    }
}

void DevNodeWorld::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

int DevNodeWorld::AddListener(DevNodeListener listener) {
    std::lock_guard lock(mutex_);
    // Tokens come from a counter that only increases, so no token is handed out twice.
    int token = next_token_++;
    listeners_.emplace(token, std::move(listener));
    return token;
}

void DevNodeWorld::RemoveListener(int token) {
    std::lock_guard change(change_mutex_);
    std::lock_guard lock(mutex_);
    // Once this returns, Notify's per-call check skips the token, even partway through a batch.
    listeners_.erase(token);
}

// Listeners are copied under mutex_ and called without it, so a listener may query the world. Each
// notice goes to every listener before the next notice, in token order.
void DevNodeWorld::Notify(const std::vector<Notice>& notices) {
    if (notices.empty()) return;
    std::vector<std::pair<int, DevNodeListener>> listeners;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, listener] : listeners_) listeners.emplace_back(token, listener);
    }
    for (const auto& notice : notices) {
        for (const auto& [token, listener] : listeners) {
            // A listener removed from inside an earlier call of this batch is not called again.
            {
                std::lock_guard lock(mutex_);
                if (listeners_.count(token) == 0) continue;
            }
            listener(notice.event, notice.path, notice.interface_class);
        }
    }
}

// A linear scan over all nodes comparing folded ids; 0 means none matched.
DEVINST DevNodeWorld::FindNodeLocked(std::wstring_view instance_id) const {
    std::wstring wanted = Fold(instance_id);
    for (const auto& [id, node] : nodes_) {
        if (Fold(node.props.instance_id) == wanted) return id;
    }
    return 0;
}

DEVINST DevNodeWorld::FindNode(std::wstring_view instance_id) const {
    std::lock_guard lock(mutex_);
    return FindNodeLocked(instance_id);
}

// Gives the functions in pre-order from the root, skipping nodes that have none.
std::vector<std::shared_ptr<NodeFunction>> DevNodeWorld::PresentFunctions() const {
    std::lock_guard lock(mutex_);
    std::vector<DEVINST> order;
    CollectSubtree(root_, &order);
    std::vector<std::shared_ptr<NodeFunction>> out;
    for (DEVINST id : order) {
        if (const auto& function = nodes_.at(id).props.function) out.push_back(function);
    }
    return out;
}

// Compares by pointer identity with the function each live node holds.
bool DevNodeWorld::IsPresent(const NodeFunction* function) const {
    if (function == nullptr) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [&](const auto& entry) { return entry.second.props.function.get() == function; });
}

std::vector<DevNodeWorld::InterfaceEntry> DevNodeWorld::ListInterfaces(const GUID& interface_class) const {
    std::lock_guard lock(mutex_);
    return ListInterfacesLocked(interface_class);
}

// Runs with mutex_ held. Entries come in tree pre-order, so a USB device's own interface precedes
// those of its descendants.
std::vector<DevNodeWorld::InterfaceEntry> DevNodeWorld::ListInterfacesLocked(
    const GUID& interface_class) const {
    std::vector<DEVINST> order;
    CollectSubtree(root_, &order);
    std::vector<InterfaceEntry> out;
    for (DEVINST id : order) {
        for (const auto& list : nodes_.at(id).props.interfaces) {
            if (!(list.interface_class == interface_class)) continue;
            for (const auto& path : list.paths) out.push_back({path, id});
        }
    }
    return out;
}

// An unknown node never reports a fault.
bool DevNodeWorld::Fails(DEVINST node, DevNodeOp op) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    return it != nodes_.end() && faults_.count({Fold(it->second.props.instance_id), op}) != 0;
}

// Checks run in this order: unknown node, unsupported property, injected fault for that property,
// missing value. Example: a node with no friendly name but a kFriendlyName fault gives CR_FAILURE,
// not CR_NO_SUCH_VALUE.
CONFIGRET DevNodeWorld::GetProperty(DEVINST node, ULONG property, std::wstring* value) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return CR_INVALID_DEVNODE;
    const DevNode& props = it->second.props;
    const std::optional<std::wstring>* field;
    DevNodeOp op;
    switch (property) {
        case CM_DRP_CLASS:
            field = &props.setup_class;
            op = DevNodeOp::kClass;
            break;
        case CM_DRP_LOCATION_INFORMATION:
            field = &props.location;
            op = DevNodeOp::kLocation;
            break;
        case CM_DRP_FRIENDLYNAME:
            field = &props.friendly_name;
            op = DevNodeOp::kFriendlyName;
            break;
        case CM_DRP_DEVICEDESC:
            field = &props.description;
            op = DevNodeOp::kDeviceDesc;
            break;
        default:
            return CR_INVALID_PROPERTY;
    }
    if (faults_.count({Fold(props.instance_id), op})) return CR_FAILURE;
    if (!field->has_value()) return CR_NO_SUCH_VALUE;
    *value = **field;
    return CR_SUCCESS;
}

CONFIGRET DevNodeWorld::GetInstanceId(DEVINST node, std::wstring* id) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return CR_INVALID_DEVNODE;
    if (faults_.count({Fold(it->second.props.instance_id), DevNodeOp::kInstanceId})) {
        return CR_FAILURE;
    }
    *id = it->second.props.instance_id;
    return CR_SUCCESS;
}

// With a null instance_id, the whole tree is listed and faults are ignored. With an id, the node
// must exist, its op fault is checked, and only that node's own interfaces are listed, not its
// children's.
CONFIGRET DevNodeWorld::GetInterfaceList(const std::wstring* instance_id, const GUID& interface_class,
                                         DevNodeOp op, std::vector<std::wstring>* paths) const {
    std::lock_guard lock(mutex_);
    // Cleared first, so every failure returns an empty list.
    paths->clear();
    if (instance_id == nullptr) {
        std::vector<DEVINST> order;
        CollectSubtree(root_, &order);
        for (DEVINST id : order) {
            for (const auto& list : nodes_.at(id).props.interfaces) {
                if (list.interface_class == interface_class) {
                    paths->insert(paths->end(), list.paths.begin(), list.paths.end());
                }
            }
        }
        return CR_SUCCESS;
    }
    DEVINST id = FindNodeLocked(*instance_id);
    if (id == 0) return CR_INVALID_DEVICE_ID;
    const DevNode& props = nodes_.at(id).props;
    if (faults_.count({Fold(props.instance_id), op})) return CR_FAILURE;
    for (const auto& list : props.interfaces) {
        if (list.interface_class == interface_class) {
            paths->insert(paths->end(), list.paths.begin(), list.paths.end());
        }
    }
    return CR_SUCCESS;
}

// kChild gives the first child, kSibling the next child of the same parent, and kParent the
// parent, where a parent of 0 means none. A fault on the node is checked before the op, and any
// other op is CR_FAILURE.
CONFIGRET DevNodeWorld::GetRelative(DEVINST node, DevNodeOp op, DEVINST* relative) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return CR_INVALID_DEVNODE;
    if (faults_.count({Fold(it->second.props.instance_id), op})) return CR_FAILURE;
    const Node& self = it->second;
    switch (op) {
        case DevNodeOp::kChild:
            if (self.children.empty()) return CR_NO_SUCH_DEVNODE;
            *relative = self.children.front();
            return CR_SUCCESS;
        case DevNodeOp::kParent:
            if (self.parent == 0) return CR_NO_SUCH_DEVNODE;
            *relative = self.parent;
            return CR_SUCCESS;
        case DevNodeOp::kSibling: {
            if (self.parent == 0) return CR_NO_SUCH_DEVNODE;
            const auto& siblings = nodes_.at(self.parent).children;
            auto pos = std::find(siblings.begin(), siblings.end(), node);
            // The last child has no next sibling.
            if (pos == siblings.end() || ++pos == siblings.end()) return CR_NO_SUCH_DEVNODE;
            *relative = *pos;
            return CR_SUCCESS;
        }
        default:
            return CR_FAILURE;
    }
}

}  // namespace orvane::platform::sim
