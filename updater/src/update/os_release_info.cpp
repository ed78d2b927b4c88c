/*
 * Fills an OsReleaseInfo from os-release text, using a table that ties each line prefix to a
 * member, and compares a package record with a device record. ParseText and ParseFile both call
 * Clear, split the input into lines, and hand each line to ParseLine, which uses FindField. Both
 * then call Finish, which derives K, R, B and FULL_VER. All text comparisons use ordinal order
 * over UTF-16 units. WideToInt turns the version texts into saturated integers.
 */
#include "src/update/os_release_info.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "platform/fs.h"
#include "platform/text.h"

namespace {

struct KeyedField {
    const char* key;
    std::wstring OsReleaseInfo::*field;
};

// Table order decides; every key ends in "=", so a line matches at most one.
constexpr KeyedField kFields[] = {
    {"VERSION=", &OsReleaseInfo::VERSION},       {"NAME=", &OsReleaseInfo::NAME},
    {"BUILD_HOST=", &OsReleaseInfo::BUILD_HOST}, {"BUILD_USER=", &OsReleaseInfo::BUILD_USER},
    {"BUILD_DATE=", &OsReleaseInfo::BUILD_DATE}, {"BUILD_TIME=", &OsReleaseInfo::BUILD_TIME},
    {"BUILD_GIT=", &OsReleaseInfo::BUILD_GIT},   {"BUILD_BRANCH=", &OsReleaseInfo::BUILD_BRANCH},
    {"K_VERSION=", &OsReleaseInfo::K_VERSION},   {"R_VERSION=", &OsReleaseInfo::R_VERSION},
    {"B_VERSION=", &OsReleaseInfo::B_VERSION},   {"SDK_TYPE=", &OsReleaseInfo::SDK_TYPE},
    {"OTA_KEY=", &OsReleaseInfo::OTA_KEY},       {"FULL_VER=", &OsReleaseInfo::FULL_VER},
};

// Code points above 0xFFFF become surrogate pairs, so text compares the same whatever the width of
// wchar_t: U+1F600 gives 0xD83D 0xDE00.
std::u16string ToUtf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<uint32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace

int CompareOrdinal(const std::wstring& a, const std::wstring& b) { return ToUtf16(a).compare(ToUtf16(b)); }

int32_t WideToInt(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Stopping once the value passes INT_MAX + 1 keeps long long from overflowing.
        // "-2147483648" still comes out as INT_MIN, and "99999999999" gives INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) break;  // saturates below
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}

void OsReleaseInfo::Clear() {
    // SDK_TYPE is saved because the loop clears it along with the rest. K, R and B then come out
    // as 0 from the emptied texts.
    const std::wstring sdk = SDK_TYPE;
    for (const auto& f : kFields) (this->*f.field).clear();
    SDK_TYPE = sdk;
    K = WideToInt(K_VERSION);
    R = WideToInt(R_VERSION);
    B = WideToInt(B_VERSION);
}

std::wstring* OsReleaseInfo::FindField(const char* line, int* keyLen) {
    if (keyLen != nullptr) *keyLen = 0;
    // The empty line that CR LF leaves between its two breaks ends here and matches no key.
    if (line == nullptr || line[0] == '\0') return nullptr;
    for (const auto& f : kFields) {
        const size_t n = std::strlen(f.key);
        if (std::strncmp(line, f.key, n) == 0) {
            if (keyLen != nullptr) *keyLen = static_cast<int>(n);
            return &(this->*f.field);
        }
    }
    return nullptr;
}

const std::wstring* OsReleaseInfo::FindField(const char* line, int* keyLen) const {
    // Shares the search of the non-const overload; the field pointer goes back out as const.
    return const_cast<OsReleaseInfo*>(this)->FindField(line, keyLen);
}

void OsReleaseInfo::ParseLine(std::string_view line) {
    // A value is a C string: a NUL byte read from a file ends it, as it ends a text.
    const std::string text(line.substr(0, line.find('\0')));
    int keyLen = 0;
    // A line that begins with no known key is dropped. For a key read twice, the last value wins.
    if (std::wstring* field = FindField(text.c_str(), &keyLen)) {
        *field = platform::NarrowToWide(std::string_view(text).substr(static_cast<size_t>(keyLen)));
    }
}

void OsReleaseInfo::Finish() {
    K = WideToInt(K_VERSION);
    R = WideToInt(R_VERSION);
    B = WideToInt(B_VERSION);
    // FULL_VER is rebuilt from the other fields every time, so a FULL_VER= line in the text does
    // not survive.
    FULL_VER = JoinFullVersion();
}

void OsReleaseInfo::ParseText(const char* text) {
    Clear();
    if (text == nullptr) return;
    std::string line;
    // CR and LF each end a line. A 1500-byte line is taken as 1022 bytes and then 478 bytes, the
    // second part as a line of its own.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            ParseLine(line);
            line.clear();
            continue;
        }
        line.push_back(*p);
        if (line.size() == static_cast<size_t>(kMaxLineLength)) {
            ParseLine(line);
            line.clear();
        }
    }
    // A last line without its line break is not taken: the text may have been cut short.
    Finish();
}

