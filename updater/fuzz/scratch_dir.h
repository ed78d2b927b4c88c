// A private directory for one fuzz target's files, removed (without following links) at exit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzing {

class ScratchDir {
  public:
    // Made once per process under the temporary directory (TMPDIR, else /tmp).
    static const ScratchDir& Get();

    const std::filesystem::path& path() const { return mPath; }
    // Writes bytes to a file below the directory; aborts when it cannot.
    std::filesystem::path Write(std::string_view name, std::string_view bytes) const;
    // Empties a directory below this one, making it when missing.
    std::filesystem::path Fresh(std::string_view name) const;

  private:
    ScratchDir();
    std::filesystem::path mPath;
};

// The package password the seeds are encrypted with; set for the whole process.
constexpr const char* kFuzzOtaPassword = "0123456789abcdef0123456789abcdef";

// A wide path for the program's interfaces (paths here are plain ASCII).
std::wstring Wide(const std::filesystem::path& path);

}  // namespace fuzzing
