/*
 * Tests the package reader through its public calls: opening an archive file, setting a base
 * directory, asking for an item by index (index -1 gives the count) and extracting an item under a
 * name the caller passes. Each test builds an archive with the test writer, and often damages
 * chosen fields at the offsets the writer reports in its layout. It then writes the archive to one
 * fixed path in a fresh temporary directory and checks the result code, ZipLastError and what
 * landed in the output directory. The fixture exports the password before each test and removes it
 * afterwards, so encrypted members decrypt unless a test changes that. Later groups pin the time
 * zone for time conversions and feed the reader archives made by external archivers.
 */
#include "src/package/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "src/package/zip_archive.h"
#include "tests/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ZipLayout;
using testsupport::ZipMember;
using testsupport::ZipWriter;

// The same value is exported as the password variable in SetUp and used to encrypt members, so
// encrypted members decrypt unless a test changes one side or the other.
constexpr const char* kPassword = "00112233445566778899aabbccddeeff";

// Lets a Handle close the reader when it leaves scope. A test that must see the close result
// itself calls release() first, so the handle is not closed twice.
struct HandleCloser {
    void operator()(ZipHandle* h) const { ZipReaderClose(h); }
};
using Handle = std::unique_ptr<ZipHandle, HandleCloser>;

// Reads the whole file as bytes. An absent file gives an empty string, so a content check fails
// instead of the test stopping.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds deterministic bytes from a 32-bit linear congruential step that wraps on overflow. The
// same size and seed always give the same string, so tests rebuild the expected content instead of
// keeping a copy.
std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Runs of 4096 bytes alternate. For i from 0 to 4095 the top four bits of the state pick
        // one of the sixteen letters 'a' to 'p'. For i from 4096 to 8191 the top byte is used raw.
        seed = seed * 1664525u + 1013904223u;
        // Half text, half noise, so deflate has work of both kinds.
        out[i] = (i / 4096) % 2 ? static_cast<char>(seed >> 24) : static_cast<char>('a' + (seed >> 28));
    }
    return out;
}

// Takes the member by value and returns the changed copy, so the caller's member stays
// unencrypted. The default is the password the fixture exports.
ZipMember Encrypted(ZipMember m, std::string password = kPassword) {
    m.password = std::move(password);
    return m;
}

class ZipReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters with a unique suffix and creates the directory, so
        // concurrent runs never share package or output files.
        char tmpl[] = "/tmp/pondrel-zip-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // All extraction targets out. Several tests check that it stays empty to show that nothing
        // was written.
        out = root / "out";
        fs::create_directory(out);
        // The overwrite flag replaces any value inherited from the environment, so every test
        // starts with the password its members are encrypted with.
        setenv(platform::kOtaPasswordVariable, kPassword, 1);
    }
    void TearDown() override {
        // Unsetting keeps one test's password from reaching the next test, which matters for the
        // tests that rely on the built-in default.
        unsetenv(platform::kOtaPasswordVariable);
        std::error_code ec;
        // Tests leave read-only files behind. Giving the owner all rights on the root first lets
        // remove_all delete below it, and the error_code overloads keep a failure here from
        // throwing during teardown.
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }

    // Every call writes the same pkg.zip and replaces the previous package. When a layout pointer
    // is given, it receives the header offsets that later patches use.
    std::string Write(const ZipWriter& writer, ZipLayout* layout = nullptr) {
        const std::string path = (root / "pkg.zip").string();
        EXPECT_TRUE(writer.WriteTo(path, layout));
        return path;
    }
    // Writes bytes unchanged, for packages that were built and then damaged in memory.
    std::string WriteBytes(const std::string& bytes) {
        const std::string path = (root / "pkg.zip").string();
        EXPECT_TRUE(testsupport::WriteBytes(path, bytes));
        return path;
    }
    // On success the base directory is set to out, so names are extracted relative to it. On
    // failure the null handle comes back and no base is set.
    Handle Open(const std::string& path) {
        Handle h(ZipReaderOpen(platform::NarrowToWide(path)));
        if (h) {
            EXPECT_EQ(ZipReaderSetBaseDir(h.get(), platform::NarrowToWide(out.string())), kZipOk);
        }
        return h;
    }
    // Expects the lookup to succeed. On failure the test is marked failed and the info holds
    // whatever the reader left in it.
    ZipItemInfo Item(ZipHandle* h, int index) {
        ZipItemInfo info;
        EXPECT_EQ(ZipReaderGetItem(h, index, &info), kZipOk) << "index " << index;
        return info;
    }
    // The users' loop: count, then get and extract each item in turn.
    ZipResult ExtractAll(ZipHandle* h) {
        ZipItemInfo info;
        // Index -1 asks for the count, which comes back in info.index rather than as a separate
        // value.
        if (ZipResult rc = ZipReaderGetItem(h, -1, &info); rc != kZipOk) return rc;
        const int count = info.index;
        for (int i = 0; i < count; ++i) {
            // The lookup's result is not checked. The extraction that follows returns the error
            // for a bad index, and its result alone decides whether the loop goes on.
            ZipReaderGetItem(h, i, &info);
            // Items are extracted under their cleaned names, so the tree under out mirrors the
            // archive's paths.
            if (ZipResult rc = ZipReaderExtractItem(h, i, info.name); rc != kZipOk) return rc;
        }
        return kZipOk;
    }

    fs::path root;
    fs::path out;
};

// The count query must report the number of items and zero out every other field of the record.
TEST_F(ZipReaderTest, CountsItemsAndLeavesTheCountRecordEmpty) {
    // Covers an empty archive as well as one with three members, so a count of zero is tested too.
    for (int members : {0, 3}) {
        ZipWriter w;
        for (int i = 0; i < members; ++i) w.Add(testsupport::UnixFile("f" + std::to_string(i), "data"));
        Handle h = Open(Write(w));
        ASSERT_TRUE(h);
        ZipItemInfo info;
        // The fields are pre-filled with nonzero values, so the checks below show that the count
        // query clears them rather than leaving them untouched.
        info.attributes = 7;
        info.accessTime = info.modificationTime = 99;
        info.compressedSize = 5;
        ASSERT_EQ(ZipReaderGetItem(h.get(), -1, &info), kZipOk);
        EXPECT_EQ(info.index, members);
        EXPECT_EQ(info.name[0], L'\0');
        EXPECT_EQ(info.attributes, 0u);
        EXPECT_EQ(info.accessTime + info.creationTime + info.modificationTime, 0u);
        EXPECT_EQ(info.compressedSize, 0);
        EXPECT_EQ(info.uncompressedSize, 0);
    }
}

// Index bounds and handle checks, each paired with the value ZipLastError must take afterwards.
TEST_F(ZipReaderTest, HandleAndIndexChecks) {
    Handle h =
        Open(Write(ZipWriter().Add(testsupport::UnixFile("a", "x")).Add(testsupport::UnixFile("b", "y"))));
    ASSERT_TRUE(h);
    ZipItemInfo info;
    struct Case {
        int index;
        ZipResult get;
        ZipResult extract;
    };
    // With two items, 2 is one past the end and -2 is below the -1 count query, so lookup and
    // extraction both refuse them. Index 1 succeeds for both.
    for (const Case& c : {Case{2, kZipBadArgument, kZipBadArgument},
                          Case{-2, kZipBadArgument, kZipBadArgument}, Case{1, kZipOk, kZipOk}}) {
        EXPECT_EQ(ZipReaderGetItem(h.get(), c.index, &info), c.get) << c.index;
        // ZipLastError mirrors the result of the latest call, success included, as the kZipOk case
        // shows.
        EXPECT_EQ(ZipLastError, c.get);
        EXPECT_EQ(ZipReaderExtractItem(h.get(), c.index, L"name"), c.extract) << c.index;
        EXPECT_EQ(ZipLastError, c.extract);
    }

    // A handle built by hand rather than returned by ZipReaderOpen. Every call answers it with
    // kZipNotReader, while a null handle gets kZipBadArgument.
    ZipHandle foreign{2, nullptr};
    EXPECT_EQ(ZipReaderSetBaseDir(nullptr, L"/x"), kZipBadArgument);
    EXPECT_EQ(ZipReaderSetBaseDir(&foreign, L"/x"), kZipNotReader);
    EXPECT_EQ(ZipReaderGetItem(nullptr, 0, &info), kZipBadArgument);
    EXPECT_EQ(ZipReaderGetItem(&foreign, 0, &info), kZipNotReader);
    EXPECT_EQ(ZipReaderExtractItem(nullptr, 0, L"a"), kZipBadArgument);
    EXPECT_EQ(ZipReaderExtractItem(&foreign, 0, L"a"), kZipNotReader);
    EXPECT_EQ(ZipLastError, kZipNotReader);
    EXPECT_EQ(ZipReaderClose(nullptr), kZipBadArgument);
    EXPECT_EQ(ZipReaderClose(&foreign), kZipNotReader);
    // release() hands ownership to this call, so the unique_ptr does not close the handle a second
    // time.
    EXPECT_EQ(ZipReaderClose(h.release()), kZipOk);
    EXPECT_EQ(ZipLastError, kZipOk);
}

