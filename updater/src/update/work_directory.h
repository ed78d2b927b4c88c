// The work directory into which every package access unpacks, and its removal.
#pragma once

#include <string>

// The user's temporary directory followed by "mic_updater\" (always ends in a backslash).
std::wstring WorkDirectory();
// Deletes everything below dir, then dir itself; true when dir itself was removed. dir ends
// in a separator. Symbolic links are removed, never entered.
bool DeleteDirectoryTree(const std::wstring& dir);
