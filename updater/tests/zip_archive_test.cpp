#include "src/package/zip_archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/text.h"
#include "tests/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ZipLayout;
using testsupport::ZipMember;
using testsupport::ZipWriter;

constexpr const char* kPassword = "00112233445566778899aabbccddeeff";

struct ArchiveCloser {
    void operator()(ZipArchive* a) const { ZipArchiveClose(a); }
};
using Archive = std::unique_ptr<ZipArchive, ArchiveCloser>;

class ZipArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pondrel-zipa-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        path = (root / "a.zip").string();
    }
    void TearDown() override { fs::remove_all(root); }

    ZipStream* Stream(const std::string& bytes) {
        EXPECT_TRUE(testsupport::WriteBytes(path, bytes));
        auto* file = new platform::File;
        EXPECT_TRUE(file->Open(platform::NarrowToWide(path), platform::File::Mode::kRead));
        return ZipStreamCreate(file, true);
    }
    Archive OpenArchive(const std::string& bytes) { return Archive(ZipArchiveOpen(Stream(bytes))); }
    // Reads the whole current member in pieces; the status of the first failure, else 0.
    static int ReadAll(ZipArchive* a, std::string* out, uint32_t piece = 1000) {
        std::string buf(piece, '\0');
        for (;;) {
            bool end = false;
            const int n = ZipArchiveReadCurrentFile(a, buf.data(), piece, &end);
            if (n < 0) return n;
            out->append(buf.data(), static_cast<size_t>(n));
            if (end) return kZipStatusOk;
            if (n == 0) return kZipStatusBadZipFile;
        }
    }

    fs::path root;
    std::string path;
};

TEST_F(ZipArchiveTest, EndRecordSearch) {
    // Small files have no window to search.
    for (const std::string& bytes :
         {std::string(), std::string("PK\x05\x06", 4), std::string("xPK\x05\x06", 5)}) {
        ZipStream* s = Stream(bytes);
        EXPECT_EQ(ZipFindCentralDirectory(s), bytes.size() == 5 ? 1 : -1) << bytes.size();
        ZipStreamFree(s);
    }
    // A lone signature at every place around the window boundaries, including where it
    // straddles two windows, is found; the highest of two wins.
    for (size_t back = 4; back < 4200; back += (back % 1024 < 8 || back % 1024 > 1016) ? 1 : 97) {
        std::string bytes(5000, 'x');
        const size_t at = bytes.size() - back;
        bytes.replace(at, 4, "PK\x05\x06", 4);
        ZipStream* s = Stream(bytes);
        EXPECT_EQ(ZipFindCentralDirectory(s), static_cast<int64_t>(at)) << "back " << back;
        ZipStreamFree(s);
    }
    std::string two(3000, 'x');
    two.replace(100, 4, "PK\x05\x06", 4);
    two.replace(2000, 4, "PK\x05\x06", 4);
    ZipStream* s = Stream(two);
    EXPECT_EQ(ZipFindCentralDirectory(s), 2000);
    ZipStreamFree(s);
    // A stream that cannot seek is not searched.
    s = Stream(two);
    s->seekable = false;
    EXPECT_EQ(ZipFindCentralDirectory(s), -1);
    ZipStreamFree(s);
}

TEST_F(ZipArchiveTest, ParameterAndStateErrors) {
    bool end = true;
    char buf[8];
    EXPECT_EQ(ZipArchiveReadCurrentFile(nullptr, buf, 8, &end), kZipStatusParamError);
    EXPECT_FALSE(end);
    EXPECT_EQ(ZipArchiveOpenCurrentFile(nullptr, nullptr), kZipStatusParamError);
    EXPECT_EQ(ZipArchiveCloseCurrentFile(nullptr), kZipStatusParamError);
    EXPECT_EQ(ZipArchiveGoToFirstFile(nullptr), kZipStatusParamError);

    Archive a = OpenArchive(ZipWriter().Add(testsupport::UnixFile("a", "abc")).Build());
    ASSERT_TRUE(a);
    EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), buf, 8, &end), kZipStatusParamError);  // nothing open
    EXPECT_EQ(ZipArchiveCloseCurrentFile(a.get()), kZipStatusParamError);
    EXPECT_EQ(ZipArchiveGoToFile(a.get(), 1), kZipStatusParamError);  // past the last entry
    ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusOk);
    EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), buf, 0, &end), 0);
    // A member without its input buffer.
    unsigned char* input = a->current->input;
    a->current->input = nullptr;
    EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), buf, 8, &end), kZipStatusInternalError);
    a->current->input = input;
    // A current entry that is not valid.
    a->entryValid = false;
    EXPECT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusParamError);
}