// Files that must be refused at opening, with kZipOpenFailed left in ZipLastError in every case.
TEST_F(ZipReaderTest, FilesThatAreNotReadableArchivesDoNotOpen) {
    ZipLayout layout;
    // A valid one-member archive. Its layout gives the end record's offset for the patched cases
    // below.
    const std::string good = ZipWriter().Add(testsupport::UnixFile("a", "x")).Build(&layout);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Empty, too short, foreign and truncated files must each fail when opened, not later when
    // items are read.
    std::vector<Case> cases = {
        {"empty file", ""},
        {"four bytes", "PK\x05\x06"},
        {"not a zip", std::string(5000, 'z')},
        {"cut inside the end record", good.substr(0, good.size() - 10)},
        {"cut inside the data", good.substr(0, 40)},
    };
    std::string multiDisk = good;
    // Fields are patched at offsets relative to the end record. A nonzero disk number marks an
    // archive split across disks, which the reader refuses.
    testsupport::PutU16(multiDisk, layout.endRecord + testsupport::kEndDiskNumber, 1);
    cases.push_back({"multi-disk", multiDisk});
    std::string spanned = good;
    testsupport::PutU16(spanned, layout.endRecord + testsupport::kEndCentralDisk, 1);
    cases.push_back({"central directory on another disk", spanned});
    std::string counts = good;
    // Sets the total entry count to 2, so it no longer matches the archive's other count of one.
    testsupport::PutU16(counts, layout.endRecord + testsupport::kEndTotalEntries, 2);
    cases.push_back({"entry counts differ", counts});
    std::string beyond = good;
    // The offset 0x10000 puts the central directory past the end record of this small archive.
    testsupport::PutU32(beyond, layout.endRecord + testsupport::kEndCentralOffset, 0x10000);
    cases.push_back({"central directory past the end record", beyond});
    for (const Case& c : cases) {
        // Reset first, so the check below proves this open set the error and an earlier call did
        // not.
        ZipLastError = 0;
        EXPECT_EQ(ZipReaderOpen(platform::NarrowToWide(WriteBytes(c.bytes))), nullptr) << c.what;
        EXPECT_EQ(ZipLastError, kZipOpenFailed) << c.what;
    }
    // A path that cannot be opened at all reports the same code as a damaged file.
    EXPECT_EQ(ZipReaderOpen(L"/nonexistent/pkg.zip"), nullptr);
    EXPECT_EQ(ZipLastError, kZipOpenFailed);
}

TEST_F(ZipReaderTest, FindsTheEndRecordBehindAnyComment) {
    // Comment sizes that move the record across the 1 KiB search windows, so that its
    // signature straddles two of them, up to the largest comment there is.
    std::vector<size_t> sizes = {0, 1, 65535, 65535 - 22, 30000};
    // The fixed sizes cover no comment, a one-byte comment, the 16-bit maximum of 65535 and 22
    // less than that (22 being the end record's fixed length), and a middle size. These ranges put
    // the signature near the 1 KiB and 2 KiB points counted back from the file's end.
    for (size_t c = 996; c <= 1012; ++c) sizes.push_back(c);
    for (size_t c = 2020; c <= 2036; ++c) sizes.push_back(c);
    for (size_t size : sizes) {
        // A comment of "PK" bytes without the rest of a signature must not confuse the search.
        std::string comment(size, 'P');
        // Alternating 'P' and 'K' gives many partial signature matches for every comment length,
        // odd or even.
        for (size_t i = 1; i < size; i += 2) comment[i] = 'K';
        Handle h = Open(Write(ZipWriter().Add(testsupport::UnixFile("a", "abc")).SetComment(comment)));
        ASSERT_TRUE(h) << "comment " << size;
        // Reading the item's size shows that the record found led to the right directory, not just
        // that some signature was found.
        EXPECT_EQ(Item(h.get(), 0).uncompressedSize, 3);
    }
    // An end record further back than the largest comment allows is not searched for.
    const std::string far =
        ZipWriter().Add(testsupport::UnixFile("a", "abc")).Build() + std::string(65536, 'x');
    // 65536 trailing bytes push the record further from the end than the largest comment plus the
    // record allows, so opening fails.
    EXPECT_EQ(ZipReaderOpen(platform::NarrowToWide(WriteBytes(far))), nullptr);
}

// An archive with arbitrary bytes in front of it must still list and extract.
TEST_F(ZipReaderTest, ReadsArchivesWithBytesInFront) {
    ZipWriter w;
    // Three thousand bytes precede the archive proper. The reader must still reach the encrypted
    // member's header and data.
    w.SetPrefix(std::string(3000, '#'));
    w.Add(Encrypted(testsupport::UnixFile("fs/etc/os-release", "NAME=x\n")));
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    EXPECT_EQ(ExtractAll(h.get()), kZipOk);
    EXPECT_EQ(Slurp(out / "fs/etc/os-release"), "NAME=x\n");
}

// The names that the lookup reports after cleaning, paired with the names as stored.
TEST_F(ZipReaderTest, CleansStoredNames) {
    struct Case {
        const char* stored;
        const wchar_t* cleaned;
    };
    // Drive letters and leading separators are dropped, and each ".." removes the segment before
    // it, with either slash. A leading ".." with nothing before it is dropped. "a/b/../../c"
    // becomes "c". "x/.." stays as stored, and extraction refuses it later. UTF-8 names come back
    // as wide characters.
    const Case cases[] = {
        {"C:/x/y", L"x/y"},
        {"/x/y", L"x/y"},
        {"a/../b", L"b"},
        {"a\\..\\b\\c", L"b\\c"},
        {"../x", L"x"},
        {"..\\..\\x", L"x"},
        {"//C:\\..\\x", L"x"},
        {"a/b/../../c", L"c"},
        {"fs/etc/os-release", L"fs/etc/os-release"},
        {"x/..", L"x/.."},
        {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
    };
    ZipWriter w;
    for (const Case& c : cases) w.Add(testsupport::UnixFile(c.stored, "d"));
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        EXPECT_STREQ(Item(h.get(), i).name, cases[i].cleaned) << cases[i].stored;
    }
}

// The reported attributes depend on the host byte, not on the bits alone.
TEST_F(ZipReaderTest, AttributesFollowTheHost) {
    struct Case {
        uint8_t host;
        uint32_t external;
        uint32_t attributes;
    };
    // For hosts that keep a Unix mode, the upper 16 bits decide: a regular file gives 0x20, a
    // directory 0x30, and a mode without the owner write bit adds read-only 0x01. For example,
    // 0100444 gives 0x20 | 0x01 = 0x21. The Unix case with 0x27 has mode zero, so it gives 0x21 as
    // well. For the other host values the low bits pass through.
    const Case cases[] = {
        {testsupport::kHostUnix, 0100644u << 16, 0x20},
        {testsupport::kHostUnix, (040755u << 16) | 0x10, 0x30},
        {testsupport::kHostUnix, 0100444u << 16, 0x21},
        {19, 0100755u << 16, 0x20},            // another host that keeps a Unix mode
        {testsupport::kHostUnix, 0x27, 0x21},  // DOS bits mean nothing there
        {testsupport::kHostDos, 0x20, 0x20},
        {testsupport::kHostDos, 0x10, 0x10},
        {testsupport::kHostDos, 0x02, 0x02},
        {testsupport::kHostDos, 0x27, 0x27},
        {testsupport::kHostDos, 0x81A40000u | 0x01, 0x01},  // the upper half means nothing there
        {7, 0x04, 0x04},
        {testsupport::kHostNtfs, 0x31, 0x31},
        {14, 0x03, 0x03},
    };
    ZipWriter w;
    for (const Case& c : cases) {
        ZipMember m = testsupport::UnixFile("f", "x");
        // Every member is named "f". Items are told apart only by index, which follows the order
        // of the table.
        m.host = c.host;
        m.externalAttributes = c.external;
        w.Add(m);
    }
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        EXPECT_EQ(Item(h.get(), i).attributes, cases[i].attributes) << "case " << i;
    }
}

