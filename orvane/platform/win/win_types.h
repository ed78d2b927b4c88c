// The basic Windows types and result codes that the library's code is written against.
#pragma once

#include <cstdint>
#include <cstring>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using ULONGLONG = uint64_t;
using BOOL = int;
using ULONG_PTR = uintptr_t;
using WCHAR = wchar_t;
using PVOID = void*;
using HANDLE = void*;
using HWND = void*;
using PSTR = char*;
using PCSTR = const char*;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using HRESULT = int32_t;

#ifndef TRUE
// Guarded so that a definition made earlier is kept rather than redefined.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Laid out as 16 bytes (4 + 2 + 2 + 8), so the byte-wise comparison below sees every field.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Equal only when all sizeof(GUID) bytes match; no ordering is defined, so a GUID cannot key a
// std::map as it stands.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// All bits set, a value distinct from a null HANDLE, so a test against one does not catch the
// other.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// System error numbers (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
