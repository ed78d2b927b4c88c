#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

TEST(PlatformText, RoundTripsUtf8) {
    struct Case {
        std::string narrow;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
        {"\xE4\xB8\xAD", L"\u4E2D"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::NarrowToWide(c.narrow), c.wide) << c.narrow;
        EXPECT_EQ(platform::WideToNarrow(c.wide), c.narrow);
    }
}

// Names on Linux are bytes: a Latin-1 name must reach the file system unchanged.
TEST(PlatformText, KeepsBytesThatAreNotUtf8) {
    struct Case {
        std::string narrow;
        std::wstring wide;  // each stray byte b as U+DC00 + b
    };
    const Case cases[] = {
        {"caf\xE9.zip", L"caf\xDCE9.zip"},
        {"a\xFF"
         "b",
         L"a\xDCFF"
         L"b"},
        {"\xC3", L"\xDCC3"},                                // cut short at the end
        {"\xC3(", L"\xDCC3("},                              // lead byte without its continuation
        {"\xC0\x80", L"\xDCC0\xDC80"},                      // overlong form
        {"\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},            // encoded surrogate
        {"\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},  // beyond U+10FFFF
        {"\x80\xC3\xA9", L"\xDC80\u00E9"},                  // stray continuation, then a good sequence
        {"\xE4\xB8", L"\xDCE4\xDCB8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::NarrowToWide(c.narrow), c.wide) << c.narrow;
        EXPECT_EQ(platform::WideToNarrow(c.wide), c.narrow);
    }
    // Every single byte and every pair of bytes comes back as it was.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(platform::WideToNarrow(platform::NarrowToWide(bytes)), bytes) << a << " " << b;
        }
    }
    // Lone surrogates outside the byte range have no bytes of their own.
    EXPECT_EQ(platform::WideToNarrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "?");
    EXPECT_EQ(platform::WideToNarrow(std::wstring(1, static_cast<wchar_t>(0xDC7F))), "?");
}

TEST(PlatformText, CompareNoCase) {
    EXPECT_EQ(platform::WideCompareNoCase(L"ABCdef", L"abcDEF"), 0);
    EXPECT_LT(platform::WideCompareNoCase(L"abc", L"abd"), 0);
    EXPECT_GT(platform::WideCompareNoCase(L"abcd", L"ABC"), 0);
}

class PlatformFs : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pondrel-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        wroot = platform::NarrowToWide(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
    std::wstring wroot;
};

TEST_F(PlatformFs, BackslashesSeparateComponents) {
    EXPECT_TRUE(platform::CreateDirectory(wroot + L"\\a"));
    EXPECT_FALSE(platform::CreateDirectory(wroot + L"\\a"));     // exists already
    EXPECT_FALSE(platform::CreateDirectory(wroot + L"\\x\\y"));  // parent missing
    EXPECT_TRUE(std::filesystem::is_directory(root + "/a"));
    EXPECT_EQ(platform::GetFileAttributes(wroot + L"\\a\\") & platform::kFileAttributeDirectory,
              platform::kFileAttributeDirectory);

    FILE* f = platform::OpenFile(wroot + L"\\a\\f.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("hi", f);
    std::fclose(f);
    EXPECT_EQ(platform::GetFileAttributes(wroot + L"/a/f.txt"), platform::kFileAttributeNormal);
    EXPECT_EQ(platform::GetFileAttributes(wroot + L"/a/none"), platform::kInvalidFileAttributes);
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/a/f.txt"));
}

TEST_F(PlatformFs, LinksAreNeverFollowed) {
    const std::string outside = root + "/outside";
    std::filesystem::create_directory(outside);

    // Creating a file where a link stands must not write through the link.
    std::filesystem::create_symlink(outside + "/target", root + "/planted");
    platform::File file;
    EXPECT_FALSE(file.Open(wroot + L"/planted", platform::File::Mode::kCreateAlways));
    EXPECT_FALSE(std::filesystem::exists(outside + "/target"));
}

TEST_F(PlatformFs, FileReadWriteAndTimes) {
    platform::File out;
    ASSERT_TRUE(out.Open(wroot + L"\\data.bin", platform::File::Mode::kCreateAlways));
    ASSERT_TRUE(out.Write("0123456789", 10));
    out.Close();
    platform::File in;
    ASSERT_TRUE(in.Open(wroot + L"\\data.bin", platform::File::Mode::kRead));
    EXPECT_EQ(in.Size(), 10);
    ASSERT_TRUE(in.Seek(4));
    char buf[16] = {};
    EXPECT_EQ(in.Read(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "456789");
    EXPECT_FALSE(in.Open(wroot, platform::File::Mode::kRead));  // a directory is no file
    for (const char* mode : {"r", "rb"}) EXPECT_EQ(platform::OpenFile(wroot + L"\\", mode), nullptr) << mode;

    const platform::FileTime t = platform::UnixTimeToFileTime(1000000000);
    ASSERT_TRUE(platform::SetFileTimes(wroot + L"\\data.bin", t, t));
    struct stat st {};
    ASSERT_EQ(stat((root + "/data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

// Reading is for regular files, also through a link. A pipe without a writer is refused at once
// rather than holding the open until a writer comes.
TEST_F(PlatformFs, OnlyARegularFileOpensForReading) {
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(root + "/pipe", root + "/link-to-pipe");
    std::ofstream(root + "/data.bin") << "0123456789";
    std::filesystem::create_symlink(root + "/data.bin", root + "/link-to-data");
    struct Case {
        const char* name;
        std::wstring path;
        std::string content;  // what a read gives; empty: the open fails
    };
    const Case cases[] = {
        {"pipe", wroot + L"\\pipe", ""},
        {"link to a pipe", wroot + L"\\link-to-pipe", ""},
        {"character device", L"/dev/null", ""},
        {"directory", wroot, ""},
        {"file", wroot + L"\\data.bin", "0123456789"},
        {"link to a file", wroot + L"/link-to-data", "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = std::async(std::launch::async, [&c]() -> std::string {
            platform::File file;
            if (!file.Open(c.path, platform::File::Mode::kRead)) return {};
            char buf[32] = {};
            const int64_t n = file.Read(buf, sizeof buf);
            return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "opened, read " + std::to_string(n);
        });
        // A bound only for an open that waits, so that it fails rather than hangs the suite.
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waits for a writer";
            const int writer = ::open((root + "/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(read.get(), c.content);
    }
}

// A name of the user's own below TMPDIR, or below /tmp without it: a folder that several
// users share then still gives each a directory of their own.
TEST(PlatformTemp, NamesTheUsersOwnDirectoryBelowTmpdir) {
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    const std::wstring mine = L"pondrel-" + std::to_wstring(geteuid()) + L"/";
    setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(platform::GetTempPath(), L"/some/where/" + mine);
    setenv("TMPDIR", "/some/where/", 1);
    EXPECT_EQ(platform::GetTempPath(), L"/some/where/" + mine);
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(platform::GetTempPath(), L"/tmp/" + mine);
    unsetenv("TMPDIR");
    EXPECT_EQ(platform::GetTempPath(), L"/tmp/" + mine);
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

TEST(PlatformClock, FileTimeConversions) {
    platform::SystemTime st;
    st.wYear = 1970;
    st.wMonth = 1;
    st.wDay = 2;
    platform::FileTime ft = 0;
    ASSERT_TRUE(platform::SystemTimeToFileTime(st, &ft));
    EXPECT_EQ(ft, platform::UnixTimeToFileTime(86400));
    st.wMonth = 2;
    st.wDay = 30;
    EXPECT_FALSE(platform::SystemTimeToFileTime(st, &ft));

    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    platform::FileTime utc = 0;
    ASSERT_TRUE(platform::LocalFileTimeToFileTime(platform::UnixTimeToFileTime(100000), &utc));
    EXPECT_EQ(utc, platform::UnixTimeToFileTime(100000 - 7200));
    unsetenv("TZ");
    tzset();
}

TEST(PlatformModule, ExecutablePathIsAbsolute) {
    const std::wstring exe = platform::GetModuleFileName();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], L'/');
}

}  // namespace
