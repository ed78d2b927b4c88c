/*
 * Emulates window classes, top-level windows and per-thread message queues on POSIX threads. One
 * process-wide Registry holds classes by case-folded name and windows by handle under a single
 * mutex. Each thread gets a MessageQueue on first use, kept in a pthread key whose destructor
 * removes that thread's windows when the thread ends. Post appends to the owning queue and wakes
 * it, GetMessageW blocks until something is queued or a quit is pending, and DispatchMessageW
 * calls the window procedure. When both locks are held, the registry mutex is always taken before
 * a queue mutex, and window procedures are always called with neither held.
 */
#include "orvane/platform/win/window.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/kernel.h"

namespace orvane::platform {
namespace {

// A queued message and the data its lParam may point to; messages from PostMessageW carry no data.
struct Posted {
    MSG msg;
    std::shared_ptr<const void> data;
};

// Shared through shared_ptr by its thread's key slot, every Window of that thread and callers
// mid-post; each field is guarded by its own mutex. The quit flag is kept apart from posted so
// that WM_QUIT is produced only once posted is empty.
struct MessageQueue {
    std::mutex mutex;
    std::condition_variable posted_signal;
    std::deque<Posted> posted;
    bool quit = false;
    int exit_code = 0;
    bool gone = false;                   // its thread has ended
    bool waiting = false;                // its thread is blocked in GetMessageW
    std::shared_ptr<const void> handed;  // the data of the message the thread took last
};

// While windows is nonzero, UnregisterClassW refuses the class.
struct WindowClass {
    WindowClassRecord record;
    int windows = 0;
};

struct Window {
    WindowRecord record;
    WNDPROC procedure;
    std::shared_ptr<MessageQueue> queue;  // its thread's
    // Set while WM_DESTROY runs: the record stays, so IsWindow and posting still work, but a
    // second DestroyWindow fails.
    bool destroying = false;
};

// Lowercases each character with towlower, so "MyClass" and "MYCLASS" share the key "myclass".
std::wstring Fold(const std::wstring& text) {
    std::wstring out = text;
    for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// Declared ahead because the Registry constructor installs it as the key's destructor.
void ForgetThreadQueue(void* slot);

struct Registry {
    std::mutex mutex;
    std::map<std::wstring, WindowClass> classes;  // by folded name
    std::map<HWND, Window> windows;
    // Handles start at 0x10010 and step by 4 (0x10010, 0x10014, ...), so they are never zero.
    uintptr_t next_window = 0x10010;
    // Atoms run from 0xC000 to 0xFFFF and then wrap, so after 16384 registrations an atom value
    // repeats.
    ATOM next_atom = 0xC000;
    // Set only through SetWindowFault.
    bool fail_register = false;
    bool fail_create = false;
    pthread_key_t queue_key;

    // A key rather than a thread_local object: its clean-up at thread end takes no loader lock,
    // so a thread may end while the library that started it is being unloaded.
    Registry() { pthread_key_create(&queue_key, &ForgetThreadQueue); }
};

// Never destroyed: threads may post and take messages while the process exits.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// The calling thread's queue, made on first use as the system does.
std::shared_ptr<MessageQueue> CurrentQueue() {
    Registry& registry = TheRegistry();
    // The slot is a heap-allocated shared_ptr; POSIX runs the key destructor only for non-null
    // values, so a thread that never used a queue has no clean-up.
    auto* slot = static_cast<std::shared_ptr<MessageQueue>*>(pthread_getspecific(registry.queue_key));
    if (slot == nullptr) {
        slot = new std::shared_ptr<MessageQueue>(std::make_shared<MessageQueue>());
        pthread_setspecific(registry.queue_key, slot);
    }
    return *slot;
}

// Removes the windows of a queue whose thread has ended.
void ForgetThreadQueue(void* slot) {
    // The unique_ptr owns the slot and deletes it on return.
    std::unique_ptr<std::shared_ptr<MessageQueue>> queue(static_cast<std::shared_ptr<MessageQueue>*>(slot));
    Registry& registry = TheRegistry();
    std::deque<Posted> dropped;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        // Erases this thread's windows and lowers their class counts so the classes can be
        // unregistered; no WM_DESTROY is sent.
        for (auto it = registry.windows.begin(); it != registry.windows.end();) {
            if (it->second.queue == *queue) {
                auto cls = registry.classes.find(Fold(it->second.record.class_name));
                if (cls != registry.classes.end()) --cls->second.windows;
                it = registry.windows.erase(it);
            } else {
                ++it;
            }
        }
        std::lock_guard<std::mutex> queue_lock((*queue)->mutex);
        (*queue)->gone = true;
        // Swapped into a local declared outside the block, so the messages' data is released after
        // both locks are dropped.
        dropped.swap((*queue)->posted);
        (*queue)->handed.reset();
    }
}

// A null hwnd posts to the caller's queue, fetched before locking; otherwise the window's queue is
// looked up under the registry lock, which keeps the window from being erased meanwhile.
bool Post(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, std::shared_ptr<const void> data) {
    Registry& registry = TheRegistry();
    std::shared_ptr<MessageQueue> queue;
    if (hwnd == nullptr) {
        queue = CurrentQueue();
    }
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (hwnd != nullptr) {
        auto it = registry.windows.find(hwnd);
        if (it == registry.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        queue = it->second.queue;
    }
    // The time comes from GetTickCount and the point is always zero.
    const MSG msg{hwnd, message, wparam, lparam, GetTickCount(), {0, 0}};
    {
        std::lock_guard<std::mutex> queue_lock(queue->mutex);
        if (queue->gone) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        queue->posted.push_back({msg, std::move(data)});
    }
    // Notified after the queue lock is released, so a woken thread does not block straight away on
    // the mutex.
    queue->posted_signal.notify_all();
    return true;
}

}  // namespace

BOOL PostMessageWithData(HWND hwnd, UINT message, WPARAM wparam, std::shared_ptr<const void> data) {
    // lParam is the raw pointer; it stays valid while the queue or the receiving thread's handed
    // slot holds the shared_ptr.
    const auto lparam = reinterpret_cast<LPARAM>(data.get());
    return Post(hwnd, message, wparam, lparam, std::move(data)) ? TRUE : FALSE;
}

std::vector<WindowClassRecord> WindowClasses() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<WindowClassRecord> out;
    // Records come out in the order of their folded names.
    for (const auto& [key, cls] : registry.classes) out.push_back(cls.record);
    return out;
}

std::vector<WindowRecord> Windows() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<WindowRecord> out;
    for (const auto& [hwnd, window] : registry.windows) out.push_back(window.record);
    return out;
}

