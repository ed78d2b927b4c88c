#include "src/update/work_directory.h"

#include "platform/fs.h"

namespace {

// GetTempPathW gives at most 2047 characters here; a longer one leaves no work directory.
constexpr size_t kTempPathLimit = 2047;

std::wstring StripSeparators(std::wstring path) {
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

}  // namespace

std::wstring WorkDirectory() {
    const std::wstring temp = platform::GetTempPath();
    // Without the user's own temporary directory there is no safe place to unpack into.
    if (temp.empty() || temp.size() >= kTempPathLimit) return {};
    std::wstring dir = temp;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    return dir + L"mic_updater\\";
}

bool DeleteDirectoryTree(const std::wstring& dir) {
    if (dir.empty()) return false;
    const std::wstring bare = StripSeparators(dir);
    const uint32_t attrs = platform::GetFileAttributes(bare);
    if (attrs == platform::kInvalidFileAttributes) return false;
    // A link planted where the directory belongs: remove it, never follow it.
    if ((attrs & platform::kFileAttributeReparsePoint) != 0) return platform::DeleteFile(bare);
    // A plain file is not a tree to delete.
    if ((attrs & platform::kFileAttributeDirectory) == 0) return false;
    for (const platform::DirEntry& entry : platform::ListDirectory(dir)) {
        if (entry.isDirectory) {
            DeleteDirectoryTree(dir + entry.name + L"\\");
        } else {
            platform::DeleteFile(dir + entry.name);  // links included: the link goes, not its target
        }
    }
    return platform::RemoveDirectory(dir);
}
