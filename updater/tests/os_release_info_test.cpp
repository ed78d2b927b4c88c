/*
 * Tests OsReleaseInfo, which reads KEY=value lines into wide-string fields, either from a string
 * with ParseText or from a file with ParseFile, and then compares a package's info against a
 * device's. The ParseFileTest fixture creates one temporary file per test, rewrites it on each
 * ParseFile call and deletes it in TearDown, so both parsers can be checked against the same text.
 * Later tests cover reusing one object across parses, key lookup through FindField, and the
 * IsCompatible, IsSameProduct and IsNewerThan rules, which rest on ordinal comparison of the
 * parsed strings.
 */
#include "src/update/os_release_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Builds a base record that the comparison tests treat as valid and compatible with itself. Extra
// lines are appended last, so under last-value-wins they override the base.
std::string ValidText(const std::string& extra = {}) {
    return "VERSION=1.0.5\nNAME=mic\nBUILD_HOST=h\nBUILD_USER=u\nBUILD_DATE=2024-05-17\nBUILD_TIME=10:00:00\n"
           "BUILD_GIT=g\nBUILD_BRANCH=b\n" +
           extra;
}

// Writes text to a fresh file and parses it with ParseFile.
class ParseFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/osrelXXXXXX";
        // mkstemp replaces the six X's in place and creates the file, so name then holds a unique
        // path. The descriptor is closed because ParseFile later reopens the file by path.
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        mPath = name;
    }
    void TearDown() override { std::remove(mPath.c_str()); }
    OsReleaseInfo ParseFile(const std::string& text) {
        // Binary mode writes the bytes unchanged, so the CR, NUL and UTF-8 cases reach the parser
        // exactly as given.
        FILE* f = std::fopen(mPath.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        OsReleaseInfo info;
        // The narrow path is widened char by char, which works because this temporary path is
        // ASCII. Every file case is expected to open and parse successfully.
        EXPECT_TRUE(info.ParseFile(std::wstring(mPath.begin(), mPath.end())));
        return info;
    }
    std::string mPath;
};

struct ParseCase {
    const char* what;
    std::string text;
    std::wstring name;     // expected NAME from ParseText
    std::wstring version;  // expected VERSION from ParseText
    // Expected K, the integer read from K_VERSION. It is 0 when the key is absent or has no
    // leading digits, and it saturates at 2147483647.
    int32_t k;
};

TEST_F(ParseFileTest, LinesKeysAndNumbersParseAlikeFromTextAndFile) {
    const ParseCase cases[] = {
        {"plain", "NAME=mic\nVERSION=1.0\n", L"mic", L"1.0", 0},
        {"CR LF ends lines", "NAME=mic\r\nVERSION=1.0\r\n", L"mic", L"1.0", 0},
        {"CR alone ends lines", "NAME=mic\rVERSION=1.0\r", L"mic", L"1.0", 0},
        {"a repeated key keeps its last value", "NAME=a\nNAME=b\n", L"b", L"", 0},
        {"keys are case-sensitive", "name=mic\nNAME =x\n", L"", L"", 0},
        {"an empty value", "NAME=\n", L"", L"", 0},
        {"leading digits of K_VERSION", "K_VERSION=12abc\n", L"", L"", 12},
        {"signed and padded K_VERSION", "K_VERSION= -7\n", L"", L"", -7},
        {"K_VERSION without digits", "K_VERSION=abc\n", L"", L"", 0},
        {"K_VERSION too large saturates", "K_VERSION=99999999999\n", L"", L"", 2147483647},
        {"UTF-8 values become wide", "NAME=m\xC3\xA9\n", L"m\u00E9", L"", 0},
    };
    // Each case runs through both parsers, so any difference between ParseText and ParseFile on
    // terminated lines shows up here.
    for (const ParseCase& c : cases) {
        OsReleaseInfo fromText;
        fromText.ParseText(c.text.c_str());
        EXPECT_EQ(fromText.NAME, c.name) << c.what;
        EXPECT_EQ(fromText.VERSION, c.version) << c.what;
        EXPECT_EQ(fromText.K, c.k) << c.what;
        const OsReleaseInfo fromFile = ParseFile(c.text);
        EXPECT_EQ(fromFile.NAME, c.name) << c.what;
        EXPECT_EQ(fromFile.VERSION, c.version) << c.what;
        EXPECT_EQ(fromFile.K, c.k) << c.what;
    }
}

TEST_F(ParseFileTest, UnterminatedLastLineCountsOnlyInFiles) {
    OsReleaseInfo info;
    info.ParseText("VERSION=1\nNAME=abc");
    EXPECT_EQ(info.VERSION, L"1");
    // ParseText drops a final line that has no line end, so NAME stays empty here, while ParseFile
    // still reads that line.
    EXPECT_EQ(info.NAME, L"");
    EXPECT_EQ(ParseFile("VERSION=1\nNAME=abc").NAME, L"abc");
}

