/*
 * Simulates in-process the parts of COM and Win32 that the library calls: a process-wide class
 * table maps class ids to factory functions, alongside injected failures for CoInitializeEx and
 * CoCreateInstance, all guarded by one mutex. Each thread's apartment membership lives in
 * thread-local state, while a shared count of threads in the multithreaded apartment lets
 * CoCreateInstance serve threads that never initialised. Task memory and BSTRs are built on
 * malloc, and task blocks are counted so tests can read OutstandingTaskMemBlocks to see what is
 * left allocated. The functions in orvane::platform at the end change the class table and the
 * injected failures.
 */
#include "orvane/platform/com.h"

#include "orvane/platform/ds_classes.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Orders GUIDs by their raw bytes so they can key std::map; the order only needs to be total and
// consistent.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The state shared by every thread; each field is read or written only with `mutex` held.
struct ComRuntime {
  std::mutex mutex;
  std::map<GUID, orvane::platform::ClassFactoryFunction, GuidLess> classes;
  // Class id to HRESULT: an entry makes CoCreateInstance answer with that value before the class
  // is even looked up.
  std::map<GUID, HRESULT, GuidLess> create_failures;
  // CoInitializeEx returns init_failure for the next init_failure_count calls, counting down by
  // one per call.
  HRESULT init_failure = S_OK;
  int init_failure_count = 0;
  int mta_threads = 0;  // threads currently in the multithreaded apartment
};

// Seeds the table with the four DirectShow classes of ds_classes.h; RegisterComClass adds,
// replaces or removes entries later.
ComRuntime* MakeRuntime() {
  auto* rt = new ComRuntime;
  rt->classes[CLSID_SystemDeviceEnum] = orvane::platform::CreateSystemDeviceEnum;
  rt->classes[CLSID_FilterGraph] = orvane::platform::CreateFilterGraph;
  rt->classes[CLSID_MemoryAllocator] = orvane::platform::CreateMemoryAllocator;
  rt->classes[CLSID_DVVideoCodec] = orvane::platform::CreateDvDecoder;
  return rt;
}

ComRuntime& Runtime() {
  static ComRuntime* runtime = MakeRuntime();  // lives for the process; threads may outlive statics
  return *runtime;
}

// count is the number of unbalanced successful initialisations on this thread, and multithreaded
// is the mode the first of them chose.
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

thread_local ThreadApartment t_apartment;
thread_local DWORD t_last_error = 0;
// Task blocks allocated and not yet freed.
std::atomic<long> g_task_blocks{0};

}  // namespace

