/*
 * Answers SetupAPI and configuration-manager queries from the simulated device world.
 * SetupDiGetClassDevsW copies the world's interfaces of one class into a heap snapshot, and the
 * snapshot's address is the handle. g_sets records every live snapshot, so each handle is looked
 * up there before use, and SetupDiDestroyDeviceInfoList removes the snapshot and frees it.
 * Enumeration stores a 1-based index in the interface data's Reserved field, and the detail call
 * reads it back to pick the snapshot entry. The CM_ functions keep no state: they check pointers
 * and flags, ask the world, and for the narrow calls convert wide results through ToAnsi.
 */
#include "orvane/platform/win/setupapi.h"

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/win/kernel.h"

namespace {

// A snapshot of the interfaces of one class, taken when the list is made.
struct InterfaceSnapshot {
    GUID interface_class;
    std::vector<orvane::platform::sim::DevNodeWorld::InterfaceEntry> entries;
};

// Guards g_sets only; a snapshot's contents are not written after creation and are read without
// the lock.
std::mutex g_sets_mutex;
std::set<InterfaceSnapshot*> g_sets;

InterfaceSnapshot* FindSet(HDEVINFO handle) {
    std::lock_guard lock(g_sets_mutex);
    // A handle not in the set, including one already destroyed, yields null instead of being
    // dereferenced.
    auto it = g_sets.find(static_cast<InterfaceSnapshot*>(handle));
    return it == g_sets.end() ? nullptr : *it;
}

std::string ToAnsi(const std::wstring& text) {
    // Measures first, then converts with an explicit length, so the result holds no NUL. An empty
    // text makes the measuring call fail with 0, which gives an empty string without a second
    // call.
    int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

std::wstring FromAnsi(const char* text) {
    std::string narrow(text);
    // MultiByteToWideChar refuses a length of 0, so empty input returns here.
    if (narrow.empty()) return {};
    int size = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), out.data(), size);
    return out;
}

// The double-NUL-terminated list of narrow paths.
std::string JoinList(const std::vector<std::wstring>& paths) {
    // Each path is followed by a NUL, and the list by one more. Paths "a" and "bc" give
    // "a\0bc\0\0", 6 bytes, and no paths give a single NUL.
    std::string list;
    for (const auto& path : paths) {
        list += ToAnsi(path);
        list += '\0';
    }
    list += '\0';
    return list;
}