TEST_F(ZipArchiveTest, ReadFailuresAndStreamsThatCannotSeek) {
    Archive a = OpenArchive(ZipWriter().Add(testsupport::UnixFile("a", std::string(50000, 'q'))).Build());
    ASSERT_TRUE(a);
    ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusOk);
    char buf[100];
    bool end = false;
    a->stream->seekable = false;
    EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), buf, sizeof buf, &end), kZipStatusErrno);
    EXPECT_EQ(ZipArchiveGetCurrentFileInfo(a.get(), nullptr, nullptr, nullptr, 0), kZipStatusErrno);
    a->stream->seekable = true;
    // A file read that fails sets the sticky error; field reads then fail.
    a->stream->file->Close();
    uint32_t v = 0;
    EXPECT_EQ(ZipStreamReadU32(a->stream, &v), kZipStatusErrno);
    EXPECT_TRUE(a->stream->readError);
    EXPECT_EQ(ZipArchiveGetCurrentFileInfo(a.get(), nullptr, nullptr, nullptr, 0), kZipStatusErrno);
}

TEST_F(ZipArchiveTest, FieldReadsAreLittleEndianAndZeroAtTheEnd) {
    ZipStream* s = Stream(std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    uint32_t v = 0;
    EXPECT_EQ(ZipStreamReadU32(s, &v), kZipStatusOk);
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_EQ(ZipStreamReadU16(s, &v), kZipStatusOk);
    EXPECT_EQ(v, 0x0605u);
    EXPECT_EQ(ZipStreamReadU32(s, &v), kZipStatusOk);  // one byte left: not an error here
    EXPECT_EQ(v, 0x07u);
    EXPECT_EQ(ZipStreamReadByte(s, &v), kZipStatusOk);
    EXPECT_EQ(v, 0u);
    ZipStreamFree(s);
}

// Reads are served from the preloaded bytes, the read-ahead window or the file, and whatever
// serves them, the bytes are those of the file.
TEST_F(ZipArchiveTest, BufferedReadsGiveTheFilesBytes) {
    std::string bytes(3 * kZipStreamWindowSize + 500, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + (i >> 8));
    struct Step {
        int64_t seek;  // -1: go on from where the last read ended
        size_t size;
        size_t expected;  // bytes delivered
    };
    const size_t w = kZipStreamWindowSize;
    const Step steps[] = {
        {0, 4, 4},
        {-1, 10, 10},                                    // from the same window
        {static_cast<int64_t>(w - 2), 4, 4},             // across the window's end
        {100, w, w},                                     // read directly, past the window
        {200, 1, 1},                                     // back into a window
        {static_cast<int64_t>(w + 10), 30, 30},          // inside the preloaded bytes
        {static_cast<int64_t>(w + 90), 30, 30},          // across the preloaded bytes' end
        {static_cast<int64_t>(bytes.size() - 3), 8, 3},  // cut short by the end of the file
        {static_cast<int64_t>(bytes.size() + 10), 4, 0},
    };
    ZipStream* s = Stream(bytes);
    ASSERT_TRUE(ZipStreamPreload(s, w, 100));
    int64_t at = 0;
    for (const Step& step : steps) {
        if (step.seek >= 0) {
            ASSERT_TRUE(ZipStreamSeek(s, step.seek));
            at = step.seek;
        }
        std::string got(step.size, '\xAA');
        EXPECT_EQ(ZipStreamRead(got.data(), 1, step.size, s), step.expected) << "at " << at;
        if (step.expected > 0) {
            EXPECT_EQ(got.substr(0, step.expected), bytes.substr(static_cast<size_t>(at), step.expected))
                << "at " << at;
        }
        at += static_cast<int64_t>(step.expected);
    }
    EXPECT_FALSE(s->readError);
    // Whole items only: 6 bytes from the last 7 make one item of 6, none of 8.
    ASSERT_TRUE(ZipStreamSeek(s, static_cast<int64_t>(bytes.size() - 7)));
    char item[8];
    EXPECT_EQ(ZipStreamRead(item, 8, 1, s), 0u);
    ASSERT_TRUE(ZipStreamSeek(s, static_cast<int64_t>(bytes.size() - 7)));
    EXPECT_EQ(ZipStreamRead(item, 6, 1, s), 1u);
    // A region that the file cannot fill whole is not kept.
    EXPECT_FALSE(ZipStreamPreload(s, static_cast<int64_t>(bytes.size() - 10), 20));
    ZipStreamFree(s);
}

// Walking the directory and every local header as the package reader does costs a few reads
// of the file, not dozens per member.
TEST_F(ZipArchiveTest, DirectoryAndLocalHeadersAreReadThroughABuffer) {
    constexpr uint32_t kMembers = 300;
    ZipWriter w;
    for (uint32_t i = 0; i < kMembers; ++i) {
        ZipMember m =
            testsupport::UnixFile("payload/file" + std::to_string(i), "content " + std::to_string(i));
        m.ut = testsupport::UtBlock{};
        w.Add(m);
    }
    Archive a = OpenArchive(w.Build());
    ASSERT_TRUE(a);
    char name[260];
    for (uint32_t i = 0; i < kMembers; ++i) {
        ASSERT_EQ(ZipArchiveGoToFile(a.get(), i), kZipStatusOk);
        ZipEntryInfo info;
        uint32_t localOffset = 0;
        ASSERT_EQ(ZipArchiveGetCurrentFileInfo(a.get(), &info, &localOffset, name, sizeof name),
                  kZipStatusOk);
        EXPECT_STREQ(name, ("payload/file" + std::to_string(i)).c_str());
        uint32_t variable = 0, extraLength = 0;
        int64_t extraOffset = 0;
        ASSERT_EQ(ZipArchiveCheckLocalHeader(a.get(), &variable, &extraOffset, &extraLength), kZipStatusOk);
        std::string extra(extraLength, '\0');
        ASSERT_TRUE(ZipStreamSeek(a->stream, extraOffset + a->offsetCorrection));
        ASSERT_EQ(ZipStreamRead(extra.data(), extraLength, 1, a->stream), 1u);
        EXPECT_EQ(extra.substr(0, 2), "UT");
    }
    // Each field read used to be a read of its own: some 40 for every member.
    EXPECT_LT(a->stream->fileReads, kMembers / 10) << a->stream->fileReads;
}

TEST_F(ZipArchiveTest, MembersAreDeliveredAndChecked) {
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
    ZipMember stored = testsupport::UnixFile("s", data);
    stored.method = 0;
    ZipMember deflated = testsupport::UnixFile("d", data);
    ZipMember sealed = testsupport::UnixFile("e", data);
    sealed.password = kPassword;
    ZipMember empty = testsupport::UnixFile("z", "");
    ZipMember badCrc = testsupport::UnixFile("c", data);
    badCrc.crc = 0xDEADBEEF;
    Archive a = OpenArchive(ZipWriter().Add(stored).Add(deflated).Add(sealed).Add(empty).Add(badCrc).Build());
    ASSERT_TRUE(a);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ZipArchiveGoToFile(a.get(), i), kZipStatusOk);
        ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), kPassword), kZipStatusOk);
        std::string got;
        EXPECT_EQ(ReadAll(a.get(), &got, i == 0 ? 777 : 16384), kZipStatusOk) << i;
        EXPECT_EQ(got, data) << i;
        // Nothing left: the end comes at once.
        bool end = false;
        char b[4];
        EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), b, 4, &end), 0);
        EXPECT_TRUE(end);
        EXPECT_EQ(ZipArchiveCloseCurrentFile(a.get()), kZipStatusOk) << i;
    }
    ASSERT_EQ(ZipArchiveGoToFile(a.get(), 3), kZipStatusOk);
    ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusOk);
    bool end = false;
    char b[4];
    EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), b, 4, &end), 0);
    EXPECT_TRUE(end);

    // A mismatch shows when the member is closed after all its bytes, not before.
    ASSERT_EQ(ZipArchiveGoToFile(a.get(), 4), kZipStatusOk);
    ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusOk);
    std::string part(100, '\0');
    ASSERT_EQ(ZipArchiveReadCurrentFile(a.get(), part.data(), 100, &end), 100);
    EXPECT_EQ(ZipArchiveCloseCurrentFile(a.get()), kZipStatusOk);
    ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusOk);
    std::string got;
    EXPECT_EQ(ReadAll(a.get(), &got), kZipStatusOk);
    EXPECT_EQ(ZipArchiveCloseCurrentFile(a.get()), kZipStatusCrcError);
}

