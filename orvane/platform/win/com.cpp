/*
 * Implements the COM runtime in one process. A single mutex guards a process-wide table of class
 * factories, the injected create and initialise failures, and a count of threads in the
 * multithreaded apartment. Each thread keeps its own apartment count and kind. CoCreateInstance
 * checks, in order, that an apartment is usable, that no failure is injected, and that the class
 * is registered; it then calls the factory outside the lock. Task memory passes through a failure
 * schedule and keeps a live block count for tests.
 */
#include "orvane/platform/win/com.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/platform/win/failure_schedule.h"

namespace {

struct GuidLess {
    // Orders GUIDs by their raw bytes, which is enough for exact-match map lookups.
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ComRuntime {
    std::mutex mutex;
    std::map<GUID, orvane::platform::ClassFactoryFunction, GuidLess> classes;
    std::map<GUID, HRESULT, GuidLess> create_failures;
    HRESULT init_failure = S_OK;
    int init_failure_count = 0;
    // Rises when a thread's first initialisation is multithreaded, and falls when that thread's
    // count reaches zero, through CoUninitialize or at thread exit.
    int mta_threads = 0;  // threads currently in the multithreaded apartment
};

// Built on first use, so the classes' registrations may run in any static-initialisation order;
// it lives for the process because threads may outlive statics.
ComRuntime& Runtime() {
    static ComRuntime* runtime = new ComRuntime;
    return *runtime;
}

struct ThreadApartment {
    int count = 0;
    bool multithreaded = false;
    ~ThreadApartment() {
        // A thread that ends without balancing its initialisation leaves the apartment.
        if (count > 0 && multithreaded) {
            std::lock_guard<std::mutex> lock(Runtime().mutex);
            --Runtime().mta_threads;
        }
    }
};

// Being thread_local, its destructor runs when the thread ends.
thread_local ThreadApartment t_apartment;
// Counts only blocks from CoTaskMemAlloc; BSTRs use plain malloc and are not counted.
std::atomic<long> g_task_blocks{0};

orvane::platform::FailureSchedule& Failures() {
    static auto* failures = new orvane::platform::FailureSchedule;  // threads may outlive statics
    return *failures;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr) return E_INVALIDARG;
    ComRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    // A scheduled failure is used up before any apartment logic runs, so the thread's state stays
    // untouched.
    if (rt.init_failure_count > 0) {
        --rt.init_failure_count;
        return rt.init_failure;
    }
    // Without the apartment-threaded bit the thread is multithreaded; the other flags are ignored.
    bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    // A nested call of the same kind answers S_FALSE and still needs its own CoUninitialize. A
    // call of the other kind answers RPC_E_CHANGED_MODE and is not counted.
    if (t_apartment.count > 0) {
        if (t_apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
        ++t_apartment.count;
        return S_FALSE;
    }
    t_apartment.count = 1;
    t_apartment.multithreaded = multithreaded;
    if (multithreaded) ++rt.mta_threads;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    if (t_apartment.count == 0) return;
    if (--t_apartment.count == 0 && t_apartment.multithreaded) {
        std::lock_guard<std::mutex> lock(Runtime().mutex);
        --Runtime().mta_threads;
    }
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    orvane::platform::ClassFactoryFunction factory;
    {
        ComRuntime& rt = Runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        // A thread outside any apartment may still use the process's multithreaded apartment.
        if (t_apartment.count == 0 && rt.mta_threads == 0) return CO_E_NOTINITIALIZED;
        auto failure = rt.create_failures.find(rclsid);
        if (failure != rt.create_failures.end()) return failure->second;
        auto it = rt.classes.find(rclsid);
        // A registered class is still reported as unregistered when the context lacks
        // CLSCTX_INPROC_SERVER.
        if (it == rt.classes.end() || (dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        // The factory is copied so it can run unlocked; it may then itself create or register
        // classes without deadlocking.
        factory = it->second;
    }
    // This check comes after the lookup, so an unknown class answers REGDB_E_CLASSNOTREG even when
    // an outer object is given.
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return factory(riid, ppv);
}

LPVOID CoTaskMemAlloc(std::size_t cb) {
    if (Failures().Fail()) return nullptr;
    // A zero-byte request still gets a distinct block that CoTaskMemFree can release.
    void* p = std::malloc(cb == 0 ? 1 : cb);
    if (p) ++g_task_blocks;
    return p;
}

LPVOID CoTaskMemRealloc(LPVOID pv, std::size_t cb) {
    if (pv == nullptr) return CoTaskMemAlloc(cb);
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    if (Failures().Fail()) return nullptr;  // the old block stays the caller's
    // The block count stays the same, because one block replaces another.
    return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) {
    if (pv == nullptr) return;
    --g_task_blocks;
    std::free(pv);
}

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    std::size_t len = std::wcslen(psz);
    // Layout: a size_t character count, then the characters and a terminator. The returned pointer
    // starts after the count. For L"ab", block[0] is 2 and three wide characters follow.
    auto* block = static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) + (len + 1) * sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    block[0] = len;
    auto* text = reinterpret_cast<OLECHAR*>(block + 1);
    std::wmemcpy(text, psz, len + 1);
    return text;
}

void SysFreeString(BSTR bstr) {
    if (bstr == nullptr) return;
    // Steps back over the count prefix to reach the pointer malloc returned.
    std::free(reinterpret_cast<std::size_t*>(bstr) - 1);
}

UINT SysStringLen(BSTR bstr) {
    return bstr == nullptr ? 0 : static_cast<UINT>(reinterpret_cast<std::size_t*>(bstr)[-1]);
}

void VariantInit(VARIANT* pvarg) {
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof(VARIANT));
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    // Only a BSTR is owned; every other type is just zeroed.
    if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
    std::memset(pvarg, 0, sizeof(VARIANT));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

namespace orvane::platform {

void RegisterComClass(REFCLSID clsid, ClassFactoryFunction factory) {
    std::lock_guard<std::mutex> lock(Runtime().mutex);
    if (factory)
        Runtime().classes[clsid] = std::move(factory);
    else
        Runtime().classes.erase(clsid);
}

void FailNextCoInitialize(HRESULT hr, int count) {
    std::lock_guard<std::mutex> lock(Runtime().mutex);
    Runtime().init_failure = hr;
    Runtime().init_failure_count = count;
}

void SetCreateInstanceFailure(REFCLSID clsid, HRESULT hr) {
    std::lock_guard<std::mutex> lock(Runtime().mutex);
    if (hr == S_OK)
        Runtime().create_failures.erase(clsid);
    else
        Runtime().create_failures[clsid] = hr;
}

ApartmentState CurrentApartment() { return {t_apartment.count, t_apartment.multithreaded}; }

long OutstandingTaskMemBlocks() { return g_task_blocks.load(); }

void FailTaskMemAllocations(int nth, int count) { Failures().Arm(nth, count); }

void ClearTaskMemFailures() { Failures().Clear(); }

}  // namespace orvane::platform
