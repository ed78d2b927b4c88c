// Writes the seed inputs of pondrel's fuzz targets that Info-ZIP cannot make:
//   pondrel_fuzz_seeds OUTDIR   (files go to OUTDIR/TARGET/NAME)
// scripts/make-fuzz-corpora runs it and adds packages made with `zip -P`.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "src/hid/hid_requests.h"
#include "src/hid/hid_transport.h"
#include "tests/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ZipMember;
using testsupport::ZipWriter;

// Output root from the command line; main sets it before any seed function runs.
fs::path gOut;

// Makes OUTDIR/target when missing and writes the bytes unchanged; an existing file of that name
// is truncated and replaced.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(gOut / target);
    std::ofstream(gOut / target / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// MD5 of the bytes as lowercase hex: the 16-byte digest gives 32 characters, and hex holds two
// digits plus the terminator snprintf writes.
std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// Key=value record, one per line, reused by the package, version record and HID report seeds.
const std::string kRecord =
    "NAME=mic_array\nVERSION=1.1.0\nBUILD_HOST=buildhost\nBUILD_USER=builder\nBUILD_DATE=2026-06-01\n"
    "BUILD_TIME=12:00:00\nBUILD_GIT=8d31e07\nBUILD_BRANCH=release\nK_VERSION=1\nR_VERSION=2\nB_VERSION=1\n"
    "SDK_TYPE=std\nOTA_KEY=dev-ota-key\n";

void PackageSeeds() {
    const std::string pw = fuzzing::kFuzzOtaPassword;
    // Encrypts a member with the fuzz password, the value ScratchDir puts into the environment, so
    // the package target can open it.
    auto encrypted = [&](ZipMember m) {
        m.password = pw;
        return m;
    };
    Put("package", "plain-deflated.zip",
        ZipWriter()
            .Add(testsupport::UnixDir("fs/"))
            .Add(testsupport::UnixFile("fs/etc/os-release", kRecord))
            .Build());
    // Method 0 stores the member without compression.
    ZipMember stored = testsupport::UnixFile("app/mic.conf", "rate=48000\n");
    stored.method = 0;
    Put("package", "encrypted-stored.zip", ZipWriter().Add(encrypted(stored)).Build());
    // A 3000-byte encrypted member with a data descriptor and a UT extra block, so its sizes and
    // CRC come after the data.
    ZipMember described = encrypted(testsupport::UnixFile("images/rootfs.img", std::string(3000, 'r')));
    described.dataDescriptor = true;
    described.ut = testsupport::UtBlock{7, 1700000000, 1700000001, 1700000002};
    Put("package", "descriptor-ut.zip", ZipWriter().Add(described).Build());
    // Members with DOS host entries and backslash separators, plus an archive comment.
    Put("package", "dos-host.zip",
        ZipWriter()
            .Add(testsupport::DosDir("vorn\\", 0x10))
            .Add(testsupport::DosFile("vorn\\mic_array\\updater\\script", "c:ls\n", 0x21))
            .SetComment("dos host")
            .Build());
    // Names that climb out with .., start at the root, carry a drive letter or use backslashes;
    // package_fuzz aborts if any of them lands outside its base directory.
    Put("package", "climbing-names.zip",
        ZipWriter()
            .Add(testsupport::UnixFile("../outside", "x"))
            .Add(testsupport::UnixFile("/etc/absolute", "x"))
            .Add(testsupport::UnixFile("C:\\drive\\..\\..\\x", "x"))
            .Add(testsupport::UnixFile("a/../../b", "x"))
            .Add(testsupport::UnixFile("..\\..\\back", "x"))
            .Build());
    // Leading bytes before the archive proper.
    Put("package", "prefixed.zip",
        ZipWriter().SetPrefix("MZ stub").Add(encrypted(testsupport::UnixFile("a", "b"))).Build());
    Put("package", "empty.zip", ZipWriter().Build());
    ZipMember wrongCrc = testsupport::UnixFile("bad-crc", "data");
    // A stored CRC that does not match the data.
    wrongCrc.crc = 0x12345678;
    Put("package", "wrong-crc.zip", ZipWriter().Add(wrongCrc).Build());
    ZipMember wrongPassword = testsupport::UnixFile("secret", "data");
    // Encrypted with a password other than the one set for the process.
    wrongPassword.password = "another password";
    Put("package", "wrong-password.zip", ZipWriter().Add(wrongPassword).Build());
}

void VersionRecordSeeds() {
    // Second record of each seed, with lower VERSION and R_VERSION than kRecord; each seed joins
    // two records with one NUL byte.
    const std::string device =
        "NAME=mic_array\nVERSION=1.0.0\nBUILD_HOST=h\nBUILD_USER=u\nBUILD_DATE=2026-01-01\nBUILD_TIME=09:00:"
        "00\n"
        "BUILD_GIT=1\nBUILD_BRANCH=b\nK_VERSION=1\nR_VERSION=1\nB_VERSION=1\n";
    Put("version_record", "newer", kRecord + std::string(1, '\0') + device);
    Put("version_record", "same", kRecord + std::string(1, '\0') + kRecord);
    // CR LF endings, a K_VERSION just below the 32-bit signed range, a plus sign with trailing
    // letters, a leading space before an overlong number, and after the NUL a record split only by
    // a lone CR.
    Put("version_record", "crlf-no-sdk",
        "NAME=x\r\nVERSION=2\r\nK_VERSION=-2147483649\r\nR_VERSION=+7z\r\nB_VERSION= "
        "99999999999\r\nFULL_VER=y" +
            std::string(1, '\0') + "NAME=x\rSDK_TYPE=other\r");
    // A 1100-byte value, then bytes above 0x7F that are not valid UTF-8.
    Put("version_record", "long-line", "NAME=" + std::string(1100, 'n') + "\nVERSION=\xe9\xff\n");
}

void UpdateScriptSeeds() {
    // The payload names update_script_fuzz puts in its package, each file holding its own name and
    // a newline.
    const char* payloads[] = {"vorn/mic_array/updater/cf.sh", "vorn/mic_array/updater/cmv.sh",
                              "app/mic_daemon", "app/mic.conf", "images/rootfs.img"};
    std::string list;
    // Each line is digest, two spaces, path; hashing name plus newline gives the digest of that
    // file's content in the fuzz package.
    for (const char* p : payloads) list += Md5Hex(std::string(p) + "\n") + "  " + p + "\n";
    // The cf line carries the same app/mic_daemon digest as the list.
    const std::string script =
        "f:vorn/mic_array/updater/cf.sh:::/tmp/cf.sh\nf:vorn/mic_array/updater/cmv.sh:::/tmp/cmv.sh\n"
        "c:chmod 755 /tmp/cf.sh\np:10\ncf:app/mic_daemon:::/usr/bin/mic_daemon:::" +
        Md5Hex("app/mic_daemon\n") +
        ":::755\np:40\nuk:images/rootfs.img:::/dev/mtdblock4\nur:images/rootfs.img:::/dev/mtdblock5\n"
        "ub:images/rootfs.img:::/dev/mtdblock6\np:90\nf:fs/etc/os-release:::/etc/os-release\np:100\n"
        "c:sleep 2 && reboot &\n";
    const std::string spi = "c:flash_erase /dev/mtd0\nuk:images/rootfs.img:::/dev/mtd0\np:100\nc:reboot\n";
    const std::string allAcks(8, '\xff');
    // Layout update_script_fuzz reads: eight acknowledgement bytes (all set here, so every command
    // is acknowledged), one option byte, then list, script and SPI script; each section already
    // ends in a newline, so ===\n completes the \n===\n separator.
    Put("update_script", "full-update", allAcks + '\0' + list + "===\n" + script + "===\n" + spi);
    // Option byte 1 sets the force bit; the acknowledgement bytes differ from allAcks only in the
    // first byte.
    Put("update_script", "spi-forced",
        "\xfd\xff\xff\xff\xff\xff\xff\xff" + std::string(1, '\1') + list + "===\n" + script + "===\n" + spi);
    // Mixed acknowledgement bytes, so as the bits cycle some commands are refused.
    Put("update_script", "refusals",
        "\x05\xa5\x5a\x0f\xf0\x33\xcc\x99" + std::string(1, '\0') + list + "===\n" + script + "===\n" + spi);
    // A list line with the " *" separator and CR LF, one without a separator, script lines missing
    // fields, progress below 0 and past 32 bits, a 2100-character command and a climbing path; the
    // trailing separator leaves the SPI section empty.
    Put("update_script", "odd-lines",
        allAcks + '\1' + Md5Hex("app/mic.conf\n") + " *app/mic.conf\r\nno separator\n===\n" +
            "f:no-fields\ncf:a:::b\nu\nuk\ncf\np:-5\np:99999999999\nc:" + std::string(2100, 'x') +
            "\nf:../../etc/passwd:::/tmp/p\n===\n");
}

// A frame: AA BB, the total length (header and checksum included), the payload, a checksum
// that brings the sum of all bytes to zero.
std::string Frame(const std::string& payload) {
    // Example: a 6-byte payload gives total 11, so the header is AA BB 0B 00.
    const size_t total = payload.size() + 5;
    std::string f = {'\xaa', '\xbb', static_cast<char>(total & 0xFF), static_cast<char>(total >> 8)};
    f += payload;
    unsigned sum = 0;
    for (unsigned char c : f) sum += c;
    // 0u - sum wraps and the cast keeps its low byte, so all bytes of the frame sum to zero modulo
    // 256.
    f.push_back(static_cast<char>(0u - sum));
    return f;
}

void SerialFrameSeeds() {
    const std::string reply = {'\xfa', '\x04', '\x01', '\x01', 'o', 'k'};
    Put("serial_frame", "one-reply", Frame(reply));
    // Stray bytes, including a lone AA and an AA AA BB run, before a frame, then two noise bytes
    // and a second frame.
    Put("serial_frame", "noise-then-two",
        std::string("\x00\xaa\xaa\xbb", 4) + Frame(reply) + "\x13\x11" + Frame("\x01\x04\x01\x09"));
    std::string bad = Frame(reply);
    // Raising the last byte by one makes only the checksum wrong; a good frame follows.
    bad.back() = static_cast<char>(bad.back() + 1);
    Put("serial_frame", "bad-checksum-then-good", bad + Frame(reply));
    // Headers declaring totals 0 and 4, shorter than the five bytes of header and checksum, then a
    // frame with an empty payload.
    Put("serial_frame", "short-lengths",
        std::string("\xaa\xbb\x00\x00\x9b\xaa\xbb\x04\x00\x97", 10) + Frame(""));
    // Total 3005 needs both length bytes.
    Put("serial_frame", "long-frame", Frame(std::string(3000, '\x5a')));
}

// An input report: report ID 1 and the given bytes at their offsets.
std::string Report(std::initializer_list<std::pair<int, uint8_t>> bytes, const std::string& data = {}) {
    // Report ID 1 goes in byte 0; pairs set single bytes, a later pair for the same offset wins,
    // and data starts at kHidInReplyData, cut at the report's end.
    std::string r(kHidInputReportSize, '\0');
    r[0] = 1;
    for (auto [at, value] : bytes) r[static_cast<size_t>(at)] = static_cast<char>(value);
    for (size_t i = 0; i < data.size() && kHidInReplyData + i < r.size(); ++i)
        r[kHidInReplyData + i] = data[i];
    return r;
}

std::string Record(const std::string& report) {
    // Prefixes the 16-bit little-endian length hid_report_fuzz reads before each report.
    return std::string{static_cast<char>(report.size() & 0xFF), static_cast<char>(report.size() >> 8)} +
           report;
}

void HidReportSeeds() {
    // Only the acknowledgement, flag and device state fields; used for the polls and the sent
    // messages.
    const std::string ack = Report({{kHidInAck, 1}, {kHidInFlags, 1}, {kHidInDeviceState, 2}});
    // A full answer: the ack fields plus result, reply markers and an echo of the command byte,
    // with data after them.
    auto answer = [&](uint8_t command, const std::string& data) {
        return Report({{kHidInAck, 1},
                       {kHidInFlags, 1},
                       {kHidInDeviceState, 2},
                       {kHidInResult, 1},
                       {kHidInReplyStatus, 1},
                       {kHidInReplyMarker, 4},
                       {kHidInReplyAck, 1},
                       {kHidInEcho0, 0},
                       {kHidInEcho1, 1},
                       {kHidInEchoCommand, command}},
                      data);
    };
    // Open (a poll), then each query: a poll, the message, the answering poll.
    // The open reads the version once, the operation again; each read takes chunks until one fails.
    std::string version = "\x01" + Record(ack);
    for (int round = 0; round < 2; ++round) {
        // Chunks of at most 456 bytes of kRecord, each answered after two plain acknowledgements.
        for (size_t at = 0; at < kRecord.size(); at += 456) {
            version +=
                Record(ack) + Record(ack) + Record(answer(kHidQueryReadInfoChunk, kRecord.substr(at, 456)));
        }
        version +=
            Record(ack) + Record(ack) +
            Record(Report({{kHidInAck, 1}, {kHidInFlags, 1}, {kHidInDeviceState, 2}, {kHidInResult, 2}}));
    }
    Put("hid_report", "version-read", version);
    // Option byte 4 selects the command: a challenge answered with 8 bytes, the answer query with
    // none, then a report with result 1.
    std::string command = "\x04" + Record(ack);
    command +=
        Record(ack) + Record(ack) + Record(answer(kHidQueryGetChallenge, "\x11\x22\x33\x44\x55\x66\x77\x88"));
    command += Record(ack) + Record(ack) + Record(answer(kHidQuerySendAnswer, ""));
    command += Record(ack) + Record(ack) +
               Record(Report({{kHidInAck, 1}, {kHidInFlags, 1}, {kHidInDeviceState, 2}, {kHidInResult, 1}}));
    Put("hid_report", "command", command);
    // Option byte 0x0c selects the command and the file upload; the third report has ack 0 and a
    // status value.
    Put("hid_report", "reset-asked",
        "\x0c" + Record(ack) + Record(ack) + Record(Report({{kHidInAck, 0}, {kHidInStatus, 108}})) +
            Record(ack));
    // One report with device state 1 instead of 2; after it no report is left, so the device
    // disconnects.
    Put("hid_report", "not-ready", "\x01" + Record(Report({{kHidInAck, 1}, {kHidInDeviceState, 1}})));
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the output directory; anything else prints usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    gOut = argv[1];
    PackageSeeds();
    VersionRecordSeeds();
    UpdateScriptSeeds();
    SerialFrameSeeds();
    HidReportSeeds();
    return 0;
}
