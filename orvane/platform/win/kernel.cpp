/*
 * Holds each thread's last-error value and converts between wide text and UTF-8, which stands in
 * for every accepted code page. WideCharToMultiByte encodes each wide unit as one scalar, and
 * MultiByteToWideChar decodes one sequence at a time with DecodeUtf8. Both build the whole result
 * in a string first. So measuring, failing on invalid input and reporting a small buffer all
 * happen before anything is written. Callers size the output by passing a destination size of 0,
 * then call again.
 */
#include "orvane/platform/win/kernel.h"

#include <string>

namespace {

// Starts as ERROR_SUCCESS in each new thread; one thread's value is not seen by the others.
thread_local DWORD t_last_error = ERROR_SUCCESS;

bool IsKnownCodePage(UINT code_page) {
    return code_page == CP_ACP || code_page == CP_THREAD_ACP || code_page == CP_UTF8;
}

constexpr char32_t kReplacement = 0xFFFD;

// Excludes the surrogate range D800–DFFF and anything past 10FFFF, neither of which has a UTF-8
// form.
bool IsScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

void AppendUtf8(std::string& out, char32_t c) {
    // For example U+00E9 takes the two-byte branch: 0xC0 | 0x03 gives 0xC3, then 0x80 | 0x29 gives
    // 0xA9.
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

// Decodes one UTF-8 sequence at text[*pos]; false for a malformed one (one byte is consumed).
bool DecodeUtf8(const unsigned char* text, size_t size, size_t* pos, char32_t* out) {
    unsigned char lead = text[*pos];
    size_t extra;
    char32_t c;
    if (lead < 0x80) {
        *out = lead;
        ++*pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
    } else {
        ++*pos;
        return false;
    }
    // The last continuation byte sits at *pos + extra, which must lie inside size; a sequence cut
    // off by the end is malformed.
    if (*pos + extra >= size) {
        ++*pos;
        return false;
    }
    for (size_t i = 1; i <= extra; ++i) {
        unsigned char b = text[*pos + i];
        if ((b & 0xC0) != 0x80) {
            ++*pos;
            return false;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms by the smallest scalar each length may carry. C0 80 decodes to 0,
    // which is below 0x80, so it yields one replacement for C0 and then another for the lone 80.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || !IsScalar(c)) {
        ++*pos;
        return false;
    }
    *pos += extra + 1;
    *out = c;
    return true;
}

}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    if (!IsKnownCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) || lpDefaultChar != nullptr ||
        lpUsedDefaultChar != nullptr) {
        // UTF-8 has no default character, so naming one or asking about it is refused.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the NUL is counted and converted, so "ab" becomes 3 bytes; with an explicit length
    // no NUL is added.
    size_t count = cchWideChar == -1 ? std::char_traits<wchar_t>::length(lpWideCharStr) + 1
                                     : static_cast<size_t>(cchWideChar);
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char32_t c = static_cast<char32_t>(lpWideCharStr[i]);
        // A wide unit is taken as a whole code point, so a surrogate is an error, not half of a
        // pair.
        if (!IsScalar(c)) {
            if (dwFlags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    // When the flag is set, a size query still fails first with ERROR_NO_UNICODE_TRANSLATION on
    // invalid input.
    if (cbMultiByte == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(lpMultiByteStr, out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar) {
    if (!IsKnownCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t size = cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1
                                    : static_cast<size_t>(cbMultiByte);
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    std::wstring out;
    for (size_t pos = 0; pos < size;) {
        char32_t c;
        if (!DecodeUtf8(bytes, size, &pos, &c)) {
            if (dwFlags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = kReplacement;
        }
        // Each decoded scalar fits one wchar_t, so the count of wide units equals the count of
        // characters.
        out += static_cast<wchar_t>(c);
    }
    if (cchWideChar == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(lpWideCharStr, out.size());
    return static_cast<int>(out.size());
}
