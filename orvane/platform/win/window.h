// Window classes, top-level windows and each thread's message queue with its loop: the part of the
// window manager that a hidden window receiving device broadcasts needs.
//
// A window belongs to the thread that created it; messages posted to it wait in that thread's
// queue until the thread's GetMessageW takes them and DispatchMessageW hands them to the window
// procedure. CreateWindowExW sends WM_CREATE and DestroyWindow sends WM_DESTROY to the procedure
// directly. Destroying a window drops the messages still queued for it; a thread that ends takes
// its queue and its remaining windows with it. Nothing is drawn: visibility is only recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvane/platform/win/win_types.h"

using HINSTANCE = void*;
using HMODULE = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using ATOM = WORD;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    PCWSTR lpszMenuName;
    PCWSTR lpszClassName;
    HICON hIconSm;
};

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// What WM_CREATE's lParam points to.
struct CREATESTRUCTW {
    PVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    PCWSTR lpszName;
    PCWSTR lpszClass;
    DWORD dwExStyle;
};

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_OWNDC = 0x0020;

constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

inline const PCWSTR IDC_ARROW = reinterpret_cast<PCWSTR>(uintptr_t{32512});

constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Only the process's main module (a null name) is known.
HMODULE GetModuleHandleW(PCWSTR lpModuleName);
// Only the system's arrow cursor (no instance, IDC_ARROW).
HCURSOR LoadCursorW(HINSTANCE hInstance, PCWSTR lpCursorName);

// Class names are compared without regard to case and belong to the whole process. 0 on failure:
// ERROR_INVALID_PARAMETER (a size other than sizeof(WNDCLASSEXW), no procedure, no name),
// ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of it exist.
BOOL UnregisterClassW(PCWSTR lpClassName, HINSTANCE hInstance);

// Top-level windows only (a parent is refused with ERROR_INVALID_PARAMETER). A WM_CREATE
// answered with -1 destroys the window again and gives null.
HWND CreateWindowExW(DWORD dwExStyle, PCWSTR lpClassName, PCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     PVOID lpParam);
// Only on the window's own thread (else ERROR_ACCESS_DENIED).
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// Whether the window was visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);

// Only the whole queue of the calling thread (no window, no message range; anything else is -1
// with ERROR_INVALID_PARAMETER). Blocks until a message is posted; 0 for WM_QUIT, which comes
// once the queue holds nothing else.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// There is no keyboard input here, so there is never anything to translate.
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window procedure of the message's window on the calling thread, which must own it.
LRESULT DispatchMessageW(const MSG* lpMsg);
// A null window posts to the calling thread. FALSE with ERROR_INVALID_WINDOW_HANDLE for a window
// that does not (or no longer) exist.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
// WM_CLOSE destroys the window; everything else is answered with 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

namespace orvane::platform {

// Posts a message whose lParam points to `data`, which the queue keeps alive until the
// receiving thread asks for its next message (or ends, or the window goes), as the system keeps
// the record of a broadcast for the duration of its handling.
BOOL PostMessageWithData(HWND hwnd, UINT message, WPARAM wparam, std::shared_ptr<const void> data);

// ---- for tests ----

struct WindowClassRecord {
    std::wstring name;
    UINT style;
    WNDPROC procedure;
    int class_extra;
    int window_extra;
    HINSTANCE instance;
    HICON icon;
    HCURSOR cursor;
    HBRUSH background;
    bool has_menu_name;
    HICON small_icon;
};

struct WindowRecord {
    HWND hwnd;
    std::wstring class_name;
    std::wstring title;
    DWORD style;
    DWORD ex_style;
    int x, y, width, height;
    HWND parent;
    HMENU menu;
    HINSTANCE instance;
    bool visible;
};

std::vector<WindowClassRecord> WindowClasses();
// True while the window's thread waits in GetMessageW with nothing queued: it has handled
// everything posted so far.
bool IsWaitingForMessages(HWND hwnd);
// The messages posted to the window that its thread has not taken yet, in queue order.
std::vector<UINT> QueuedMessages(HWND hwnd);
std::vector<WindowRecord> Windows();

enum class WindowOp { kRegisterClass, kCreateWindow };
// Makes every RegisterClassExW (ERROR_NOT_ENOUGH_MEMORY) or CreateWindowExW (the same, and no
// WM_CREATE) fail until cleared.
void SetWindowFault(WindowOp op, bool fail);

}  // namespace orvane::platform