TEST_F(ZipArchiveTest, WrongPasswordOnTheTwelfthHeaderByte) {
    ZipMember m = testsupport::UnixFile("e", std::string(5000, 'e'));
    m.password = kPassword;
    Archive a = OpenArchive(ZipWriter().Add(m).Build());
    ASSERT_TRUE(a);
    // Any password gets a check byte that differs with odds of 255 in 256; these do.
    for (const char* wrong : {"ffeeddccbbaa99887766554433221100", "", static_cast<const char*>(nullptr)}) {
        ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), wrong), kZipStatusOk);
        std::string buf(5000, '\0');
        bool end = false;
        EXPECT_EQ(ZipArchiveReadCurrentFile(a.get(), buf.data(), 5000, &end), kZipStatusBadPassword);
        EXPECT_EQ(a->current->headerToSkip, 0u);
        EXPECT_EQ(a->current->uncompressedLeft, 5000u);  // nothing delivered
    }
}

TEST_F(ZipArchiveTest, InflateErrorsPassThrough) {
    ZipLayout layout;
    std::string bytes = ZipWriter().Add(testsupport::UnixFile("d", std::string(5000, 'd'))).Build(&layout);
    bytes[layout.local[0] + 30 + 1] = static_cast<char>(0x07);  // a final block of the reserved type 3
    Archive a = OpenArchive(bytes);
    ASSERT_TRUE(a);
    ASSERT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusOk);
    std::string got;
    EXPECT_EQ(ReadAll(a.get(), &got), Z_DATA_ERROR);
}

