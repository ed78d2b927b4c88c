/*
 * Runs one firmware update from a package file over a caller-supplied transport. RunUpdateDriver
 * creates the work directory, starts progress and hands the job to an UpdateRun. Execute unpacks
 * the package, checks its version record again, verifies the checksum list, checks the script's
 * file copies, sends "start update:", picks a script by an SPI probe and runs it line by line.
 * Each script line is dispatched by its two-character prefix, and every command is formatted into
 * one shared command buffer. RunUpdateDriver sends "stop update:" whenever a run started but did
 * not stop itself.
 */
#include "src/update/update_driver.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/md5.h"
#include "platform/text.h"
#include "src/package/zip_reader.h"
#include "src/update/result_code.h"
#include "src/update/work_directory.h"

namespace {

constexpr const wchar_t* kChecksumListPath = L"vorn\\mic_array\\updater\\checksum";
constexpr const wchar_t* kScriptPath = L"vorn\\mic_array\\updater\\script";
constexpr const wchar_t* kSpiScriptPath = L"vorn\\mic_array\\updater\\script_spi";
constexpr const char* kTemporaryFile = "/tmp/.ota_tmp_file";
constexpr const char* kSpiProbe = "runcmd:echo ${SPI_FLASH_MODE} | grep \"^true$\" > /dev/null";

constexpr int kModeTimeoutMs = 3000;
constexpr int kShellTimeoutMs = 30000;
constexpr int kCheckTimeoutMs = 10000;
constexpr int kImageWriteTimeoutMs = 120000;

constexpr size_t kMd5ReadSize = 1024 * 1024;
// ReadTextLine stores at most 2046 bytes plus the NUL, so a line always fits the 2048-byte
// buffers.
constexpr int kMaxLineBytes = kUpdateBufferSize - 2;

// Splits fields at ":::"; the last field takes the rest of the line, separators included.
bool SplitFields(const char* text, size_t count, std::vector<std::string>* fields) {
    fields->clear();
    // The view ends at the first NUL, so only the C string is split.
    std::string_view rest(text);
    // count fields need count-1 separators: with count 4, "a:::b:::c:::d:::e" yields a, b, c and
    // "d:::e", while "a:::b" returns false.
    for (size_t i = 0; i + 1 < count; ++i) {
        const size_t sep = rest.find(":::");
        if (sep == std::string_view::npos) return false;
        fields->emplace_back(rest.substr(0, sep));
        rest.remove_prefix(sep + 3);
    }
    fields->emplace_back(rest);
    return true;
}

// Local paths come from the package; one that climbs out of the package root names no
// file of the package.
bool StaysInside(const std::string& relative) {
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Holds one run's state: the references taken from the job, the open zip or text file, the two
// heap buffers, and the flags that tell the driver whether a stop is still owed and whether a
// reboot command was sent.
class UpdateRun {
  public:
    UpdateRun(const UpdateTransport& transport, WorkDirectory& work, int force, const OsReleaseInfo& package,
              const OsReleaseInfo& device, std::function<void(int)> report)
        : mTransport(transport),
          mWorkDirectory(work),
          mWork(work.Path()),
          mForce(force),
          mPackage(package),
          mDevice(device),
          mReport(std::move(report)) {}

    // Closes whatever an early return left open, so the step methods may return without closing
    // mFile or mZip.
    ~UpdateRun() {
        if (mFile != nullptr) std::fclose(mFile);
        if (mZip != nullptr) ZipReaderClose(mZip);
    }

    // Steps 3 to 12; the caller created the work directory, started the progress thread
    // and does the clean-up.
    int Execute(const platform::File& package);

    bool started() const { return mStarted; }
    int rebootFlag() const { return mRebootFlag; }

  private:
    int Extract(const platform::File& package);
    int VerifyChecksums();
    int PreCheckScript();
    int RunScript();
    int RunLine(const char* line);
    int ShellCommand(const char* text);
    int FileCopy(const char* fields);
    int VerifiedCopy(const char* fields);
    int ImageWrite(char which, const char* fields);

    // Formats into the command buffer and sends it; a text that does not fit is not sent.
    bool Send(int timeoutMs, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool OpenText(const wchar_t* relative);
    bool LocalPath(const std::string& relative, std::wstring* out) const;

    const UpdateTransport& mTransport;
    WorkDirectory& mWorkDirectory;
    const std::wstring& mWork;
    const int mForce;
    const OsReleaseInfo& mPackage;
    const OsReleaseInfo& mDevice;
    std::function<void(int)> mReport;

    ZipHandle* mZip = nullptr;
    FILE* mFile = nullptr;
    std::unique_ptr<char[]> mLine;
    std::unique_ptr<char[]> mCommand;
    // Set once "start update:" is acknowledged and cleared after Execute's own stop; while it is
    // set, RunUpdateDriver sends the stop.
    bool mStarted = false;
    // Set by Send when a text did not fit. RunLine clears it for each line, so a failed Send can
    // be told apart from a refused one.
    bool mOverlong = false;
    int mRebootFlag = 0;
};

bool UpdateRun::Send(int timeoutMs, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length it needed, so 2048 or more means the text and its NUL did
    // not fit: 2048 characters need 2049 bytes.
    const int n = std::vsnprintf(mCommand.get(), kUpdateBufferSize, format, args);
    va_end(args);
    if (n < 0 || n >= kUpdateBufferSize) {
        mCommand[0] = '\0';
        mOverlong = true;
        return false;
    }
    // n + 1 counts the NUL, as the transport's length expects.
    return mTransport.sendCommand(mCommand.get(), n + 1, timeoutMs);
}

bool UpdateRun::OpenText(const wchar_t* relative) {
    // Closing first lets one FILE* serve the checksum list and both scripts in turn.
    if (mFile != nullptr) std::fclose(mFile);
    mFile = platform::OpenFile(mWork + relative, "r");
    return mFile != nullptr;
}

bool UpdateRun::LocalPath(const std::string& relative, std::wstring* out) const {
    if (!StaysInside(relative)) return false;
    *out = mWork + platform::NarrowToWide(relative);
    return true;
}

int UpdateRun::Execute(const platform::File& package) {
    if (int r = Extract(package); r != kResultOk) return r;
    // The package was read once for its checks and now again: a file rewritten in between
    // must not be installed on the strength of the other one's checks. The copy starts as the
    // checked record, so that what a parse keeps (SDK_TYPE) is alike on both sides.
    OsReleaseInfo unpacked = mPackage;
    if (!unpacked.ParseFile(mWork + kPackageVersionRecord) || !(unpacked == mPackage)) {
        std::fprintf(stderr,
                     "The package changed after it was checked: the version record unpacked for the update "
                     "is not the one checked.\n");
        return kResultBadPackage;
    }
    // Milestones 1 and 2 come before any command is sent; the script's progress marks are mapped
    // into 2..100.
    mReport(1);

    // Allocated without exceptions and only after the record check, so a failed allocation comes
    // back as kResultNoMemory.
    mLine.reset(new (std::nothrow) char[kUpdateBufferSize]);
    mCommand.reset(new (std::nothrow) char[kUpdateBufferSize]);
    if (!mLine || !mCommand) return kResultNoMemory;

    if (int r = VerifyChecksums(); r != kResultOk) return r;
    mReport(2);
    if (int r = PreCheckScript(); r != kResultOk) return r;

    // Every failure before this line returns before any command is sent, so mStarted stays false
    // and no stop follows.
    if (!Send(kModeTimeoutMs, "start update:")) return kResultStartRefused;
    mStarted = true;

    // The probe's acknowledgement alone selects script_spi; a refused or failed probe falls back
    // to the plain script.
    const bool spi = Send(kModeTimeoutMs, "%s", kSpiProbe);
    if (!OpenText(spi ? kSpiScriptPath : kScriptPath)) return kResultBadPackage;
    if (int r = RunScript(); r != kResultOk) return r;

    // Its result is ignored. Clearing mStarted keeps RunUpdateDriver from sending the stop again.
    // A failing script line returns above with mStarted still set, and the driver then sends the
    // stop.
    Send(kModeTimeoutMs, "stop update:");
    mStarted = false;
    mReport(100);
    return kResultOk;
}

int UpdateRun::Extract(const platform::File& package) {
    mZip = ZipReaderOpen(package);
    if (mZip == nullptr) return kResultBadPackage;
    ZipReaderSetBaseDir(mZip, mWork);
    ZipItemInfo info;
    // Item -1 describes the archive as a whole, and its index field is used as the item count.
    ZipReaderGetItem(mZip, -1, &info);
    const int count = info.index;
    for (int i = 0; i < count; ++i) {
        ZipReaderGetItem(mZip, i, &info);
        // The first failed item closes the archive at once and has the work directory cleared, so
        // no partly unpacked package is used.
        if (ZipReaderExtractItem(mZip, i, info.name) != kZipOk) {
            ZipReaderClose(mZip);
            mZip = nullptr;
            mWorkDirectory.Clear();
            return kResultExtractFailed;
        }
    }
    ZipReaderClose(mZip);
    // Nulling mZip keeps the destructor from closing it a second time.
    mZip = nullptr;
    return kResultOk;
}

int UpdateRun::VerifyChecksums() {
    if (!OpenText(kChecksumListPath)) return kResultBadPackage;
    std::string digest;
    std::string path;
    while (ReadTextLine(mFile, mLine.get()) != 0) {
        // Lines with neither "  " nor " *" are skipped, such as the empty line ReadTextLine yields
        // after a final newline.
        if (!SplitChecksumLine(mLine.get(), &digest, &path)) continue;
        // A file that cannot be read has no digest; an empty one on the line must not excuse it.
        std::wstring local;
        std::wstring actual;
        if (!LocalPath(path, &local) || ComputeFileMd5(local, &actual) == 0) return kResultBadPackage;
        // The comparison ignores case, so a list in uppercase still matches the lowercase hex from
        // ComputeFileMd5.
        if (platform::WideCompareNoCase(actual, platform::NarrowToWide(digest)) != 0)
            return kResultBadPackage;
    }
    std::fclose(mFile);
    mFile = nullptr;
    return kResultOk;
}

int UpdateRun::PreCheckScript() {
    // Always "script", also on devices that will run "script_spi".
    if (!OpenText(kScriptPath)) return kResultBadPackage;
    std::vector<std::string> fields;
    while (ReadTextLine(mFile, mLine.get()) != 0) {
        // Only "f:" lines are checked here: each local source must stay inside the package and
        // open for reading before "start update:" is sent.
        if (ClassifyScriptLine(mLine.get()) != UpdateScriptLineKind::kFileCopy) continue;
        if (!SplitFields(mLine.get() + 2, 2, &fields)) return kResultBadScriptLine;
        std::wstring local;
        if (!LocalPath(fields[0], &local)) return kResultBadPackage;
        FILE* f = platform::OpenFile(local, "rb");
        if (f == nullptr) return kResultBadPackage;
        std::fclose(f);
    }
    std::fclose(mFile);
    mFile = nullptr;
    return kResultOk;
}

int UpdateRun::RunScript() {
    while (ReadTextLine(mFile, mLine.get()) != 0) {
        if (int r = RunLine(mLine.get()); r != kResultOk) return r;
    }
    std::fclose(mFile);
    mFile = nullptr;
    return kResultOk;
}

int UpdateRun::RunLine(const char* line) {
    // Reset for each line, so a flag left by an earlier line cannot turn a refusal into
    // kResultCommandFailed.
    mOverlong = false;
    switch (ClassifyScriptLine(line)) {
        case UpdateScriptLineKind::kShellCommand:
            return ShellCommand(line + 2);
        case UpdateScriptLineKind::kFileCopy:
            return FileCopy(line + 2);
        case UpdateScriptLineKind::kProgress: {
            // As atoi reads it, out-of-range values saturating rather than wrapping into 0..100.
            const long long v = std::strtoll(line + 2, nullptr, 10);
            const int n = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
            // Values 0..100 are mapped by integer division onto 2..100, after milestones 1 and 2:
            // 0 gives 2, 50 gives 51 and 100 gives 100. Any other value is ignored.
            if (n >= 0 && n <= 100) mReport(n * 98 / 100 + 2);
            return kResultOk;
        }
        // Fields begin after the third character; a two-character line has none, and the
        // bytes behind its end belong to an earlier line.
        case UpdateScriptLineKind::kVerifiedCopy:
            return VerifiedCopy(line[2] != '\0' ? line + 3 : "");
        case UpdateScriptLineKind::kImageWrite:
            return ImageWrite(line[1], line[2] != '\0' ? line + 3 : "");
        case UpdateScriptLineKind::kOther:
            break;
    }
    return kResultOk;
}

int UpdateRun::ShellCommand(const char* text) {
    if (!Send(kShellTimeoutMs, "runcmd:%s", text)) return kResultCommandFailed;
    // Only these two exact texts set the flag, and only after the command was acknowledged.
    if (std::strcmp(text, "reboot") == 0 || std::strcmp(text, "sleep 2 && reboot &") == 0) mRebootFlag = 1;
    return kResultOk;
}

int UpdateRun::FileCopy(const char* text) {
    std::vector<std::string> fields;
    // Fields: the local path inside the package, then the remote name, which keeps any further
    // ":::".
    if (!SplitFields(text, 2, &fields)) return kResultBadScriptLine;
    std::wstring local;
    if (!LocalPath(fields[0], &local)) return kResultBadPackage;
    if (!mTransport.sendFile(local.c_str(), fields[1].c_str())) return kResultSendFileFailed;
    return kResultOk;
}

int UpdateRun::VerifiedCopy(const char* text) {
    std::vector<std::string> fields;
    // Fields: local path, remote path, listed digest and mode; the mode takes the rest of the
    // line.
    if (!SplitFields(text, 4, &fields)) return kResultBadScriptLine;
    const std::string& remote = fields[1];
    const std::string& md5 = fields[2];
    const std::string& mode = fields[3];
    std::wstring local;
    if (!LocalPath(fields[0], &local)) return kResultBadPackage;

    // When the device acknowledges the check of the remote path against the listed digest, nothing
    // is uploaded. Otherwise the file goes to the temporary path first.
    if (Send(kCheckTimeoutMs, "runcmd:/tmp/cf.sh \"%s\" \"%s\"", remote.c_str(), md5.c_str()))
        return kResultOk;
    // A check that did not fit was never sent, so the line fails instead of uploading.
    if (mOverlong) return kResultCommandFailed;
    if (!mTransport.sendFile(local.c_str(), kTemporaryFile)) return kResultSendFileFailed;
    if (!Send(kCheckTimeoutMs, "runcmd:chmod %s %s", mode.c_str(), kTemporaryFile))
        return kResultCommandFailed;
    std::wstring digest;
    if (ComputeFileMd5(local, &digest) == 0) return kResultLocalMd5Failed;
    // The upload is checked against the local file, not against the listed digest.
    if (!Send(kCheckTimeoutMs, "runcmd:/tmp/cf.sh \"%s\" \"%s\"", kTemporaryFile,
              platform::WideToNarrow(digest).c_str())) {
        return mOverlong ? kResultCommandFailed : kResultTempMd5Failed;
    }
    // The upload is moved into place with cmv.sh only after its check was acknowledged.
    if (!Send(kCheckTimeoutMs, "runcmd:/tmp/cmv.sh %s %s", kTemporaryFile, remote.c_str())) {
        return mOverlong ? kResultCommandFailed : kResultMoveFailed;
    }
    return kResultOk;
}

int UpdateRun::ImageWrite(char which, const char* text) {
    std::vector<std::string> fields;
    if (!SplitFields(text, 2, &fields)) return kResultBadScriptLine;
    const std::string& devicePath = fields[1];
    // Unless forced, the image is written only when the package's field for its kind is greater:
    // 'k' reads K, 'r' reads R and any other letter reads B. For example, package K 5 against
    // device K 5 skips the write and returns kResultOk.
    if (mForce == 0) {
        const int32_t package = which == 'k' ? mPackage.K : which == 'r' ? mPackage.R : mPackage.B;
        const int32_t device = which == 'k' ? mDevice.K : which == 'r' ? mDevice.R : mDevice.B;
        if (package <= device) return kResultOk;
    }
    std::wstring local;
    if (!LocalPath(fields[0], &local)) return kResultBadPackage;
    // Listing the device path first makes a missing target fail before the upload.
    if (!Send(kCheckTimeoutMs, "runcmd:ls %s > /dev/null", devicePath.c_str())) return kResultCommandFailed;
    if (!mTransport.sendFile(local.c_str(), kTemporaryFile)) return kResultSendFileFailed;
    std::wstring digest;
    if (ComputeFileMd5(local, &digest) == 0) return kResultLocalMd5Failed;
    if (!Send(kCheckTimeoutMs, "runcmd:/tmp/cf.sh \"%s\" \"%s\"", kTemporaryFile,
              platform::WideToNarrow(digest).c_str())) {
        return mOverlong ? kResultCommandFailed : kResultTempMd5Failed;
    }
    // dd gets the longest wait of the run, 120 s.
    if (!Send(kImageWriteTimeoutMs, "runcmd:dd if=%s of=%s", kTemporaryFile, devicePath.c_str())) {
        return mOverlong ? kResultCommandFailed : kResultImageWriteFailed;
    }
    return kResultOk;
}

}  // namespace

// The stop byte is consumed, so CR LF yields the line and then an empty one. An end of file met
// during a read still returns 1, and only the next call returns 0.
int ReadTextLine(FILE* file, char buffer[kUpdateBufferSize]) {
    // A read error counts as the end, or the caller would read empty lines for ever.
    if (std::feof(file) || std::ferror(file)) return 0;
    int n = 0;
    while (n < kMaxLineBytes) {
        const int c = std::fgetc(file);
        // fgetc returns bytes as unsigned values, so a 0xFF byte in the file ends the line.
        if (c == EOF || c == '\r' || c == '\n' || c == 0xFF) break;
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return 1;
}

int ComputeFileMd5(const std::wstring& path, std::wstring* out) {
    FILE* file = platform::OpenFile(path, "rb");
    if (file == nullptr) return 0;
    // The file is read into the heap in 1 MiB pieces. A short read ends the loop, and a read error
    // fails the whole hash. An empty file reaches Final without any Update.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kMd5ReadSize]);
    platform::Md5Hash hash;
    bool ok = buffer != nullptr && hash.Ok();
    while (ok) {
        const size_t n = std::fread(buffer.get(), 1, kMd5ReadSize, file);
        if (n > 0) ok = hash.Update(buffer.get(), n);
        if (n < kMd5ReadSize) {
            if (std::ferror(file)) ok = false;
            break;
        }
    }
    std::fclose(file);
    uint8_t digest[16];
    // The hex is appended only after Final succeeds, so on failure *out is left as it was.
    if (!ok || !hash.Final(digest)) return 0;
    wchar_t hex[3];
    for (uint8_t byte : digest) {
        // A size of 3 holds the two digits and the NUL.
        std::swprintf(hex, 3, L"%02x", byte);
        out->append(hex);
    }
    return 1;
}

bool SplitChecksumLine(const char* line, std::string* digest, std::string* path) {
    const std::string_view text(line);
    // Two spaces is md5sum's text form and " *" its binary form. For example, "<32 hex digits>
    // fs/etc/os-release" gives the digest and "fs/etc/os-release".
    size_t sep = text.find("  ");
    if (sep == std::string_view::npos) sep = text.find(" *");
    if (sep == std::string_view::npos) return false;
    *digest = std::string(text.substr(0, sep));
    *path = std::string(text.substr(sep + 2));
    return true;
}

UpdateScriptLineKind ClassifyScriptLine(const char* line) {
    // An empty line returns before line[1] is read. For a one-character line, line[1] is its NUL,
    // which matches no kind.
    if (line[0] == '\0') return UpdateScriptLineKind::kOther;
    const char a = line[0];
    const char b = line[1];
    if (a == 'c' && b == ':') return UpdateScriptLineKind::kShellCommand;
    if (a == 'f' && b == ':') return UpdateScriptLineKind::kFileCopy;
    if (a == 'p' && b == ':') return UpdateScriptLineKind::kProgress;
    if (a == 'c' && b == 'f') return UpdateScriptLineKind::kVerifiedCopy;
    if (a == 'u' && (b == 'k' || b == 'r' || b == 'b')) return UpdateScriptLineKind::kImageWrite;
    return UpdateScriptLineKind::kOther;
}

int RunUpdateDriver(const UpdateJob& job, const UpdateTransport& transport, int* rebootFlag) {
    WorkDirectory work;  // its run directory goes last, after "stop update:"
    int result = kResultOk;
    bool started = false;
    *rebootFlag = 0;

    // Without a work directory, nothing starts: no progress, no run and no stop.
    if (!work.Create()) {
        result = kResultNoWorkDirectory;
    } else {
        job.progress.Start();
        job.report(1);
        UpdateRun run(transport, work, job.force, job.packageInfo, job.deviceInfo, job.report);
        result = run.Execute(job.package);
        started = run.started();
        *rebootFlag = run.rebootFlag();
    }  // the run's buffers and open files are released here

    // Clean-up, on every path.
    job.progress.Stop();
    // This is true only when the run failed after "start update:", since Execute clears the flag
    // after its own stop. sizeof kStop counts the NUL.
    if (started) {
        static const char kStop[] = "stop update:";
        transport.sendCommand(kStop, static_cast<int>(sizeof kStop), kModeTimeoutMs);
    }
    return result;
}
