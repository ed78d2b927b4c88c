/*
 * Loads the KEY=VALUE lines of a text file into a map of wide strings once, at construction, and
 * answers lookups of keys that end in a number; a helper for the executable's directory sits
 * beside it.
 */
#include "src/update/dev_cfg_file.h"

#include <clocale>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/fs.h"
#include "platform/text.h"

namespace {
constexpr int kLineBuffer = 1024;
constexpr int kLineMax = 1022;
}  // namespace

DevCfgFile::DevCfgFile(const std::wstring& path) : mPath(path) {
    Parse();
    // Stands in for the system's own code page: narrow/wide conversions of the runtime
    // (the printing of wide strings) work on UTF-8 from here on.
    std::setlocale(LC_CTYPE, kCtypeLocale);
}

void DevCfgFile::Parse() {
    // If the line buffer cannot be allocated, or the file cannot be opened, the map stays empty.
    std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBuffer]);
    if (!line) return;
    FILE* f = platform::OpenFile(mPath, "r");
    if (!f) return;
    bool atEnd = false;
    while (!atEnd) {
        int n = 0;
        for (;;) {
            int c = std::fgetc(f);
            if (c == EOF) {
                atEnd = true;
                break;
            }
            // CR, LF and a 0xFF byte each end a line. A line that reaches 1022 bytes is cut there,
            // and its rest is read as the next line.
            if (c == '\n' || c == '\r' || c == 0xFF) break;
            line[n++] = static_cast<char>(c);
            if (n == kLineMax) break;
        }
        line[n] = '\0';
        if (n == 0) continue;
        std::string text(line.get(), static_cast<size_t>(n));
        size_t eq = text.find('=');
        // The key is everything before the first '=' and the value is everything after it, with no
        // trimming. A later line with the same key replaces the value.
        if (eq == std::string::npos) continue;
        mValues[platform::NarrowToWide(text.substr(0, eq))] = platform::NarrowToWide(text.substr(eq + 1));
    }
    std::fclose(f);
}

bool DevCfgFile::GetIndexedValue(const std::wstring& key, std::wstring* out, int index) const {
    out->clear();
    if (index < 0 || index > 49) return false;
    // For key "Dev" and index 3, the lookup is "Dev3".
    auto it = mValues.find(key + std::to_wstring(index));
    if (it == mValues.end()) return false;
    *out = it->second;
    return true;
}

std::wstring GetExeDirectory() {
    std::wstring path = platform::GetModuleFileName();
    // Either separator counts: for "C:\app\run.exe" the result is "C:\app\".
    size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::wstring();
    return path.substr(0, slash + 1);
}