TEST_F(ParseFileTest, OverlongLineIsCutAfter1022Characters) {
    // 8 key bytes + 1014 value bytes fill the first line; the rest (478 bytes) is a line of
    // its own, which here begins with a key of its own.
    const std::string value(1014, 'v');
    const std::string rest = "NAME=" + std::string(473, 'n');
    const std::string line = "VERSION=" + value + rest;
    ASSERT_EQ(line.size(), 1500u);
    for (bool file : {false, true}) {
        OsReleaseInfo info;
        if (file) {
            info = ParseFile(line + "\n");
        } else {
            info.ParseText((line + "\n").c_str());
        }
        EXPECT_EQ(info.VERSION, std::wstring(1014, L'v')) << file;
        EXPECT_EQ(info.NAME, std::wstring(473, L'n')) << file;
    }
    // A rest that begins with no key is dropped.
    OsReleaseInfo info;
    // Here the 478 leftover x bytes form a line with no key and '=', so nothing is set from it,
    // and VERSION keeps exactly its first 1014 bytes.
    info.ParseText(("VERSION=" + value + std::string(478, 'x') + "\n").c_str());
    EXPECT_EQ(info.VERSION.size(), 1014u);
    EXPECT_EQ(info.NAME, L"");
}

TEST(OsReleaseInfo, FullVersionIsAlwaysTheJoin) {
    OsReleaseInfo info;
    // A FULL_VER from the text is discarded and rebuilt as
    // NAME_SDK_TYPE_BUILD_DATE_BUILD_TIME_VERSION. With no SDK_TYPE this gives the double
    // underscore in mic__d_t_1.0, and a FULL_VER line placed after the others loses as well.
    info.ParseText("FULL_VER=given\nNAME=mic\nBUILD_DATE=d\nBUILD_TIME=t\nVERSION=1.0\n");
    EXPECT_EQ(info.FULL_VER, L"mic__d_t_1.0");
    info.ParseText("NAME=mic\nSDK_TYPE=s\nBUILD_DATE=d\nBUILD_TIME=t\nVERSION=1.0\nFULL_VER=later\n");
    EXPECT_EQ(info.FULL_VER, L"mic_s_d_t_1.0");
}

TEST(OsReleaseInfo, ReReadWithoutSdkTypeKeepsThePreviousOne) {
    OsReleaseInfo info;
    info.ParseText(ValidText("SDK_TYPE=linux\nK_VERSION=3\nOTA_KEY=k\n").c_str());
    ASSERT_EQ(info.SDK_TYPE, L"linux");
    // A second parse resets K and OTA_KEY, but it leaves SDK_TYPE from the first parse when the
    // new text lacks that key.
    info.ParseText(ValidText().c_str());
    EXPECT_EQ(info.SDK_TYPE, L"linux");
    EXPECT_EQ(info.K, 0);
    EXPECT_EQ(info.OTA_KEY, L"");
    // A null text clears NAME, which makes the object invalid, yet SDK_TYPE still survives.
    info.ParseText(nullptr);
    EXPECT_EQ(info.SDK_TYPE, L"linux");
    EXPECT_EQ(info.NAME, L"");
    EXPECT_FALSE(info.IsValid());
}

TEST(OsReleaseInfo, MissingFileClearsAndFails) {
    OsReleaseInfo info;
    info.ParseText(ValidText().c_str());
    // A failed open clears the fields parsed earlier before returning false.
    EXPECT_FALSE(info.ParseFile(L"/nonexistent/dir/os-release"));
    EXPECT_EQ(info.NAME, L"");
    info.ParseText(ValidText().c_str());
    EXPECT_FALSE(info.ParseFile(L"/tmp"));  // a directory is no file
    EXPECT_EQ(info.NAME, L"");
}

TEST_F(ParseFileTest, NulByteEndsTheValue) {
    // The explicit length 14 keeps the embedded NUL. This NAME line follows the base's NAME=mic,
    // so it wins, and the value is cut at the NUL.
    const OsReleaseInfo info = ParseFile(ValidText(std::string("NAME=mic\0junk\n", 14)));
    EXPECT_EQ(info.NAME, L"mic");
    OsReleaseInfo device;
    device.ParseText(ValidText().c_str());
    // Comparing against a clean parse shows that NAME is exactly mic, with no trailing junk.
    EXPECT_TRUE(info.IsSameProduct(device));
}