// Pins TZ to a fixed offset so that converting DOS local times gives known results.
class ZipReaderTimes : public ZipReaderTest {
  protected:
    void SetUp() override {
        ZipReaderTest::SetUp();
        // The current TZ is saved so TearDown can restore it, or unset it if it was absent.
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) savedTz = tz;
        hadTz = tz != nullptr;
        setenv("TZ", "XYZ-3", 1);  // three hours ahead of UTC, no daylight saving
        // tzset makes the C library read TZ again. Without it, local-time conversions could keep
        // using the old zone.
        tzset();
    }
    void TearDown() override {
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        ZipReaderTest::TearDown();
    }
    // Builds a FileTime from calendar fields taken as UTC, for comparison with what the reader
    // derives from a DOS local time.
    static platform::FileTime Utc(int year, int month, int day, int hour, int minute, int second) {
        platform::SystemTime st;
        st.wYear = static_cast<uint16_t>(year);
        st.wMonth = static_cast<uint16_t>(month);
        st.wDay = static_cast<uint16_t>(day);
        st.wHour = static_cast<uint16_t>(hour);
        st.wMinute = static_cast<uint16_t>(minute);
        st.wSecond = static_cast<uint16_t>(second);
        platform::FileTime t = 0;
        EXPECT_TRUE(platform::SystemTimeToFileTime(st, &t));
        return t;
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(ZipReaderTimes, DosTimeIsLocalAndUtBlocksReplaceSingleTimes) {
    const platform::FileTime dos = Utc(2024, 5, 17, 10, 45, 30);  // 13:45:30 local
    // The UT values the cases expect, converted with the same helper the reader's results are
    // compared against.
    const platform::FileTime m = platform::UnixTimeToFileTime(1700000000);
    const platform::FileTime a = platform::UnixTimeToFileTime(1600000000);
    const platform::FileTime c = platform::UnixTimeToFileTime(-86400);  // signed: before 1970
    struct Case {
        const char* what;
        std::optional<testsupport::UtBlock> ut;
        std::string before;  // other blocks in front
        platform::FileTime access, creation, modification;
    };
    // Each time present in the UT block replaces one of the three times, and the rest keep the DOS
    // time. As the cases pair them, flag 1 carries modification, 2 access and 4 creation. Flags 7
    // set all three, and 3 set access and modification.
    const Case cases[] = {
        {"no UT block", std::nullopt, "", dos, dos, dos},
        {"modification only", testsupport::UtBlock{1, 1700000000, 0, 0}, "", dos, dos, m},
        {"access only", testsupport::UtBlock{2, 0, 1600000000, 0}, "", a, dos, dos},
        {"all three", testsupport::UtBlock{7, 1700000000, 1600000000, -86400}, "", a, c, m},
        {"after another block", testsupport::UtBlock{3, 1700000000, 1600000000, 0},
         std::string("ux\x04\0abcd", 8), a, dos, m},
    };
    ZipWriter w;
    for (const Case& cs : cases) {
        ZipMember mem = testsupport::UnixFile("f", "x");
        if (!cs.before.empty()) {
            // Put the other block first: rebuild the extra by hand.
            mem.localExtra = cs.before;
            // The other block sits ahead of the UT block, so the reader must step over a block
            // with another tag to find it.
            std::string ut = "UT";
            // The flags byte comes first, then each time as four little-endian bytes. Only mtime
            // and atime are written, matching flags 3.
            std::string values(1, static_cast<char>(cs.ut->flags));
            auto put = [&](int32_t v) {
                for (int i = 0; i < 4; ++i)
                    values.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
            };
            put(cs.ut->mtime);
            put(cs.ut->atime);
            // The data length is one flags byte plus two four-byte values, which is 9. The high
            // byte of the length is zero.
            ut.push_back(static_cast<char>(values.size()));
            ut.push_back('\0');
            mem.localExtra += ut + values;
        } else {
            mem.ut = cs.ut;
        }
        w.Add(mem);
    }
    // A "UT" block only in the central directory is not read.
    ZipMember central = testsupport::UnixFile("f", "x");
    central.centralExtra = std::string("UT\x05\0\x01\x00\xF1\x53\x65", 9);
    w.Add(central);
    // A block whose flags promise more values than it holds gives what it holds.
    ZipMember shortBlock = testsupport::UnixFile("f", "x");
    shortBlock.localExtra = std::string("UT\x05\0\x07\x00\xF1\x53\x65", 9);
    w.Add(shortBlock);

    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const ZipItemInfo info = Item(h.get(), i);
        EXPECT_EQ(info.accessTime, cases[i].access) << cases[i].what;
        EXPECT_EQ(info.creationTime, cases[i].creation) << cases[i].what;
        EXPECT_EQ(info.modificationTime, cases[i].modification) << cases[i].what;
    }
    // The two extra members follow the table's cases: first the one whose UT block is only in the
    // central directory, then the short block.
    const ZipItemInfo centralOnly = Item(h.get(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(centralOnly.modificationTime, dos);
    const ZipItemInfo truncated = Item(h.get(), static_cast<int>(std::size(cases)) + 1);
    // Only the modification time comes from the short block. The access time falls back to the DOS
    // time.
    EXPECT_EQ(truncated.modificationTime, platform::UnixTimeToFileTime(1700000000));
    EXPECT_EQ(truncated.accessTime, dos);

    // Extraction stamps the file with the item's times.
    ASSERT_EQ(ZipReaderExtractItem(h.get(), 3, L"stamped"), kZipOk);
    // Item 3 is the "all three" case, so the file gets its UT modification and access times.
    // Creation time is not checked, because stat has no field for it.
    struct stat st {};
    ASSERT_EQ(stat((out / "stamped").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(st.st_atime, 1600000000);
}

// Every kind of member is extracted to its own directory, and the bytes must match.
TEST_F(ZipReaderTest, ExtractsEveryKindOfMember) {
    struct Case {
        const char* what;
        uint16_t method;
        bool encrypted;
        bool descriptor;
        size_t size;
    };
    // Combines method, encryption and descriptor, with sizes that include zero and exactly 16384
    // bytes.
    const Case cases[] = {
        {"stored", 0, false, false, 40000},
        {"deflated", 8, false, false, 100000},
        {"stored, encrypted", 0, true, false, 40000},
        {"deflated, encrypted", 8, true, false, 100000},
        {"deflated, encrypted, descriptor", 8, true, true, 70000},
        {"stored, encrypted, descriptor", 0, true, true, 16384},
        {"deflated, descriptor", 8, false, true, 5},
        {"empty stored", 0, false, false, 0},
        {"empty deflated, encrypted", 8, true, false, 0},
    };
    ZipWriter w;
    // Item 0 is the directory entry, so case i is item i + 1.
    w.Add(testsupport::UnixDir("fs/"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Seed i + 1 gives every file distinct content, so a member read from the wrong place
        // would show.
        ZipMember m =
            testsupport::UnixFile("fs/d" + std::to_string(i) + "/item", Pattern(cases[i].size, i + 1));
        m.method = cases[i].method;
        if (cases[i].encrypted) m.password = kPassword;
        m.dataDescriptor = cases[i].descriptor;
        w.Add(m);
    }
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    ASSERT_EQ(ExtractAll(h.get()), kZipOk);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const fs::path file = out / "fs" / ("d" + std::to_string(i)) / "item";
        ASSERT_TRUE(fs::is_regular_file(file)) << cases[i].what;
        EXPECT_EQ(Slurp(file), Pattern(cases[i].size, i + 1)) << cases[i].what;
    }
    // Item 3 is case 2, stored and encrypted: 40000 data bytes plus the 12-byte encryption header
    // give a compressed size of 40012.
    const ZipItemInfo encrypted = Item(h.get(), 3);
    EXPECT_EQ(encrypted.uncompressedSize, 40000);
    EXPECT_EQ(encrypted.compressedSize, 40012);  // the encryption header counts
}

// Directories and files are extracted one item at a time, out of order, as an updater would.
TEST_F(ZipReaderTest, VersionRecordTreeIsCreatedStepByStep) {
    ZipWriter w;
    w.Add(testsupport::UnixDir("fs/"))
        .Add(testsupport::UnixDir("fs/etc/"))
        .Add(Encrypted(testsupport::UnixFile("fs/etc/os-release", "VERSION=1.2\n")))
        .Add(Encrypted(testsupport::UnixFile("vorn/mic_array/updater/script", "f:a:::b\n")));
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    // A directory item reports 0x30 in its attributes.
    EXPECT_EQ(Item(h.get(), 0).attributes, 0x30u);
    // Extracting a directory item creates the directory and nothing inside it.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, Item(h.get(), 0).name), kZipOk);
    EXPECT_TRUE(fs::is_directory(out / "fs"));
    EXPECT_TRUE(fs::is_empty(out / "fs"));
    // A file whose directories have no entries of their own gets them anyway.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 3, Item(h.get(), 3).name), kZipOk);
    EXPECT_EQ(Slurp(out / "vorn/mic_array/updater/script"), "f:a:::b\n");
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, Item(h.get(), 2).name), kZipOk);
    EXPECT_EQ(Slurp(out / "fs/etc/os-release"), "VERSION=1.2\n");
    // A base directory given without its separator, and one that does not exist yet.
    ASSERT_EQ(ZipReaderSetBaseDir(h.get(), platform::NarrowToWide((root / "second").string())), kZipOk);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, Item(h.get(), 2).name), kZipOk);
    EXPECT_EQ(Slurp(root / "second/fs/etc/os-release"), "VERSION=1.2\n");
}