bool IsWaitingForMessages(HWND hwnd) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.windows.find(hwnd);
    if (it == registry.windows.end()) return false;
    std::lock_guard<std::mutex> queue_lock(it->second.queue->mutex);
    // Both conditions are needed: between a notify and the wake-up, waiting is still true while a
    // message is queued.
    return it->second.queue->waiting && it->second.queue->posted.empty();
}

std::vector<UINT> QueuedMessages(HWND hwnd) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<UINT> out;
    auto it = registry.windows.find(hwnd);
    if (it == registry.windows.end()) return out;
    std::lock_guard<std::mutex> queue_lock(it->second.queue->mutex);
    for (const Posted& posted : it->second.queue->posted) {
        // A thread's queue also holds its other windows' messages and null-window posts, so only
        // this window's are listed.
        if (posted.msg.hwnd == hwnd) out.push_back(posted.msg.message);
    }
    return out;
}

void SetWindowFault(WindowOp op, bool fail) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    (op == WindowOp::kRegisterClass ? registry.fail_register : registry.fail_create) = fail;
}

}  // namespace orvane::platform

using orvane::platform::CurrentQueue;
using orvane::platform::Fold;
using orvane::platform::Registry;
using orvane::platform::TheRegistry;

HMODULE GetModuleHandleW(PCWSTR lpModuleName) {
    // The address of a function-local static serves as a stable non-null handle.
    static char main_module;
    if (lpModuleName != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return &main_module;
}

HCURSOR LoadCursorW(HINSTANCE hInstance, PCWSTR lpCursorName) {
    static char arrow;
    // IDC_ARROW is compared by pointer value, not as a string.
    if (hInstance != nullptr || lpCursorName != IDC_ARROW) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &arrow;
}

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpfnWndProc == nullptr ||
        lpwcx->lpszClassName == nullptr || lpwcx->lpszClassName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.fail_register) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    const std::wstring name = lpwcx->lpszClassName;
    // Duplicates are found by folded name, so a name differing only in case is refused.
    if (registry.classes.count(Fold(name)) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    orvane::platform::WindowClass cls;
    // Only whether a menu name was given is recorded; the string is not copied.
    cls.record = {name,
                  lpwcx->style,
                  lpwcx->lpfnWndProc,
                  lpwcx->cbClsExtra,
                  lpwcx->cbWndExtra,
                  lpwcx->hInstance,
                  lpwcx->hIcon,
                  lpwcx->hCursor,
                  lpwcx->hbrBackground,
                  lpwcx->lpszMenuName != nullptr,
                  lpwcx->hIconSm};
    // The key is folded while the record keeps the caller's spelling.
    registry.classes.emplace(Fold(name), std::move(cls));
    const ATOM atom = registry.next_atom;
    registry.next_atom = static_cast<ATOM>(atom == 0xFFFF ? 0xC000 : atom + 1);
    return atom;
}

