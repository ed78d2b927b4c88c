/*
 * Converts between UTF-8 bytes and UTF-32 wide strings so that any byte string survives the round
 * trip. NarrowToWide decodes each valid sequence and maps each stray byte to a lone surrogate;
 * WideToNarrow encodes code points and turns those surrogates back into the original bytes.
 * WideCompareNoCase orders wide texts with case folded unit by unit.
 */
#include "platform/text.h"

#include <cwctype>

namespace platform {

namespace {

// A byte that is not part of a valid UTF-8 sequence stands as a lone low surrogate
// U+DC80..U+DCFF, which valid UTF-8 never yields; the way back restores the byte.
constexpr char32_t kEscapeBase = 0xDC00;

// U+DC00..U+DC7F stay outside the range because ASCII bytes are never escaped.
bool IsEscapedByte(char32_t cp) { return cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF; }

}  // namespace

std::wstring NarrowToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        size_t extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // The lead byte fixes the sequence length and the smallest code point it may encode; a
        // continuation byte or 0xF8..0xFF leaves extra at 0 and is escaped.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        }
        bool ok = extra > 0;
        for (size_t j = 1; ok && j <= extra; ++j) {
            if (i + j >= n || (static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        }
        // Overlong forms fail the min check: C0 AF decodes to 0x2F, below 0x80, so C0 becomes
        // U+DCC0 and AF, looked at afresh, U+DCAF. Encoded surrogates are refused too, so they
        // never clash with escapes.
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // Only the lead byte is escaped; what follows it is looked at afresh.
            out.push_back(static_cast<wchar_t>(kEscapeBase + c));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

std::string WideToNarrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (IsEscapedByte(cp)) {
            out.push_back(static_cast<char>(cp - kEscapeBase));
        } else if (cp < 0x10000) {
            // Any other lone surrogate has no UTF-8 form.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                out.push_back('?');
                continue;
            }
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back('?');
        }
    }
    return out;
}

int WideCompareNoCase(std::wstring_view a, std::wstring_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Folding follows the current C locale, as towlower does.
        const wint_t ca = std::towlower(static_cast<wint_t>(a[i]));
        const wint_t cb = std::towlower(static_cast<wint_t>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // Equal prefixes order by length, so "COM1" sorts before "com10".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace platform