// An injected failure is consumed before any other check, including the mode check. Example: two
// CoInitializeEx(nullptr, COINIT_MULTITHREADED) calls then two CoUninitialize calls move count
// through 1, 2, 1, 0, and mta_threads rises once and falls once.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  ComRuntime& rt = Runtime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  if (rt.init_failure_count > 0) {
    --rt.init_failure_count;
    return rt.init_failure;
  }
  // Any flag word without the apartment-threaded bit selects the multithreaded apartment.
  bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
  if (t_apartment.count > 0) {
    // A mode mismatch leaves the count unchanged, so the caller must not balance this call with
    // CoUninitialize.
    if (t_apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.count = 1;
  t_apartment.multithreaded = multithreaded;
  // Only a thread's first initialisation counts towards mta_threads.
  if (multithreaded) ++rt.mta_threads;
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// Extra calls beyond the balance do nothing; the thread leaves the multithreaded apartment only
// when its count reaches zero.
void CoUninitialize() {
  if (t_apartment.count == 0) return;
  if (--t_apartment.count == 0 && t_apartment.multithreaded) {
    std::lock_guard<std::mutex> lock(Runtime().mutex);
    --Runtime().mta_threads;
  }
}

// Checks run in this order: apartment, injected failure, registration and context, aggregation.
// The factory is then called after the lock is released, so it is not run while holding the
// runtime mutex.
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
    // A registered class asked for without CLSCTX_INPROC_SERVER is reported as not registered.
    if (it == rt.classes.end() || (dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  return factory(riid, ppv);
}

LPVOID CoTaskMemAlloc(std::size_t cb) {
  // A zero-byte request still gets a one-byte block, so success returns a non-null pointer that is
  // counted and later freed like any other.
  void* p = std::malloc(cb == 0 ? 1 : cb);
  if (p) ++g_task_blocks;
  return p;
}

// Null acts as an allocation and zero size as a free, keeping the block count in step; a resize
// otherwise leaves the count unchanged.
LPVOID CoTaskMemRealloc(LPVOID pv, std::size_t cb) {
  if (pv == nullptr) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    CoTaskMemFree(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) {
  // Freeing null changes no count.
  if (pv == nullptr) return;
  --g_task_blocks;
  std::free(pv);
}

// The block holds a size_t length in characters, then the text and its NUL; the returned pointer
// starts past the prefix, and SysFreeString and SysStringLen step back to it. Example: L"ab"
// stores 2, then a, b and NUL.
BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  std::size_t len = std::wcslen(psz);
  auto* block = static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) + (len + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  block[0] = len;
  auto* text = reinterpret_cast<OLECHAR*>(block + 1);
  std::wmemcpy(text, psz, len + 1);
  return text;
}

void SysFreeString(BSTR bstr) {
  if (bstr == nullptr) return;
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

// Only a BSTR payload is freed; every other type is just zeroed back to VT_EMPTY.
HRESULT VariantClear(VARIANT* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
  std::memset(pvarg, 0, sizeof(VARIANT));
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

// Kept per thread, so one thread's error never shows on another.
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

namespace {

// Values past U+10FFFF and surrogates become U+FFFD, then one to four bytes are written by range.
// Example: U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes UTF-8; false when a sequence is invalid and `strict` is set (else it becomes U+FFFD).
bool DecodeUtf8(const unsigned char* s, std::size_t n, std::wstring& out, bool strict) {
  // Appends to `out` as it goes, so a strict failure can leave part of the text already decoded.
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    char32_t c = 0;
    std::size_t extra = 0;
    char32_t min = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      // Each branch keeps the lead byte's payload bits and the smallest value its length may
      // encode, which lets overlong forms be rejected below.
      c = b & 0x1F, extra = 1, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, extra = 2, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, extra = 3, min = 0x10000;
    } else {
      if (strict) return false;
      out += L'\xFFFD';
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      // A truncated sequence or a byte that is not a continuation byte fails the sequence.
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. Example: C0 80 decodes to 0,
    // below 0x80, so it fails.
    if (ok && extra > 0 && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      if (strict) return false;
      out += L'\xFFFD';
      // Only the lead byte is consumed, so the bytes after it are tried again as starts of their
      // own sequences.
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += extra + 1;
  }
  return true;
}

}  // namespace

// CP_ACP is handled as UTF-8; flags and the default character are ignored and *lpUsedDefaultChar
// is always set to FALSE.
int WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWSTR lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* /*lpDefaultChar*/,
                        BOOL* lpUsedDefaultChar) {
  if ((CodePage != CP_UTF8 && CodePage != CP_ACP) || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
  // A negative count means NUL-terminated, and the NUL itself is converted and counted in the
  // result.
  std::size_t n = cchWideChar < 0 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) AppendUtf8(out, static_cast<char32_t>(lpWideCharStr[i]));
  // A zero buffer size only measures: the byte count is returned and nothing is written.
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  // A buffer that is too small receives nothing at all, not a truncated prefix.
  if (out.size() > static_cast<std::size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if ((CodePage != CP_UTF8 && CodePage != CP_ACP) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  std::wstring out;
  // With this flag any invalid sequence fails the whole conversion; without it each bad lead byte
  // becomes U+FFFD.
  constexpr DWORD kErrInvalidChars = 0x8;  // MB_ERR_INVALID_CHARS
  if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n, out,
                  (dwFlags & kErrInvalidChars) != 0)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cchWideChar == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(lpWideCharStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace orvane::platform {

void RegisterComClass(REFCLSID clsid, ClassFactoryFunction factory) {
  std::lock_guard<std::mutex> lock(Runtime().mutex);
  // An empty factory removes the class, so later creation answers REGDB_E_CLASSNOTREG.
  if (factory) Runtime().classes[clsid] = std::move(factory);
  else Runtime().classes.erase(clsid);
}

// The next `count` calls fail with hr; a count of 0 cancels pending failures.
void FailNextCoInitialize(HRESULT hr, int count) {
  std::lock_guard<std::mutex> lock(Runtime().mutex);
  Runtime().init_failure = hr;
  Runtime().init_failure_count = count;
}

void SetCreateInstanceFailure(REFCLSID clsid, HRESULT hr) {
  std::lock_guard<std::mutex> lock(Runtime().mutex);
  // S_OK clears the injected failure instead of storing it.
  if (hr == S_OK) Runtime().create_failures.erase(clsid);
  else Runtime().create_failures[clsid] = hr;
}

// Reports only the calling thread's apartment.
ApartmentState CurrentApartment() { return {t_apartment.count, t_apartment.multithreaded}; }

long OutstandingTaskMemBlocks() { return g_task_blocks.load(); }

}  // namespace orvane::platform