BOOL UnregisterClassW(PCWSTR lpClassName, HINSTANCE) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A null name is treated as not found; the instance argument is ignored.
    auto it = lpClassName == nullptr ? registry.classes.end() : registry.classes.find(Fold(lpClassName));
    if (it == registry.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (it->second.windows != 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    registry.classes.erase(it);
    return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, PCWSTR lpClassName, PCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     PVOID lpParam) {
    // A null class name must be refused here, before Fold reads it.
    if (hWndParent != nullptr || lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Registry& registry = TheRegistry();
    // Taken before the lock: the window is bound to the creating thread's queue.
    std::shared_ptr<orvane::platform::MessageQueue> queue = CurrentQueue();
    HWND hwnd;
    WNDPROC procedure;
    std::wstring class_name;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto cls = registry.classes.find(Fold(lpClassName));
        if (cls == registry.classes.end()) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        if (registry.fail_create) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        hwnd = reinterpret_cast<HWND>(registry.next_window);
        registry.next_window += 4;  // handles are never handed out twice
        procedure = cls->second.record.procedure;
        class_name = cls->second.record.name;
        // Counted before WM_CREATE, so the class cannot be unregistered while the procedure runs.
        ++cls->second.windows;
        orvane::platform::Window window;
        window.record = {hwnd,
                         class_name,
                         lpWindowName != nullptr ? lpWindowName : L"",
                         dwStyle,
                         dwExStyle,
                         X,
                         Y,
                         nWidth,
                         nHeight,
                         nullptr,
                         hMenu,
                         hInstance,
                         (dwStyle & WS_VISIBLE) != 0};
        window.procedure = procedure;
        window.queue = queue;
        // Inserted before WM_CREATE, so the procedure can already post to, query or destroy the
        // window.
        registry.windows.emplace(hwnd, std::move(window));
    }
    // lpszClass points into the local class_name and is valid only for the WM_CREATE call;
    // lpszName is the caller's pointer and may be null.
    CREATESTRUCTW create{lpParam,
                         hInstance,
                         hMenu,
                         nullptr,
                         nHeight,
                         nWidth,
                         Y,
                         X,
                         static_cast<LONG>(dwStyle),
                         lpWindowName,
                         class_name.c_str(),
                         dwExStyle};
    // Called with no lock held; answering -1 destroys the window, which also delivers WM_DESTROY.
    if (procedure(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
    Registry& registry = TheRegistry();
    std::shared_ptr<orvane::platform::MessageQueue> queue = CurrentQueue();
    WNDPROC procedure;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.windows.find(hWnd);
        if (it == registry.windows.end() || it->second.destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only the thread whose queue owns the window may destroy it.
        if (it->second.queue != queue) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        it->second.destroying = true;
        procedure = it->second.procedure;
    }
    // Called without locks, so the procedure may post, query or call other window functions.
    procedure(hWnd, WM_DESTROY, 0, 0);
    std::deque<orvane::platform::Posted> dropped;  // released outside the locks
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.windows.find(hWnd);
        auto cls = registry.classes.find(Fold(it->second.record.class_name));
        if (cls != registry.classes.end()) --cls->second.windows;
        registry.windows.erase(it);
        std::lock_guard<std::mutex> queue_lock(queue->mutex);
        // stable_partition keeps the remaining messages in order: with [A(w1), B(w2), C(w1)] and
        // w1 destroyed, posted becomes [B] and dropped gets [A, C], released after the locks at
        // return.
        auto keep =
            std::stable_partition(queue->posted.begin(), queue->posted.end(),
                                  [&](const orvane::platform::Posted& p) { return p.msg.hwnd != hWnd; });
        std::move(keep, queue->posted.end(), std::back_inserter(dropped));
        queue->posted.erase(keep, queue->posted.end());
    }
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.windows.count(hWnd) != 0 ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.windows.find(hWnd);
    if (it == registry.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const bool was_visible = it->second.record.visible;
    // Any command other than SW_HIDE makes the window visible.
    it->second.record.visible = nCmdShow != SW_HIDE;
    return was_visible ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    // Only the whole-queue form is accepted; anything else returns -1, not FALSE.
    if (lpMsg == nullptr || hWnd != nullptr || wMsgFilterMin != 0 || wMsgFilterMax != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<orvane::platform::MessageQueue> queue = CurrentQueue();
    // Declared before the lock so the data of the message handed out last is released after the
    // lock is dropped.
    std::shared_ptr<const void> previous;  // released outside the lock
    std::unique_lock<std::mutex> lock(queue->mutex);
    previous = std::move(queue->handed);
    queue->waiting = true;
    // The predicate covers spurious wake-ups; posted is checked first, so a pending quit waits
    // until the queue is empty.
    queue->posted_signal.wait(lock, [&] { return !queue->posted.empty() || queue->quit; });
    queue->waiting = false;
    if (!queue->posted.empty()) {
        *lpMsg = queue->posted.front().msg;
        queue->handed = std::move(queue->posted.front().data);
        queue->posted.pop_front();
        return TRUE;
    }
    // Cleared so one PostQuitMessage yields one WM_QUIT; the exit code travels in wParam.
    queue->quit = false;
    *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->exit_code), 0, GetTickCount(), {0, 0}};
    return FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
    // Messages posted to the thread itself (null window) are not dispatched and give 0.
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
    Registry& registry = TheRegistry();
    std::shared_ptr<orvane::platform::MessageQueue> queue = CurrentQueue();
    WNDPROC procedure;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.windows.find(lpMsg->hwnd);
        // A window owned by another thread is refused just like a missing one.
        if (it == registry.windows.end() || it->second.queue != queue) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        procedure = it->second.procedure;
    }
    // The procedure runs without the lock, so it may re-enter any of these functions.
    return procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return orvane::platform::Post(hWnd, Msg, wParam, lParam, nullptr) ? TRUE : FALSE;
}

// Sets a flag rather than queuing a message: several calls before the next GetMessageW give one
// WM_QUIT with the last exit code.
void PostQuitMessage(int nExitCode) {
    std::shared_ptr<orvane::platform::MessageQueue> queue = CurrentQueue();
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->quit = true;
        queue->exit_code = nExitCode;
    }
    queue->posted_signal.notify_all();
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    // Every other message, and the result of DestroyWindow itself, is ignored.
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}