bool OsReleaseInfo::ParseFile(const std::wstring& path) {
    Clear();
    FILE* file = platform::OpenFile(path, "r");
    if (file == nullptr) return false;
    std::string line;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\r' || c == '\n') {
            ParseLine(line);
            line.clear();
            continue;
        }
        line.push_back(static_cast<char>(c));
        if (line.size() == static_cast<size_t>(kMaxLineLength)) {
            ParseLine(line);
            line.clear();
        }
    }
    // The last line is parsed even without a line break; if it is empty, it matches nothing.
    ParseLine(line);
    std::fclose(file);
    Finish();
    // True once the file has opened, even if it held no known keys. IsValid tells whether the
    // record is usable.
    return true;
}

bool OsReleaseInfo::IsValid() const {
    return !VERSION.empty() && !NAME.empty() && !BUILD_HOST.empty() && !BUILD_USER.empty() &&
           !BUILD_DATE.empty() && !BUILD_TIME.empty() && !BUILD_GIT.empty() && !BUILD_BRANCH.empty();
}

namespace {
bool SdkRule(const OsReleaseInfo& package, const OsReleaseInfo& device) {
    // A device that states no SDK_TYPE accepts any package. Otherwise the two SDK_TYPE texts must
    // be equal.
    return device.SDK_TYPE.empty() || CompareOrdinal(device.SDK_TYPE, package.SDK_TYPE) == 0;
}
}  // namespace

bool OsReleaseInfo::IsCompatible(OsReleaseInfo device) const {
    return IsValid() && device.IsValid() && SdkRule(*this, device);
}

bool OsReleaseInfo::IsSameProduct(OsReleaseInfo device) const {
    // Unlike IsCompatible, only the package NAME must be set; neither record needs to be valid.
    return !NAME.empty() && CompareOrdinal(NAME, device.NAME) == 0 && SdkRule(*this, device);
}

bool OsReleaseInfo::IsNewerThan(OsReleaseInfo device) const {
    if (!IsValid() || !device.IsValid()) return false;
    if (CompareOrdinal(NAME, device.NAME) != 0) return false;
    if (!SdkRule(*this, device)) return false;
    // Versions, dates and times compare as text, not as numbers, so "9" counts as later than "10".
    if (CompareOrdinal(VERSION, device.VERSION) < 0) return false;
    const int date = CompareOrdinal(BUILD_DATE, device.BUILD_DATE);
    // A later build date wins. On the same date only a strictly later time does, so an identical
    // build is not newer.
    if (date > 0) return true;
    return date == 0 && CompareOrdinal(BUILD_TIME, device.BUILD_TIME) > 0;
}

std::wstring OsReleaseInfo::JoinFullVersion() const {
    return NAME + L"_" + SDK_TYPE + L"_" + BUILD_DATE + L"_" + BUILD_TIME + L"_" + VERSION;
}