CONFIGRET ReadInterfaceList(GUID* interface_class, DEVINSTID_A device_id, orvane::platform::sim::DevNodeOp op,
                            std::string* list) {
    if (interface_class == nullptr) return CR_INVALID_POINTER;
    std::wstring id;
    // With no device id the world is asked with a null id rather than an empty one.
    if (device_id != nullptr) id = FromAnsi(device_id);
    std::vector<std::wstring> paths;
    // The op passed along tells the world whether the size or the list itself is being read.
    CONFIGRET result = orvane::platform::sim::DevNodeWorld::Get().GetInterfaceList(
        device_id != nullptr ? &id : nullptr, *interface_class, op, &paths);
    if (result != CR_SUCCESS) return result;
    *list = JoinList(paths);
    return CR_SUCCESS;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    // Only a device-interface listing of one given class is served. A missing class, any
    // enumerator, a missing DIGCF_DEVICEINTERFACE or a set DIGCF_ALLCLASSES is refused.
    if (ClassGuid == nullptr || Enumerator != nullptr || !(Flags & DIGCF_DEVICEINTERFACE) ||
        (Flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The snapshot is taken here, so devices that arrive or leave later do not show in this
    // handle.
    auto* set = new InterfaceSnapshot{*ClassGuid,
                                      orvane::platform::sim::DevNodeWorld::Get().ListInterfaces(*ClassGuid)};
    std::lock_guard lock(g_sets_mutex);
    g_sets.insert(set);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    auto* set = FindSet(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr || DeviceInfoData != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Asking with a different class behaves like running past the end: ERROR_NO_MORE_ITEMS.
    if (!(*InterfaceClassGuid == set->interface_class) || MemberIndex >= set->entries.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInterfaceData->InterfaceClassGuid = set->interface_class;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Stored 1-based so that 0 marks data that enumeration never filled; MemberIndex 2 stores 3,
    // and the detail call reads entries[2].
    DeviceInterfaceData->Reserved = MemberIndex + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    auto* set = FindSet(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > set->entries.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto& entry = set->entries[DeviceInterfaceData->Reserved - 1];
    // The world's injected failure is checked before any size is reported, so it hits the size
    // query as well as the call that fills the buffer.
    if (orvane::platform::sim::DevNodeWorld::Get().Fails(
            entry.node, orvane::platform::sim::DevNodeOp::kInterfaceDetail)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Counts the header up to DevicePath plus the path and its NUL; a 10-character path needs that
    // offset plus 11 WCHARs.
    DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (entry.path.size() + 1) * sizeof(WCHAR));
    // The size query: with no buffer and a size of 0, the call reports the required size with
    // ERROR_INSUFFICIENT_BUFFER and returns FALSE. A size given without a buffer is refused.
    if (DeviceInterfaceDetailData == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        if (RequiredSize != nullptr) *RequiredSize = required;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize must equal the fixed struct size, not the larger buffer size passed in.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < required) {
        if (RequiredSize != nullptr) *RequiredSize = required;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    WCHAR* out = DeviceInterfaceDetailData->DevicePath;
    entry.path.copy(out, entry.path.size());
    out[entry.path.size()] = L'\0';
    if (RequiredSize != nullptr) *RequiredSize = required;
    if (DeviceInfoData != nullptr) {
        // The class is left zero; only DevInst carries the entry's node.
        DeviceInfoData->ClassGuid = GUID{};
        DeviceInfoData->DevInst = entry.node;
    }
    return TRUE;
}

int orvane::platform::OpenDeviceInfoSets() {
    std::lock_guard lock(g_sets_mutex);
    return static_cast<int>(g_sets.size());
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    InterfaceSnapshot* set;
    {
        std::lock_guard lock(g_sets_mutex);
        auto it = g_sets.find(static_cast<InterfaceSnapshot*>(DeviceInfoSet));
        if (it == g_sets.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        set = *it;
        // Removed from the set under the lock, then freed outside it, so a second destroy of the
        // same handle fails with ERROR_INVALID_HANDLE.
        g_sets.erase(it);
    }
    delete set;
    return TRUE;
}

namespace {

CONFIGRET ReadProperty(DEVINST node, ULONG property, ULONG* type, PVOID buffer, ULONG* length, ULONG flags,
                       bool wide) {
    if (length == nullptr) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    std::wstring value;
    CONFIGRET result = orvane::platform::sim::DevNodeWorld::Get().GetProperty(node, property, &value);
    if (result != CR_SUCCESS) return result;
    std::string ansi;
    size_t bytes;
    if (wide) {
        bytes = (value.size() + 1) * sizeof(WCHAR);
    } else {
        ansi = ToAnsi(value);
        bytes = ansi.size() + 1;
    }
    if (type != nullptr) *type = REG_SZ;
    // A missing or short buffer gets the needed byte count and CR_BUFFER_SMALL, with the type
    // already written. For "USB" that is 4 bytes narrow and 4 * sizeof(WCHAR) wide.
    if (buffer == nullptr || *length < bytes) {
        *length = static_cast<ULONG>(bytes);
        return CR_BUFFER_SMALL;
    }
    if (wide) {
        auto* out = static_cast<WCHAR*>(buffer);
        value.copy(out, value.size());
        out[value.size()] = L'\0';
    } else {
        auto* out = static_cast<char*>(buffer);
        ansi.copy(out, ansi.size());
        out[ansi.size()] = '\0';
    }
    *length = static_cast<ULONG>(bytes);
    return CR_SUCCESS;
}

}  // namespace

CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, ULONG* pulRegDataType,
                                            PVOID Buffer, ULONG* pulLength, ULONG ulFlags) {
    return ReadProperty(dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength, ulFlags, false);
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty, ULONG* pulRegDataType,
                                            PVOID Buffer, ULONG* pulLength, ULONG ulFlags) {
    return ReadProperty(dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength, ulFlags, true);
}

CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
    if (Buffer == nullptr) return CR_INVALID_POINTER;
    if (ulFlags != 0) return CR_INVALID_FLAG;
    std::wstring id;
    CONFIGRET result = orvane::platform::sim::DevNodeWorld::Get().GetInstanceId(dnDevInst, &id);
    if (result != CR_SUCCESS) return result;
    std::string ansi = ToAnsi(id);
    // The id needs room for its NUL, so a 5-character id needs a BufferLen of at least 6; the
    // needed size is not reported back.
    if (ansi.size() + 1 > BufferLen) return CR_BUFFER_SMALL;
    ansi.copy(Buffer, ansi.size());
    Buffer[ansi.size()] = '\0';
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_List_SizeA(ULONG* pulLen, GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                             ULONG ulFlags) {
    if (pulLen == nullptr) return CR_INVALID_POINTER;
    // Flag values above CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES are refused; an accepted value is
    // not used further here.
    if (ulFlags > CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    std::string list;
    CONFIGRET result = ReadInterfaceList(InterfaceClassGuid, pDeviceID,
                                         orvane::platform::sim::DevNodeOp::kInterfaceListSize, &list);
    if (result != CR_SUCCESS) return result;
    *pulLen = static_cast<ULONG>(list.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListA(GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID, PZZSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags) {
    if (Buffer == nullptr) return CR_INVALID_POINTER;
    if (ulFlags > CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    std::string list;
    CONFIGRET result = ReadInterfaceList(InterfaceClassGuid, pDeviceID,
                                         orvane::platform::sim::DevNodeOp::kInterfaceList, &list);
    if (result != CR_SUCCESS) return result;
    // The buffer must hold the whole list with its terminators, as the size call measured it;
    // nothing is copied otherwise.
    if (list.size() > BufferLen) return CR_BUFFER_SMALL;
    list.copy(Buffer, list.size());
    return CR_SUCCESS;
}

namespace {

CONFIGRET GetRelative(PDEVINST out, DEVINST node, ULONG flags, orvane::platform::sim::DevNodeOp op) {
    // Child, sibling and parent share this check of pointer and flags; the world decides the
    // relative and its result code.
    if (out == nullptr) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    return orvane::platform::sim::DevNodeWorld::Get().GetRelative(node, op, out);
}

}  // namespace

CONFIGRET CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return GetRelative(pdnDevInst, dnDevInst, ulFlags, orvane::platform::sim::DevNodeOp::kChild);
}

CONFIGRET CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return GetRelative(pdnDevInst, dnDevInst, ulFlags, orvane::platform::sim::DevNodeOp::kSibling);
}

CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return GetRelative(pdnDevInst, dnDevInst, ulFlags, orvane::platform::sim::DevNodeOp::kParent);
}