// A wrong password must be reported before any byte of the member reaches the target.
TEST_F(ZipReaderTest, WrongPasswordIsFoundBeforeAnyDataIsWritten) {
    // Both methods, with and without a descriptor, because with a descriptor the check byte comes
    // from the time instead of the CRC.
    for (bool descriptor : {false, true}) {
        for (uint16_t method : {0, 8}) {
            ZipMember m = Encrypted(testsupport::UnixFile("secret", Pattern(50000)),
                                    "ffeeddccbbaa99887766554433221100");
            m.method = method;
            m.dataDescriptor = descriptor;
            Handle h = Open(Write(ZipWriter().Add(m)));
            ASSERT_TRUE(h);
            EXPECT_EQ(Item(h.get(), 0).uncompressedSize, 50000);  // listing needs no password
            EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"secret"), kZipWrongPassword);
            EXPECT_EQ(ZipLastError, kZipWrongPassword);
            // The target file is created but stays empty, since the check fails before the first
            // write.
            EXPECT_EQ(fs::file_size(out / "secret"), 0u);
        }
    }
}

// Members whose data is damaged open and list, but fail to extract with kZipReadFailed.
TEST_F(ZipReaderTest, DamagedMembersFailTheirExtraction) {
    struct Case {
        const char* what;
        ZipMember member;
        std::function<void(std::string&, const ZipLayout&)> damage;
    };
    auto stored = [](std::string data) {
        ZipMember m = testsupport::UnixFile("item", std::move(data));
        m.method = 0;
        return m;
    };
    ZipMember badCrcStored = stored(Pattern(30000));
    badCrcStored.crc = 0x12345678;
    ZipMember badCrcDeflated = testsupport::UnixFile("item", Pattern(30000));
    badCrcDeflated.crc = 0x12345678;
    ZipMember badCrcEncrypted = Encrypted(testsupport::UnixFile("item", Pattern(30000)));
    badCrcEncrypted.crc = 0x12345678;
    badCrcEncrypted.dataDescriptor = true;  // the check byte then comes from the time
    // Returns a damage function that sets the uncompressed size in both the local header and the
    // directory entry. The headers then still agree, and only the data disagrees with them.
    auto setSizes = [](uint32_t size) {
        return [size](std::string& b, const ZipLayout& l) {
            testsupport::PutU32(b, l.local[0] + testsupport::kLocalSize, size);
            testsupport::PutU32(b, l.central[0] + testsupport::kCentralSize, size);
        };
    };
    const std::vector<Case> cases = {
        {"CRC-32 differs, stored", badCrcStored, nullptr},
        {"CRC-32 differs, deflated", badCrcDeflated, nullptr},
        {"CRC-32 differs, encrypted with descriptor", badCrcEncrypted, nullptr},
        // The stored bytes run out before the size the directory gives.
        {"stored bytes run short", stored(Pattern(20000)), setSizes(20001)},
        {"stored, encryption header cut", Encrypted(stored("")),
         [](std::string& b, const ZipLayout& l) {
             // A compressed size of 5 is shorter than the 12-byte encryption header. The
             // uncompressed size of 1 keeps the sizes consistent.
             testsupport::PutU32(b, l.local[0] + testsupport::kLocalCompressedSize, 5);
             testsupport::PutU32(b, l.central[0] + testsupport::kCentralCompressedSize, 5);
             testsupport::PutU32(b, l.local[0] + testsupport::kLocalSize, 1);
             testsupport::PutU32(b, l.central[0] + testsupport::kCentralSize, 1);
         }},
        // A deflate stream that ends before the size the directory gives.
        {"deflate ends early", testsupport::UnixFile("item", Pattern(20000)), setSizes(20001)},
        {"deflate data garbled", testsupport::UnixFile("item", Pattern(20000)),
         [](std::string& b, const ZipLayout& l) {
             // The 30 header bytes and the four-byte name "item" lead to the data. From 100 bytes
             // into it, 64 bytes become 0xFF.
             for (size_t i = 0; i < 64; ++i) b[l.local[0] + 30 + 4 + 100 + i] = static_cast<char>(0xFF);
         }},
        {"deflate data cut", testsupport::UnixFile("item", Pattern(20000)),
         [](std::string& b, const ZipLayout& l) {
             // Both headers claim only 50 compressed bytes, which cuts the deflate stream short.
             const uint32_t cut = 50;
             testsupport::PutU32(b, l.local[0] + testsupport::kLocalCompressedSize, cut);
             testsupport::PutU32(b, l.central[0] + testsupport::kCentralCompressedSize, cut);
         }},
    };
    for (const Case& c : cases) {
        ZipLayout layout;
        std::string bytes = ZipWriter().Add(c.member).Build(&layout);
        // The CRC cases have no damage function. The member's wrong CRC is the whole fault.
        if (c.damage) c.damage(bytes, layout);
        Handle h = Open(WriteBytes(bytes));
        ASSERT_TRUE(h) << c.what;
        // Every kind of damage surfaces as a read failure during extraction, while opening still
        // succeeds.
        EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"item"), kZipReadFailed) << c.what;
        EXPECT_EQ(ZipLastError, kZipReadFailed) << c.what;
    }
}

