// The small KEY=VALUE reader of UsbDevCfg.ini.
#pragma once

#include <map>
#include <string>

class DevCfgFile {
  public:
    // Reads the whole file at once (a missing file leaves the map empty) and then sets the
    // C runtime's character-type locale for the rest of the run.
    explicit DevCfgFile(const std::wstring& path);

    // The value stored under key followed by the decimal index (0 to 49).
    bool GetIndexedValue(const std::wstring& key, std::wstring* out, int index) const;

    // The locale that lets wide text print correctly here.
    static constexpr const char* kCtypeLocale = "C.UTF-8";

  private:
    void Parse();

    std::wstring mPath;
    std::map<std::wstring, std::wstring> mValues;
};

// The directory of the running executable with its trailing separator, or empty.
std::wstring GetExeDirectory();
