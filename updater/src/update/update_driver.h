// The update driver: unpacks the package into the work directory, checks every file
// against the package's checksum list and runs its update script on the device, over the
// transport of either implementation.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/fs.h"
#include "src/update/os_release_info.h"
#include "src/update/progress.h"

// The two device operations the update driver runs over.
struct UpdateTransport {
    // Narrow text, its length including the terminating NUL, time-out in ms; true when acknowledged.
    std::function<bool(const char* text, int len, int timeoutMs)> sendCommand;
    // Local file to the remote path; true when transferred and confirmed.
    std::function<bool(const wchar_t* localPath, const char* remotePath)> sendFile;
};

// What one update works on: the package (the file the version record was read from), both version records,
// the force flag, the progress thread that runs while it lasts and where its milestones are reported.
struct UpdateJob {
    const platform::File& package;
    const OsReleaseInfo& packageInfo;
    const OsReleaseInfo& deviceInfo;
    int force;
    ProgressAutoUpdater& progress;
    std::function<void(int percent)> report;
};

// Runs the update and cleans up after it on every path ("stop update:" once started, the
// run directory deleted): 0 or a negative result code. *rebootFlag takes what the script left.
int RunUpdateDriver(const UpdateJob& job, const UpdateTransport& transport, int* rebootFlag);

// The package's version record below the directory it is unpacked into: read for the checks
// and again by the update.
constexpr const wchar_t* kPackageVersionRecord = L"fs\\etc\\os-release";

// Size of the driver's line and command buffers.
constexpr int kUpdateBufferSize = 2048;

// Reads the next line (ends at CR, LF, 0xFF or end of file; at most 2046 bytes, the rest of a
// longer line comes as the next one). 0 when the file is already at its end, else 1.
int ReadTextLine(FILE* file, char buffer[kUpdateBufferSize]);

// Appends the 32 lowercase hex digits of the file's MD5 to *out; 0 (nothing appended) when the
// file cannot be read.
int ComputeFileMd5(const std::wstring& path, std::wstring* out);

// Splits a checksum list line into digest and path ("  " first, else " *"); false when it has neither.
bool SplitChecksumLine(const char* line, std::string* digest, std::string* path);

enum class UpdateScriptLineKind { kOther, kShellCommand, kFileCopy, kProgress, kVerifiedCopy, kImageWrite };
// The kind of a script line by its first two characters.
UpdateScriptLineKind ClassifyScriptLine(const char* line);
