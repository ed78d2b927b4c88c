// A small COM runtime: the base types, result codes, GUIDs, IUnknown, apartments,
// in-process class creation, task memory, BSTR/VARIANT and the thread's last error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "orvane/platform/win/kernel.h"
#include "orvane/platform/win/win_types.h"

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using HRESULT = std::int32_t;
using WCHAR = wchar_t;
using OLECHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using LPVOID = void*;
using LCID = DWORD;
using HWND = void*;
using BSTR = wchar_t*;
using VARTYPE = std::uint16_t;

#define STDMETHODCALLTYPE

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return error == 0 ? 0 : MakeHresult((error & 0xFFFFu) | 0x80070000u);
}

// System error numbers.
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_SET_NOT_FOUND = 1170;

// Result codes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);

// CoInitializeEx flags.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;

static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }

// The standard FourCC subtype pattern: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr GUID FourCCGuid(std::uint32_t fourcc) {
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr std::uint32_t MakeFourCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistStream = {0x00000109, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

  protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Apartments. Each thread keeps its own apartment kind and initialisation count.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// Task memory.
LPVOID CoTaskMemAlloc(std::size_t cb);
LPVOID CoTaskMemRealloc(LPVOID pv, std::size_t cb);
void CoTaskMemFree(LPVOID pv);

// BSTR and VARIANT, as far as property bags use them.
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        BSTR bstrVal;
        LONGLONG llVal;
        void* byref;
    };
};
BSTR SysAllocString(const OLECHAR* psz);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
void VariantInit(VARIANT* pvarg);
HRESULT VariantClear(VARIANT* pvarg);

namespace orvane::platform {

// What a class-table entry creates: a new object, answering riid.
using ClassFactoryFunction = std::function<HRESULT(REFIID riid, void** ppv)>;

// Registers (or replaces) a creatable class; an empty function removes it.
void RegisterComClass(REFCLSID clsid, ClassFactoryFunction factory);

// Puts a class in the class table while the library loads: one static object in the file that
// implements the class, so the runtime needs to know no class.
class ComClassRegistration {
  public:
    ComClassRegistration(REFCLSID clsid, ClassFactoryFunction factory) {
        RegisterComClass(clsid, std::move(factory));
    }
    ComClassRegistration(const ComClassRegistration&) = delete;
    ComClassRegistration& operator=(const ComClassRegistration&) = delete;
};

// Faults for tests: the next CoInitializeEx calls (process-wide) answer `hr` without
// changing any apartment, `count` times; creating `clsid` answers `hr` until cleared (S_OK).
void FailNextCoInitialize(HRESULT hr, int count = 1);
void SetCreateInstanceFailure(REFCLSID clsid, HRESULT hr);

// The calling thread's apartment bookkeeping, for tests.
struct ApartmentState {
    int init_count = 0;  // balanced CoInitializeEx calls still open
    bool multithreaded = false;
};
ApartmentState CurrentApartment();

// Number of task-memory blocks currently allocated (to check that callers free what they get).
long OutstandingTaskMemBlocks();

// Faults for tests, so that the answers to a lack of memory can be reached: CoTaskMemAlloc (and a
// CoTaskMemRealloc that allocates) answers null for `count` allocations, starting with the
// `nth` one from now (1: the next); a negative count fails every one from the nth on until
// cleared. A later call replaces the plan. Process-wide.
void FailTaskMemAllocations(int nth = 1, int count = 1);
void ClearTaskMemFailures();

// Reference counting shared by the platform's COM objects.
class RefCount {
  public:
    ULONG Add() { return ++count_; }
    ULONG Drop() { return --count_; }
    ULONG Get() const { return count_.load(); }

  private:
    std::atomic<ULONG> count_{1};
};

// The cursor arithmetic every IEnumXxx shares. make(i) yields item i with a reference for
// the caller, or null when it cannot, which ends the batch early.
template <typename T, typename Make>
HRESULT EnumNext(ULONG count, T** out, ULONG* fetched, std::size_t& position, std::size_t size, Make make) {
    if (out == nullptr) return E_POINTER;
    ULONG n = 0;
    while (n < count && position < size) {
        T* item = make(position);
        if (item == nullptr) break;
        out[n++] = item;
        ++position;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

inline HRESULT EnumSkip(ULONG count, std::size_t& position, std::size_t size) {
    position += count;
    if (position > size) {
        position = size;
        return S_FALSE;
    }
    return S_OK;
}

}  // namespace orvane::platform

// AddRef/Release of a platform COM class that deletes itself at the last Release.
#define ORVANE_PLATFORM_REFCOUNT(refs)                               \
    ULONG STDMETHODCALLTYPE AddRef() override { return refs.Add(); } \
    ULONG STDMETHODCALLTYPE Release() override {                     \
        ULONG left = refs.Drop();                                    \
        if (left == 0) delete this;                                  \
        return left;                                                 \
    }

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}
