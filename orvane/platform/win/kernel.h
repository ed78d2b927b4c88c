// Kernel services: the thread's last error and text conversion between wide text and code pages.
// Wide text is wchar_t (UTF-32 here); every code page the library names is UTF-8 here.
#pragma once

#include "orvane/platform/win/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Per thread, as on Windows.
DWORD GetLastError();
void SetLastError(DWORD error);

// cchWideChar / cbMultiByte of -1: the source is NUL-terminated and the NUL is converted too.
// A destination size of 0 asks for the size needed. A destination that is too small: 0 and
// ERROR_INSUFFICIENT_BUFFER, with nothing written. Invalid input becomes U+FFFD unless the
// ERR_INVALID_CHARS flag asks for ERROR_NO_UNICODE_TRANSLATION.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar);