// A local header that disagrees with the directory is refused already when the item is listed.
TEST_F(ZipReaderTest, LocalHeadersThatDisagreeAreRefusedWhenListed) {
    struct Case {
        const char* what;
        bool descriptor;
        std::function<void(std::string&, const ZipLayout&)> damage;
        ZipResult result;
    };
    // Changes a 16-bit field in both the local header and the directory entry. The headers agree,
    // and only the value itself is refused.
    auto both = [](size_t local, size_t central, uint16_t v) {
        return [=](std::string& b, const ZipLayout& l) {
            testsupport::PutU16(b, l.local[0] + local, v);
            testsupport::PutU16(b, l.central[0] + central, v);
        };
    };
    // Changes a 32-bit field in the local header only, so it disagrees with the directory entry.
    auto localU32 = [](size_t field, uint32_t v) {
        return [=](std::string& b, const ZipLayout& l) { testsupport::PutU32(b, l.local[0] + field, v); };
    };
    // Methods 12 and 14 are refused even though both headers agree. Every other case makes the
    // local header disagree or run past the file, except the descriptor case, where the local CRC
    // is not compared.
    const std::vector<Case> cases = {
        {"method 12", false, both(testsupport::kLocalMethod, testsupport::kCentralMethod, 12),
         kZipBadLocalHeader},
        {"method 14", false, both(testsupport::kLocalMethod, testsupport::kCentralMethod, 14),
         kZipBadLocalHeader},
        {"local signature", false, localU32(0, 0x04034B51), kZipBadLocalHeader},
        {"local method", false,
         [](std::string& b, const ZipLayout& l) {
             testsupport::PutU16(b, l.local[0] + testsupport::kLocalMethod, 0);
         },
         kZipBadLocalHeader},
        {"local CRC", false, localU32(testsupport::kLocalCrc, 1), kZipBadLocalHeader},
        {"local compressed size", false, localU32(testsupport::kLocalCompressedSize, 1), kZipBadLocalHeader},
        {"local size", false, localU32(testsupport::kLocalSize, 1), kZipBadLocalHeader},
        {"local name length", false,
         [](std::string& b, const ZipLayout& l) {
             testsupport::PutU16(b, l.local[0] + testsupport::kLocalNameLength, 3);
         },
         kZipBadLocalHeader},
        {"local offset past the end", false,
         [](std::string& b, const ZipLayout& l) {
             // An offset near 2 GiB lies far beyond the end of this small file.
             testsupport::PutU32(b, l.central[0] + testsupport::kCentralLocalOffset, 0x7FFFFFF0);
         },
         kZipBadLocalHeader},
        // The header must carry the entry's own name, byte for byte.
        {"local name differs", false,
         [](std::string& b, const ZipLayout& l) { b[l.local[0] + 30 + 3] = 'x'; }, kZipBadLocalHeader},
        {"local name differs in case", false,
         [](std::string& b, const ZipLayout& l) { b[l.local[0] + 30] = 'I'; }, kZipBadLocalHeader},
        {"descriptor, local name differs", true,
         [](std::string& b, const ZipLayout& l) { b[l.local[0] + 30 + 1] = 'T'; }, kZipBadLocalHeader},
        {"local extra past the end", false,
         [](std::string& b, const ZipLayout& l) {
             testsupport::PutU16(b, l.local[0] + testsupport::kLocalExtraLength, 0xFFFF);
         },
         kZipBadLocalExtra},
        // With a descriptor the local CRC and sizes are not known to the writer.
        {"descriptor, zero local sizes", true, localU32(testsupport::kLocalCrc, 7), kZipOk},
    };
    for (const Case& c : cases) {
        ZipLayout layout;
        ZipMember m = testsupport::UnixFile("item", "some data");
        m.dataDescriptor = c.descriptor;
        std::string bytes = ZipWriter().Add(m).Build(&layout);
        // Every case has a damage function, so it is called without a null check.
        c.damage(bytes, layout);
        Handle h = Open(WriteBytes(bytes));
        ASSERT_TRUE(h) << c.what;
        ZipItemInfo info;
        // Listing and extracting report the same code, so a caller sees the bad header before
        // anything is written.
        EXPECT_EQ(ZipReaderGetItem(h.get(), 0, &info), c.result) << c.what;
        EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"item"), c.result) << c.what;
        // The target exists only in the accepted case.
        EXPECT_EQ(fs::exists(out / "item"), c.result == kZipOk) << c.what;
    }
}

// One member, one place: entries whose members share bytes could expand a small archive to
// any size, so such an archive does not open and nothing is extracted.
TEST_F(ZipReaderTest, ArchivesWhoseMembersOverlapDoNotOpen) {
    // Overlap between members is detected when the archive is opened, before any item is read.
    struct Case {
        const char* what;
        std::function<void(std::string&, const ZipLayout&)> damage;
        bool opens;
    };
    // Returns a damage function that points one directory entry at the offset that where computes
    // from the layout.
    auto pointAt = [](size_t entry, std::function<size_t(const ZipLayout&)> where) {
        return [=](std::string& b, const ZipLayout& l) {
            testsupport::PutU32(b, l.central[entry] + testsupport::kCentralLocalOffset,
                                static_cast<uint32_t>(where(l)));
        };
    };
    const Case cases[] = {
        {"untouched", nullptr, true},
        {"a second entry naming the first member's header",
         pointAt(1, [](const ZipLayout& l) { return l.local[0]; }), false},
        {"the last entry naming the first member's header",
         pointAt(3, [](const ZipLayout& l) { return l.local[0]; }), false},
        // A copy of member 1's header and data planted inside member 0's stored data.
        {"a header inside another member's data",
         [](std::string& b, const ZipLayout& l) {
             // Member 1's header, name and data: every byte from its header up to member 2's
             // header.
             const std::string member1 = b.substr(l.local[1], l.local[2] - l.local[1]);
             // The 30 header bytes and the two-byte name "m0" lead to member 0's data. The copy
             // starts 100 bytes into it, and the directory entry is pointed there.
             const size_t inside = l.local[0] + 30 + 2 + 100;
             b.replace(inside, member1.size(), member1);
             testsupport::PutU32(b, l.central[1] + testsupport::kCentralLocalOffset,
                                 static_cast<uint32_t>(inside));
         },
         false},
        // Member 0's extra field would run one byte into member 1's header.
        {"an extra field reaching into the next member",
         [](std::string& b, const ZipLayout& l) {
             // The gap from member 0's header to member 1's is 30 + 2 + extra + 4000. An extra
             // length of that gap minus 32 and 4000, plus one, ends the extra field and the data
             // one byte inside member 1's header.
             testsupport::PutU16(b, l.local[0] + testsupport::kLocalExtraLength,
                                 static_cast<uint16_t>(l.local[1] - l.local[0] - 30 - 2 - 4000 + 1));
         },
         false},
        {"an extra field ending where the next member begins",
         [](std::string& b, const ZipLayout& l) {
             // Without that extra byte, the data end exactly where member 1's header begins, which
             // is allowed.
             testsupport::PutU16(b, l.local[0] + testsupport::kLocalExtraLength,
                                 static_cast<uint16_t>(l.local[1] - l.local[0] - 30 - 2 - 4000));
         },
         true},
        // Member 3's data claims two bytes more, the first two bytes of the central directory.
        {"the last member running into the directory",
         [](std::string& b, const ZipLayout& l) {
             // Stored data of 4002 bytes end two bytes inside the central directory. This case
             // expects the archive to open.
             testsupport::PutU32(b, l.local[3] + testsupport::kLocalCompressedSize, 4002);
             testsupport::PutU32(b, l.central[3] + testsupport::kCentralCompressedSize, 4002);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipLayout layout;
        ZipWriter w;
        for (int i = 0; i < 4; ++i) {
            ZipMember m =
                testsupport::UnixFile("m" + std::to_string(i), Pattern(4000, static_cast<uint32_t>(i + 1)));
            m.method = 0;
            w.Add(m);
        }
        std::string bytes = w.Build(&layout);
        if (c.damage) c.damage(bytes, layout);
        Handle h = Open(WriteBytes(bytes));
        // Only the untouched case, the exact fit and the run into the directory open.
        EXPECT_EQ(h != nullptr, c.opens);
        EXPECT_EQ(ZipLastError, c.opens ? kZipOk : kZipOpenFailed);
        // No case extracts anything, so an empty out shows that opening alone writes nothing.
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// A small package whose many entries all name one member's header would expand to many times
// its size; it is refused before anything is written.
TEST_F(ZipReaderTest, ManyEntriesNamingOneMemberWriteNothing) {
    ZipLayout layout;
    ZipWriter w;
    // A 1 MiB member of zero bytes, followed by 300 one-byte members.
    w.Add(Encrypted(testsupport::UnixFile("payload/big", std::string(1 << 20, '\0'))));
    for (int i = 0; i < 300; ++i)
        w.Add(Encrypted(testsupport::UnixFile("payload/" + std::to_string(i), "x")));
    std::string bytes = w.Build(&layout);
    // Entries 1 to 300 all point at the big member's header, so extracting each would write about
    // 1 MiB, some 300 MiB from one stored copy.
    for (int i = 1; i <= 300; ++i) {
        testsupport::PutU32(bytes, layout.central[static_cast<size_t>(i)] + testsupport::kCentralLocalOffset,
                            static_cast<uint32_t>(layout.local[0]));
    }
    // Refused at opening, which is why out stays empty.
    EXPECT_EQ(Open(WriteBytes(bytes)), nullptr);
    EXPECT_EQ(ZipLastError, kZipOpenFailed);
    EXPECT_TRUE(fs::is_empty(out));
    // With every entry naming its own member the same package opens and extracts.
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    EXPECT_EQ(ExtractAll(h.get()), kZipOk);
    EXPECT_EQ(fs::file_size(out / "payload/big"), 1u << 20);
}

// Items can be asked for in any order, and each lookup returns the item at the requested index.
TEST_F(ZipReaderTest, WalksUpAndRestartsFromALowerIndex) {
    ZipWriter w;
    for (int i = 0; i < 6; ++i) {
        ZipMember m = testsupport::UnixFile("m" + std::to_string(i), "content " + std::to_string(i));
        // Comments of 7·i bytes and extras of 4·i bytes give every directory entry a different
        // length. Stepping to the next entry must therefore use each entry's own lengths.
        m.comment = std::string(static_cast<size_t>(i) * 7, 'c');  // entries of different lengths
        m.centralExtra = std::string(static_cast<size_t>(i) * 4, '\0');
        w.Add(m);
    }
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    // The sequence walks up, then jumps back to lower indexes, so the reader must restart its
    // walk, not only move forward.
    for (int i : {0, 1, 2, 3, 4, 5, 1, 4, 0, 5}) {
        const ZipItemInfo info = Item(h.get(), i);
        EXPECT_EQ(info.index, i);
        EXPECT_EQ(platform::WideToNarrow(info.name), "m" + std::to_string(i));
    }
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, L"two"), kZipOk);
    EXPECT_EQ(Slurp(out / "two"), "content 2");
}

TEST_F(ZipReaderTest, UnreadableEntryStopsTheWalk) {
    ZipLayout layout;
    ZipWriter w;
    for (int i = 0; i < 4; ++i) w.Add(testsupport::UnixFile("m" + std::to_string(i), "x"));
    std::string bytes = w.Build(&layout);
    // Opening still succeeds, and the walk fails only when it reaches entry 1. Every index from 1
    // up fails while index 0 works.
    testsupport::PutU32(bytes, layout.central[1], 0x02014B51);  // entry 1 signature
    Handle h = Open(WriteBytes(bytes));
    ASSERT_TRUE(h);
    ZipItemInfo info;
    EXPECT_EQ(ZipReaderGetItem(h.get(), 1, &info), kZipBadLocalHeader);
    EXPECT_EQ(ZipReaderGetItem(h.get(), 3, &info), kZipBadLocalHeader);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, L"m2"), kZipBadLocalHeader);
    EXPECT_FALSE(fs::exists(out / "m2"));
    // Going back to index 0 restarts the walk and succeeds despite the broken entry further on.
    EXPECT_EQ(ZipReaderGetItem(h.get(), 0, &info), kZipOk);
    // The cached item is still extracted from its own data after the failed step.
    EXPECT_EQ(ZipReaderGetItem(h.get(), 2, &info), kZipBadLocalHeader);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"m0"), kZipOk);
    EXPECT_EQ(Slurp(out / "m0"), "x");
}

