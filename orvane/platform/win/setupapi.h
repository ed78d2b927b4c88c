// SetupAPI device-interface lists and the Configuration Manager's device-node queries, over the
// simulated device-node tree (devnode_world.h).
#pragma once

#include "orvane/platform/win/win_types.h"

// ---- SetupAPI ----

using HDEVINFO = void*;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

constexpr DWORD SPINT_ACTIVE = 0x1;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// Only device-interface lists (DIGCF_DEVICEINTERFACE with a class) are offered; everything in the
// simulated tree is present. INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
// FALSE with ERROR_NO_MORE_ITEMS after the last member.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// With no buffer: FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed in *RequiredSize.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// ---- Configuration Manager ----

using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using CONFIGRET = DWORD;
using DEVINSTID_A = char*;
using PZZSTR = char*;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr CONFIGRET CR_INVALID_PROPERTY = 0x35;

constexpr ULONG CM_DRP_DEVICEDESC = 0x01;
constexpr ULONG CM_DRP_CLASS = 0x08;
constexpr ULONG CM_DRP_FRIENDLYNAME = 0x0D;
constexpr ULONG CM_DRP_LOCATION_INFORMATION = 0x0E;

constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1;

constexpr ULONG REG_SZ = 1;

// String properties. *pulLength is the buffer size in bytes on entry and the size of the text
// with its NUL on return; CR_BUFFER_SMALL when it does not fit, CR_NO_SUCH_VALUE when absent.
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, ULONG* pulRegDataType,
                                            PVOID Buffer, ULONG* pulLength, ULONG ulFlags);
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty, ULONG* pulRegDataType,
                                            PVOID Buffer, ULONG* pulLength, ULONG ulFlags);
// BufferLen in characters; the id with its NUL must fit.
CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags);
// The list is every path with its NUL and one more NUL; its size is in characters, all NULs
// included (1 for an empty list). A null device id stands for every device node.
CONFIGRET CM_Get_Device_Interface_List_SizeA(ULONG* pulLen, GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                             ULONG ulFlags);
CONFIGRET CM_Get_Device_Interface_ListA(GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID, PZZSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags);
// CR_NO_SUCH_DEVNODE when there is no such relative.
CONFIGRET CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);

namespace orvane::platform {

// Device information sets made and not destroyed yet (to check that callers destroy theirs).
int OpenDeviceInfoSets();

}  // namespace orvane::platform