TEST_F(ZipArchiveTest, OpenChecksTheEndRecordAndKeepsGoingWithoutAFirstEntry) {
    ZipLayout layout;
    std::string bytes =
        ZipWriter().Add(testsupport::UnixFile("a", "x")).Add(testsupport::UnixFile("b", "y")).Build(&layout);
    testsupport::PutU32(bytes, layout.central[0], 0);
    Archive a = OpenArchive(bytes);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->entryValid);
    EXPECT_EQ(a->entryCount, 2u);
    EXPECT_EQ(ZipArchiveGoToFile(a.get(), 1), kZipStatusBadZipFile);
    EXPECT_EQ(ZipArchiveOpenCurrentFile(a.get(), nullptr), kZipStatusParamError);
    EXPECT_EQ(ZipArchiveGetCurrentFileInfo(a.get(), nullptr, nullptr, nullptr, 0), kZipStatusBadZipFile);
    EXPECT_EQ(ZipArchiveOpen(nullptr), nullptr);
}

TEST_F(ZipArchiveTest, NameBufferIsFilledAsFarAsItGoes) {
    Archive a = OpenArchive(ZipWriter().Add(testsupport::UnixFile("abcdef", "x")).Build());
    ASSERT_TRUE(a);
    char name[8];
    ZipEntryInfo info;
    ASSERT_EQ(ZipArchiveGetCurrentFileInfo(a.get(), &info, nullptr, name, sizeof name), kZipStatusOk);
    EXPECT_STREQ(name, "abcdef");
    EXPECT_EQ(info.nameLength, 6u);
    char small[4];
    ASSERT_EQ(ZipArchiveGetCurrentFileInfo(a.get(), &info, nullptr, small, sizeof small), kZipStatusOk);
    EXPECT_EQ(std::string(small, 4), "abcd");  // no room for the terminator
}

}  // namespace