// A repeated lookup of the latest item is served from the reader's cache, not from the file.
TEST_F(ZipReaderTest, SameItemTwiceComesFromTheCache) {
    ZipLayout layout;
    // The first member is longer than the reader's read-ahead, so that its header is read anew.
    ZipMember first = testsupport::UnixFile("a", Pattern(3 * kZipStreamWindowSize));
    first.method = 0;
    // The layout gives the end record's offset, which is the length to wipe.
    const std::string path = Write(ZipWriter().Add(first).Add(testsupport::UnixFile("b", "2")), &layout);
    Handle h = Open(path);
    ASSERT_TRUE(h);
    EXPECT_STREQ(Item(h.get(), 1).name, L"b");
    // Wipe the members and the central directory under the open handle (the directory itself
    // was read whole at opening).
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Zeros from offset 0 up to the end record cover both members and the central directory, and
    // leave only the end record.
    const std::string zeros(layout.endRecord, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    close(fd);
    // Item 1 was the latest lookup, so it comes from the cache despite the wiped file.
    EXPECT_STREQ(Item(h.get(), 1).name, L"b");
    ZipItemInfo info;
    // Item 0 needs its local header read again from the wiped bytes, so the lookup fails.
    EXPECT_EQ(ZipReaderGetItem(h.get(), 0, &info), kZipBadLocalHeader);
}

// Extraction never writes outside the base directory, neither through climbing names nor through
// links planted in it.
TEST_F(ZipReaderTest, ExtractionStaysInsideTheBaseDirectory) {
    const fs::path outside = root / "outside";
    fs::create_directory(outside);
    // The file outside the base directory whose content and sole presence are checked at the end.
    std::ofstream(outside / "victim") << "keep";
    // Links planted in the base directory before the extraction.
    fs::create_directory_symlink(outside, out / "linkdir");
    fs::create_symlink(outside / "victim", out / "linkfile");

    struct Case {
        const char* stored;
        const wchar_t* passed;  // null: the cleaned item name
        ZipResult result;
        const char* lands;  // relative to the base directory, or null
    };
    // Stored and passed names that climb out are cleaned and land inside the base: "a/./../../b"
    // lands at "b". Names still ending in "..", and any path through a planted link, are refused.
    const Case cases[] = {
        {"../../outside/victim", nullptr, kZipOk, "outside/victim"},
        {"x/..", nullptr, kZipOpenFailed, nullptr},
        {"..", nullptr, kZipOpenFailed, nullptr},
        {"a/./../../b", nullptr, kZipOk, "b"},
        {"linkdir/victim", nullptr, kZipOpenFailed, nullptr},
        {"linkdir/new/file", nullptr, kZipOpenFailed, nullptr},
        {"linkfile", nullptr, kZipOpenFailed, nullptr},
        {"plain", L"/abs/path", kZipOk, "abs/path"},
        {"plain", L"../../outside/victim", kZipOk, "outside/victim"},
        {"plain", L"q/../../../victim", kZipOk, "victim"},
        {"plain", L"q/..", kZipOpenFailed, nullptr},
    };
    ZipWriter w;
    for (const Case& c : cases) w.Add(testsupport::UnixFile(c.stored, "evil"));
    w.Add(testsupport::UnixDir("linkdir/sub/"));
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const Case& c = cases[i];
        const ZipItemInfo info = Item(h.get(), i);
        // A null passed name means extracting under the item's own cleaned name.
        const std::wstring name = c.passed ? std::wstring(c.passed) : std::wstring(info.name);
        EXPECT_EQ(ZipReaderExtractItem(h.get(), i, name), c.result) << c.stored;
        if (c.lands) {
            EXPECT_EQ(Slurp(out / c.lands), "evil") << c.stored;
            // Removed, so a later case that lands on the same path starts from nothing.
            fs::remove_all(out / c.lands);
        }
    }
    // The directory item below the linked directory is refused as well.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), static_cast<int>(std::size(cases)), L"linkdir/sub/"),
              kZipOpenFailed);
    // A name with a NUL inside would name another file once passed to the system.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, std::wstring_view(L"a\0b", 3)), kZipOpenFailed);
    // Nothing is created under the part of the name before the NUL.
    EXPECT_FALSE(fs::exists(out / "a"));
    EXPECT_EQ(Slurp(outside / "victim"), "keep");
    // outside still holds exactly one entry, the untouched victim.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// Names and paths that are too long fail outright, and nothing is created under a cut-down path.
