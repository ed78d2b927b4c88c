// Firmware files: the version token of the name and the checks of Open.
#include "orvane/src/fireware_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Real time after which a call that should return at once counts as hanging.
constexpr std::chrono::seconds kHangGuard{10};

TEST(VersionFromFileName, TakesTheFirstTokenOfTheFileName) {
    struct Case {
        std::string path;
        std::string version;
    };
    const Case cases[] = {
        {"C:\\fw\\cam_V123-20240101-120000.img", "V123-20240101-120000"},
        {"V123-20240101-120000", "V123-20240101-120000"},
        {"a_V001-11111111-222222_V002-33333333-444444.bin", "V001-11111111-222222"},
        {"/home/u/fw/V123-20240101-120000.img", "V123-20240101-120000"},
        {"XV123-20240101-1200009.img", "V123-20240101-120000"},  // the token may sit inside a word
        // A token in a folder name is not the file's.
        {"C:\\V123-20240101-120000\\cam.img", ""},
        {"/V123-20240101-120000/cam.img", ""},
        // With a '\' present, '/' does not separate.
        {"C:\\fw\\x/V123-20240101-120000.img", "V123-20240101-120000"},
        {"a/V123-20240101-120000\\cam.img", ""},
        {"cam_v123-20240101-120000.img", ""},
        {"cam_V12-20240101-120000.img", ""},
        {"cam_V1234-20240101-120000.img", ""},
        {"cam_V123-2024010-120000.img", ""},
        {"cam_V123-20240101-12000.img", ""},
        {"cam_V123_20240101_120000.img", ""},
        {"", ""},
        {"C:\\fw\\", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(VersionFromFileName(c.path), c.version) << c.path;
}

class FirewareFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("fireware_file_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file of `size` bytes; byte i holds i mod 251, so every position is recognisable.
    std::string Write(const std::string& name, std::size_t size) {
        fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
        return path.string();
    }
    // A sparse file of `size` bytes whose first 96 bytes read as zeros.
    std::string Sparse(const std::string& name, uint64_t size) {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
        return path.string();
    }

    fs::path dir_;
};

TEST_F(FirewareFileTest, OpensAnImageAtItsStart) {
    std::string path = Write("cam_V123-20240101-120000.img", 200);
    auto file = FirewareFile::Open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(file->size(), 200);
    EXPECT_EQ(file->version(), "V123-20240101-120000");
    std::string field;
    for (int i = 8; i < 40; ++i) field += static_cast<char>(i);
    EXPECT_EQ(file->header_field(), field);

    // The transport reads from the first byte, header included.
    unsigned char bytes[150];
    ASSERT_TRUE(file->Read(bytes, 150));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[149], 149);
    EXPECT_FALSE(file->Read(bytes, 51));  // 50 are left
}

TEST_F(FirewareFileTest, HeaderFieldKeepsNulBytes) {
    std::string path = Sparse("V123-20240101-120000.img", 96);
    auto file = FirewareFile::Open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->header_field(), std::string(32, '\0'));
}

TEST_F(FirewareFileTest, RefusesFilesThatFailACheck) {
    fs::create_directory(dir_ / "V123-20240104-120000");
    fs::create_directory(dir_ / "V123-20240105-120000");
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"no token", Write("camera.img", 200)},
        {"95 bytes", Write("cam_V123-20240101-120000.img", 95)},
        {"empty", Write("cam_V123-20240102-120000.img", 0)},
        {"missing", (dir_ / "cam_V123-20240103-120000.img").string()},
        {"a directory", (dir_ / "V123-20240104-120000").string()},
        {"token only in the folder", Write("V123-20240105-120000/cam.img", 200)},
        {"empty path", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FirewareFile::Open(c.path), nullptr) << c.name;
}

TEST_F(FirewareFileTest, OnlyARegularFileIsOpenedAndNothingElseIsWaitedFor) {
    // A pipe would hold an open (no writer yet) or a read (a writer that sends nothing) for ever;
    // a device is no image.
    const fs::path pipe = dir_ / "cam_V123-20240101-120000.img";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, dir_ / "link_V123-20240102-120000.img");
    fs::create_symlink("/dev/zero", dir_ / "zero_V123-20240103-120000.img");
    fs::create_symlink(Write("real.img", 200), dir_ / "good_V123-20240104-120000.img");
    struct Case {
        const char* name;
        std::string path;
        bool silent_writer;  // the pipe has a writer that never writes
        bool opens;
    };
    const Case cases[] = {
        {"a pipe", pipe.string(), false, false},
        {"a pipe with a silent writer", pipe.string(), true, false},
        {"a link to a pipe with a silent writer", (dir_ / "link_V123-20240102-120000.img").string(), true,
         false},
        {"a link to a device", (dir_ / "zero_V123-20240103-120000.img").string(), false, false},
        {"a link to a regular file", (dir_ / "good_V123-20240104-120000.img").string(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read and write, so that it opens without a reader and keeps the pipe's writer side.
        int writer = c.silent_writer ? open(pipe.c_str(), O_RDWR | O_NONBLOCK) : -1;
        ASSERT_EQ(writer >= 0, c.silent_writer);
        auto opening = std::async(std::launch::async, [&] { return FirewareFile::Open(c.path); });
        if (opening.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "Open waits on the pipe";
            // Without any writer left the open or the read ends.
            if (writer >= 0) close(writer);
            writer = -1;
            close(open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
        }
        auto file = opening.get();
        if (writer >= 0) close(writer);
        EXPECT_EQ(file != nullptr, c.opens);
        if (file) {
            EXPECT_EQ(file->size(), 200);
        }
    }
}

TEST_F(FirewareFileTest, TheLengthMustFitA32BitPosition) {
    struct Case {
        uint64_t size;
        bool opens;
    };
    const Case cases[] = {
        {96, true},
        {2147483647ull, true},
        {2147483648ull, false},
        {3221225472ull, false},
        // Cut to 32 bits this would read as 100 bytes.
        {4294967396ull, false},
    };
    for (const Case& c : cases) {
        std::string path = Sparse("cam_V123-20240101-120000.img", c.size);
        auto file = FirewareFile::Open(path);
        EXPECT_EQ(file != nullptr, c.opens) << c.size;
        if (file) {
            EXPECT_EQ(static_cast<uint64_t>(file->size()), c.size);
        }
        fs::remove(path);
    }
}

TEST_F(FirewareFileTest, PathsAreUtf8AndBackslashesSeparate) {
    fs::create_directory(dir_ / "sub");
    Write("sub/kamera_\xC3\xA4_V123-20240101-120000.img", 100);
    std::string path = dir_.string() + "\\sub\\kamera_\xC3\xA4_V123-20240101-120000.img";
    auto file = FirewareFile::Open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(file->size(), 100);
}

TEST_F(FirewareFileTest, TheFileStaysOpenWhileHeld) {
    std::string path = Write("cam_V123-20240101-120000.img", 300);
    auto file = FirewareFile::Open(path);
    ASSERT_NE(file, nullptr);
    fs::remove(path);
    unsigned char bytes[300];
    EXPECT_TRUE(file->Read(bytes, 300));
    EXPECT_EQ(bytes[299], 299 % 251);
}

}  // namespace
}  // namespace orvane
