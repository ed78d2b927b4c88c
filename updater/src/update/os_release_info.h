// The version record of a device or a package: the fields of an os-release text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class OsReleaseInfo {
  public:
    OsReleaseInfo() = default;
    OsReleaseInfo(const OsReleaseInfo&) = default;
    OsReleaseInfo& operator=(const OsReleaseInfo&) = default;

    // Empties every text but SDK_TYPE, which survives a re-read that lacks it.
    void Clear();
    // The field whose key ("NAME=", ...) the line begins with, or null. keyLen gets the
    // key's length ("=" included) on a match and 0 otherwise.
    std::wstring* FindField(const char* line, int* keyLen = nullptr);
    const std::wstring* FindField(const char* line, int* keyLen = nullptr) const;

    // Fills the record from a NUL-terminated text; a last line without CR/LF is ignored.
    void ParseText(const char* text);
    // Fills the record from a file; its last line counts even without a line break.
    // False (record cleared) when the file cannot be opened.
    bool ParseFile(const std::wstring& path);

    // The first eight texts (VERSION to BUILD_BRANCH) are all set.
    bool IsValid() const;
    // Called on the package record with the device record.
    bool IsCompatible(OsReleaseInfo device) const;
    bool IsSameProduct(OsReleaseInfo device) const;
    bool IsNewerThan(OsReleaseInfo device) const;
    // Every field alike.
    bool operator==(const OsReleaseInfo&) const = default;

    // NAME "_" SDK_TYPE "_" BUILD_DATE "_" BUILD_TIME "_" VERSION.
    std::wstring JoinFullVersion() const;

    // Longest line taken at once; the rest of a longer line is a line of its own.
    static constexpr int kMaxLineLength = 1022;

    int32_t K = 0;
    int32_t R = 0;
    int32_t B = 0;
    std::wstring VERSION;
    std::wstring NAME;
    std::wstring BUILD_HOST;
    std::wstring BUILD_USER;
    std::wstring BUILD_DATE;
    std::wstring BUILD_TIME;
    std::wstring BUILD_GIT;
    std::wstring BUILD_BRANCH;
    std::wstring K_VERSION;
    std::wstring R_VERSION;
    std::wstring B_VERSION;
    std::wstring SDK_TYPE;
    std::wstring OTA_KEY;
    std::wstring FULL_VER;

  private:
    void ParseLine(std::string_view line);
    void Finish();
};

// Ordinal comparison over UTF-16 code units (negative, 0, positive).
int CompareOrdinal(const std::wstring& a, const std::wstring& b);
// Leading decimal integer with optional sign, as _wtoi reads it; 0 when there is none.
int32_t WideToInt(const std::wstring& text);