TEST_F(ZipReaderTest, LongNamesAndPathsFailWithoutTruncation) {
    // "d/" plus 257 bytes makes 259, which still lists. The 260-byte name is refused.
    const std::string name259 = "d/" + std::string(257, 'n');
    const std::string name260 = std::string(260, 'n');
    ZipWriter w;
    w.Add(testsupport::UnixFile(name259, "x"))
        .Add(testsupport::UnixFile(name260, "x"))
        .Add(testsupport::UnixFile("short", "x"));
    // 130 two-byte characters: 260 bytes, too long although 130 units would fit.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";
    w.Add(testsupport::UnixFile(wide, "x"));
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    EXPECT_EQ(Item(h.get(), 0).name, platform::NarrowToWide(name259));
    ZipItemInfo info;
    // Items 1 and 3 are refused at listing, since both stored names are 260 bytes long.
    EXPECT_EQ(ZipReaderGetItem(h.get(), 1, &info), kZipBadLocalHeader);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 1, L"n"), kZipBadLocalHeader);
    EXPECT_EQ(ZipReaderGetItem(h.get(), 3, &info), kZipBadLocalHeader);
    // Base directory plus name over the path limit: nothing is created, not even a shorter path.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, platform::NarrowToWide(name259)), kZipOpenFailed);
    EXPECT_TRUE(fs::is_empty(out));
    // The longest base directory that fits, and one unit more.
    const std::wstring wout = platform::NarrowToWide(out.string()) + L"/";
    // The fill makes the base exactly 259 units with its trailing separator: wout's length, plus
    // 258 minus that length in 'b's, plus the final '/'.
    const std::wstring longest = wout + std::wstring(259 - wout.size() - 1, L'b') + L"/";
    ASSERT_EQ(longest.size(), 259u);
    EXPECT_EQ(ZipReaderSetBaseDir(h.get(), longest), kZipOk);
    // 259 units of base plus "short" make 264 units, which is refused.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, L"short"), kZipOpenFailed);  // 264 units
    // One more unit makes 260, which the setter refuses outright.
    EXPECT_EQ(ZipReaderSetBaseDir(h.get(), longest + L"c"), kZipBadArgument);
    // An unusable base directory blocks extraction instead of falling back to another one.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, L"s"), kZipOpenFailed);
    EXPECT_TRUE(fs::is_empty(out));
    // Restoring a base that fits makes extraction work again.
    EXPECT_EQ(ZipReaderSetBaseDir(h.get(), wout), kZipOk);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, L"short"), kZipOk);
}

// Failures at creating or writing the target are reported with their own codes.
TEST_F(ZipReaderTest, TargetThatCannotBeCreatedOrWritten) {
    ZipWriter w;
    // Mode 0100444 has no write bit, so the extracted file is read-only.
    w.Add(testsupport::UnixFile("ro", "data", 0100444))
        .Add(testsupport::UnixFile("blocked/f", "data"))
        .Add(testsupport::UnixFile("full", Pattern(70000)))
        .Add(testsupport::UnixDir("blocked/"));
    Handle h = Open(Write(w));
    ASSERT_TRUE(h);
    // A read-only item comes out read-only; creating it again fails as it would on Windows.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"ro"), kZipOk);
    EXPECT_EQ(fs::status(out / "ro").permissions() & fs::perms::owner_write, fs::perms::none);
    // Root is not stopped by a missing write permission, so the repeat is only checked for other
    // users.
    if (geteuid() != 0) {
        EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"ro"), kZipOpenFailed);
    }
    // A file where a directory of the item belongs: the directory item passes unreported,
    // the file below it cannot be created.
    std::ofstream(out / "blocked") << "file";
    // The directory item succeeds although a plain file already has its name.
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 3, L"blocked/"), kZipOk);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 1, L"blocked/f"), kZipOpenFailed);
    // Writes that fail.
    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(ZipReaderSetBaseDir(h.get(), L"/dev"), kZipOk);
        EXPECT_EQ(ZipReaderExtractItem(h.get(), 2, L"full"), kZipWriteFailed);
    }
}

// The password comes from the environment variable, or from the built-in default when the variable
// is unset. A malformed value stops opening.
TEST_F(ZipReaderTest, PasswordSettingIsCheckedBeforeUse) {
    const std::string path = Write(ZipWriter().Add(Encrypted(testsupport::UnixFile("a", "secret data"))));
    // The build's default is used when the variable is unset; it differs from the test password.
    unsetenv(platform::kOtaPasswordVariable);
    {
        Handle h = Open(path);
        ASSERT_TRUE(h);
        // The default differs from the password the member was encrypted with, so the check
        // refuses the data.
        EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"a"), kZipWrongPassword);
    }
    // Empty, uppercase, 31 characters, 33 characters and a non-hex last character.
    for (const char* bad : {"", "00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeef",
                            "00112233445566778899aabbccddeeff0", "00112233445566778899aabbccddeefg"}) {
        setenv(platform::kOtaPasswordVariable, bad, 1);
        // Stderr is captured so the message can be checked for the variable's name and for the
        // absence of its value.
        testing::internal::CaptureStderr();
        ZipLastError = 0;
        EXPECT_EQ(ZipReaderOpen(platform::NarrowToWide(path)), nullptr) << bad;
        EXPECT_EQ(ZipLastError, kZipOpenFailed);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(platform::kOtaPasswordVariable), std::string::npos);
        // The empty value is skipped, because find("") matches at position 0 in any string.
        if (bad[0] != '\0') {
            EXPECT_EQ(err.find(bad), std::string::npos) << "the value must not be printed";
        }
    }
    setenv(platform::kOtaPasswordVariable, kPassword, 1);
    Handle h = Open(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(ZipReaderExtractItem(h.get(), 0, L"a"), kZipOk);
    EXPECT_EQ(Slurp(out / "a"), "secret data");
}

TEST(OtaPasswordSetting, AcceptsOnlyLowercaseHexOfLength32) {
    struct Case {
        const char* value;
        bool valid;
    };
    // Only exactly 32 lowercase hex digits pass. Uppercase, 16 digits, a trailing space, empty and
    // a 'g' all fail.
    for (const Case& c :
         {Case{"0123456789abcdef0123456789abcdef", true}, Case{"ffffffffffffffffffffffffffffffff", true},
          Case{"0123456789ABCDEF0123456789abcdef", false}, Case{"0123456789abcdef", false},
          Case{"0123456789abcdef0123456789abcdef ", false}, Case{"", false},
          Case{"0123456789abcdef0123456789abcdeg", false}}) {
        EXPECT_EQ(platform::IsValidOtaPassword(c.value), c.valid) << c.value;
    }
    // With the variable unset, the built-in fallback is returned, and it must itself pass the same
    // check.
    unsetenv(platform::kOtaPasswordVariable);
    const std::optional<std::string> fallback = platform::GetOtaPassword();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_TRUE(platform::IsValidOtaPassword(*fallback));
}