TEST(OsReleaseInfo, FindFieldNeedsTheWholeKeyWithItsEqualsSign) {
    OsReleaseInfo info;
    info.ParseText(ValidText("OTA_KEY=secret-key\nB_VERSION=4\n").c_str());
    struct Case {
        const char* key;
        const std::wstring* field;
        int keyLen;
    };
    // A match needs the exact, case-sensitive key through its '='. keyLen is that key's length,
    // for example 13 for BUILD_BRANCH=, and any text after the '=' is ignored.
    const Case cases[] = {
        {"OTA_KEY=", &info.OTA_KEY, 8},
        {"OTA_KEY=anything after it", &info.OTA_KEY, 8},
        {"ota_key=", nullptr, 0},
        {"NAME", nullptr, 0},
        {"NAME=", &info.NAME, 5},
        {"BUILD_BRANCH=", &info.BUILD_BRANCH, 13},
        {"B_VERSION=", &info.B_VERSION, 10},
        {"FULL_VER=", &info.FULL_VER, 9},
        {"", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Preset to -1 so the test can see FindField write 0 on a miss, including for an empty or
        // null key.
        int keyLen = -1;
        EXPECT_EQ(info.FindField(c.key, &keyLen), c.field) << (c.key ? c.key : "(null)");
        EXPECT_EQ(keyLen, c.keyLen) << (c.key ? c.key : "(null)");
    }
    EXPECT_EQ(*info.FindField("B_VERSION="), L"4");
}

struct CompareCase {
    const char* what;
    std::string package;  // lines added after the valid base
    std::string device;
    bool compatible;
    bool sameProduct;
    bool newer;
};

// In these cases, newer needs a later BUILD_DATE, or the same date with a later BUILD_TIME, and a
// VERSION that is not ordinally smaller. For example, 1.0.9 beats 1.0.10 because '9' follows '1',
// and 2024-10-01 loses to 2024-9-30 for the same reason.
TEST(OsReleaseInfo, ComparisonRules) {
    // Later lines override the base (a repeated key keeps its last value).
    const CompareCase cases[] = {
        {"identical", "", "", true, true, false},
        {"later build date", "BUILD_DATE=2024-05-18\n", "", true, true, true},
        {"same date, later time", "BUILD_TIME=10:00:01\n", "", true, true, true},
        {"same date, earlier time", "BUILD_TIME=09:59:59\n", "", true, true, false},
        {"greater version, earlier date", "VERSION=1.0.6\nBUILD_DATE=2024-05-16\n", "", true, true, false},
        {"smaller version, later date", "VERSION=1.0.4\nBUILD_DATE=2024-06-01\n", "", true, true, false},
        {"1.0.9 is ordinally greater than 1.0.10", "VERSION=1.0.9\nBUILD_DATE=2024-06-01\n",
         "VERSION=1.0.10\n", true, true, true},
        {"1.0.10 is ordinally smaller than 1.0.9", "VERSION=1.0.10\nBUILD_DATE=2024-06-01\n",
         "VERSION=1.0.9\n", true, true, false},
        {"dates compare ordinally too", "BUILD_DATE=2024-10-01\n", "BUILD_DATE=2024-9-30\n", true, true,
         false},
        {"device without SDK type", "SDK_TYPE=a\nBUILD_DATE=2024-06-01\n", "", true, true, true},
        {"package without SDK type", "BUILD_DATE=2024-06-01\n", "SDK_TYPE=a\n", false, false, false},
        {"different SDK types", "SDK_TYPE=b\nBUILD_DATE=2024-06-01\n", "SDK_TYPE=a\n", false, false, false},
        {"same SDK type", "SDK_TYPE=a\nBUILD_DATE=2024-06-01\n", "SDK_TYPE=a\n", true, true, true},
        {"names differ", "NAME=other\nBUILD_DATE=2024-06-01\n", "", true, false, false},
        {"names differ in case", "NAME=MIC\nBUILD_DATE=2024-06-01\n", "", true, false, false},
        {"invalid device", "BUILD_DATE=2024-06-01\n", "BUILD_GIT=\n", false, true, false},
        {"invalid package", "BUILD_HOST=\nBUILD_DATE=2024-06-01\n", "", false, true, false},
        {"both names empty", "NAME=\n", "NAME=\n", false, false, false},
    };
    // A device with no SDK_TYPE accepts any package, but a package without one fits neither
    // IsCompatible nor IsSameProduct for a device that has one.
    for (const CompareCase& c : cases) {
        OsReleaseInfo package;
        OsReleaseInfo device;
        package.ParseText(ValidText(c.package).c_str());
        device.ParseText(ValidText(c.device).c_str());
        // An empty BUILD_GIT or BUILD_HOST on either side breaks compatibility, yet IsSameProduct
        // still holds. Two empty names fail both checks.
        EXPECT_EQ(package.IsCompatible(device), c.compatible) << c.what;
        EXPECT_EQ(package.IsSameProduct(device), c.sameProduct) << c.what;
        EXPECT_EQ(package.IsNewerThan(device), c.newer) << c.what;
    }
}

TEST(OsReleaseInfo, OrdinalOrderIsByUtf16CodeUnits) {
    // U+FF21 is one unit 0xFF21; U+1F600 is the surrogate pair 0xD83D 0xDE00, so it sorts first.
    EXPECT_LT(CompareOrdinal(L"\U0001F600", L"\uFF21"), 0);
    // Comparison is by code unit with no case folding, so 'Z' (0x5A) precedes 'a' (0x61).
    EXPECT_LT(CompareOrdinal(L"Z", L"a"), 0);
    EXPECT_EQ(CompareOrdinal(L"abc", L"abc"), 0);
    // A string sorts after its own prefix.
    EXPECT_GT(CompareOrdinal(L"abcd", L"abc"), 0);
}

}  // namespace