// Archives made by other writers: Info-ZIP's zip (with -P as packages are made), 7-Zip and
// Python's zipfile. Each is installed by scripts/setup.
class InfoZipInterop : public ZipReaderTest {
  protected:
    void SetUp() override {
        ZipReaderTest::SetUp();
        // Skips every test in the group when zip cannot be found.
        if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
        src = root / "src";
        fs::create_directories(src / "fs/etc");
        fs::create_directories(src / "vorn/mic_array/updater");
        std::ofstream(src / "fs/etc/os-release") << "NAME=mic\nVERSION=2.0\n";
        std::ofstream(src / "vorn/mic_array/updater/payload", std::ios::binary) << Pattern(300000);
        std::ofstream(src / "vorn/mic_array/updater/empty");
        // Owner and group read only, with no write bit, so the payload item is expected to report
        // 0x21.
        fs::permissions(src / "vorn/mic_array/updater/payload",
                        fs::perms::owner_read | fs::perms::group_read);
        // utimensat takes the access time first and the modification time second, so os-release
        // gets a modification time of 1660000000, which the listing must report.
        const timespec times[2] = {{1650000000, 0}, {1660000000, 0}};
        utimensat(AT_FDCWD, (src / "fs/etc/os-release").c_str(), times, 0);
    }
    // Runs zip recursively from the source folder with the shared password. The target holds the
    // output name, or "-" with a redirection.
    int Zip(const std::string& options, const std::string& target) {
        const std::string cmd =
            "cd '" + src.string() + "' && zip -q -r " + options + " -P " + kPassword + " " + target;
        return std::system(cmd.c_str());
    }
    // Runs a command in the source folder; its exit status.
    int InSource(const std::string& command) {
        return std::system(("cd '" + src.string() + "' && " + command).c_str());
    }
    // Every item is listed and extracted, and the files come out as they went in.
    void ExpectAllExtracted(const std::string& what) {
        // Clears out, so files left by an earlier case cannot make the checks pass.
        fs::remove_all(out);
        fs::create_directory(out);
        Handle h = Open((root / "pkg.zip").string());
        ASSERT_TRUE(h) << what;
        EXPECT_EQ(ExtractAll(h.get()), kZipOk) << what;
        EXPECT_EQ(Slurp(out / "fs/etc/os-release"), "NAME=mic\nVERSION=2.0\n") << what;
        EXPECT_EQ(Slurp(out / "vorn/mic_array/updater/payload"), Pattern(300000)) << what;
        EXPECT_TRUE(fs::is_regular_file(out / "vorn/mic_array/updater/empty")) << what;
        EXPECT_EQ(fs::file_size(out / "vorn/mic_array/updater/empty"), 0u) << what;
    }
    fs::path src;
};

TEST_F(InfoZipInterop, ReadsWhatZipWrites) {
    struct Case {
        const char* what;
        const char* options;
        const char* target;  // "-" streams to standard output (data descriptors)
    };
    // Deflated, stored and streamed to standard output; streaming makes zip write data
    // descriptors.
    const Case cases[] = {
        {"deflated", "", "../pkg.zip fs vorn"},
        {"stored", "-0", "../pkg.zip fs vorn"},
        {"streamed", "", "- fs vorn > ../pkg.zip"},
    };
    for (const Case& c : cases) {
        fs::remove(root / "pkg.zip");
        fs::remove_all(out);
        fs::create_directory(out);
        ASSERT_EQ(Zip(c.options, c.target), 0) << c.what;
        Handle h = Open((root / "pkg.zip").string());
        ASSERT_TRUE(h) << c.what;
        ZipItemInfo count;
        ASSERT_EQ(ZipReaderGetItem(h.get(), -1, &count), kZipOk);
        EXPECT_EQ(count.index, 8) << c.what;  // 5 directories and 3 files
        for (int i = 0; i < count.index; ++i) {
            const ZipItemInfo info = Item(h.get(), i);
            const std::string name = platform::WideToNarrow(info.name);
            // Directory entries, the plain file and the read-only payload each report their
            // attributes as mapped from the Unix modes.
            if (name == "fs/" || name == "fs/etc/") {
                EXPECT_EQ(info.attributes, 0x30u) << name;
            }
            if (name == "fs/etc/os-release") {
                EXPECT_EQ(info.attributes, 0x20u);
                // The modification time set by utimensat must survive whether or not the member is
                // streamed.
                EXPECT_EQ(info.modificationTime, platform::UnixTimeToFileTime(1660000000)) << c.what;
            }
            if (name == "vorn/mic_array/updater/payload") {
                EXPECT_EQ(info.attributes, 0x21u);
            }
            EXPECT_EQ(ZipReaderExtractItem(h.get(), i, info.name), kZipOk) << c.what << " " << name;
        }
        EXPECT_EQ(Slurp(out / "fs/etc/os-release"), "NAME=mic\nVERSION=2.0\n") << c.what;
        EXPECT_EQ(Slurp(out / "vorn/mic_array/updater/payload"), Pattern(300000)) << c.what;
        EXPECT_EQ(fs::file_size(out / "vorn/mic_array/updater/empty"), 0u) << c.what;
    }
}

TEST_F(InfoZipInterop, AnotherPasswordIsRefused) {
    // Four small extra files bring the number of non-empty files to six.
    for (int i = 0; i < 4; ++i)
        std::ofstream(src / "fs/etc" / ("extra" + std::to_string(i))) << "extra " << i;
    const std::string cmd =
        "cd '" + src.string() + "' && zip -q -r -P ffffffffffffffffffffffffffffffff ../pkg.zip fs vorn";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Handle h = Open((root / "pkg.zip").string());
    ASSERT_TRUE(h);
    ZipItemInfo info;
    ASSERT_EQ(ZipReaderGetItem(h.get(), -1, &info), kZipOk);
    const int count = info.index;
    int files = 0;
    int refusedByCheck = 0;
    for (int i = 0; i < count; ++i) {
        info = Item(h.get(), i);
        if (info.attributes & kZipAttrDirectory || info.uncompressedSize == 0)
            continue;  // zip leaves these plain
        ++files;
        // zip draws each member's encryption header at random, so one member in 256 passes
        // the one-byte password check by chance; its data then fails to inflate or to match
        // its CRC. No member ever comes out.
        const ZipResult rc = ZipReaderExtractItem(h.get(), i, info.name);
        // A member that passes the one-byte check by chance must still fail later, as a read
        // failure.
        EXPECT_TRUE(rc == kZipWrongPassword || rc == kZipReadFailed) << "item " << i << ": " << rc;
        if (rc == kZipWrongPassword) ++refusedByCheck;
    }
    // Six non-empty files: os-release, payload and the four extras.
    EXPECT_EQ(files, 6);
    EXPECT_GE(refusedByCheck, 1);  // all six passing by chance: one time in 2^48
}

TEST_F(InfoZipInterop, ReadsWhatOtherWritersWrite) {
    struct Case {
        const char* tool;  // what must be installed
        std::string command;
    };
    // The script walks fs and vorn and adds each directory and then its files in sorted order. The
    // first argument chooses stored or deflated. Output goes to the file named by the second
    // argument, or to standard output for "-".
    const std::string python =
        "/usr/bin/python3 -c '\n"
        "import os, sys, zipfile\n"
        "method = zipfile.ZIP_STORED if sys.argv[1] == \"stored\" else zipfile.ZIP_DEFLATED\n"
        "out = sys.stdout.buffer if sys.argv[2] == \"-\" else open(sys.argv[2], \"wb\")\n"
        "with zipfile.ZipFile(out, \"w\", method) as z:\n"
        "    for top in (\"fs\", \"vorn\"):\n"
        "        for d, dirs, files in os.walk(top):\n"
        "            z.write(d)\n"
        "            for f in sorted(files): z.write(os.path.join(d, f))\n"
        "' ";
    const std::string sevenZip = "7z a -tzip -bso0 -bsp0 ";
    const Case cases[] = {
        {"zip", "zip -q -r ../pkg.zip fs vorn"},
        {"zip", "zip -q -r -P " + std::string(kPassword) + " ../pkg.zip fs vorn"},
        {"7z", sevenZip + "../pkg.zip fs vorn"},
        {"7z", sevenZip + "-mx0 ../pkg.zip fs vorn"},
        {"7z", sevenZip + "-mem=ZipCrypto -p" + kPassword + " ../pkg.zip fs vorn"},
        {"7z", sevenZip + "-mx0 -mem=ZipCrypto -p" + kPassword + " ../pkg.zip fs vorn"},
        {"/usr/bin/python3", python + "deflated ../pkg.zip"},
        {"/usr/bin/python3", python + "stored ../pkg.zip"},
        {"/usr/bin/python3", python + "deflated - > ../pkg.zip"},  // streamed: data descriptors
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Unlike the fixture's skip, a missing tool counts as a failure here, and only that case
        // is passed over.
        if (std::system(("command -v " + std::string(c.tool) + " >/dev/null 2>&1").c_str()) != 0) {
            ADD_FAILURE() << c.tool << " is not installed (scripts/setup installs it)";
            continue;
        }
        fs::remove(root / "pkg.zip");
        ASSERT_EQ(InSource(c.command), 0);
        // Each case is checked against the same expected tree, with out emptied first.
        ExpectAllExtracted(c.command);
    }
}

}  // namespace
