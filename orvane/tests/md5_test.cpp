// The message digest against RFC 1321's test suite and against OpenSSL.
#include "orvane/src/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Writes the 16-byte digest as 32 lowercase hex digits; the 3-byte buffer holds two digits and the
// terminator snprintf adds.
std::string Hex(const uint8_t* digest) {
    std::string out;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Fed in pieces of `piece` bytes, so block boundaries fall everywhere.
std::string Digest(const std::vector<uint8_t>& data, std::size_t piece = 0) {
    Md5Context context;
    Md5Init(&context);
    // A piece of 0 means one update with all the data. With empty data the loop never runs, so the
    // digest comes from Init and Final alone. For example, 10 bytes in pieces of 7 give updates of
    // 7 and then 3 bytes, through the min below.
    if (piece == 0) piece = data.size() ? data.size() : 1;
    for (std::size_t at = 0; at < data.size(); at += piece)
        Md5Update(&context, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
    uint8_t digest[16];
    Md5Final(digest, &context);
    return Hex(digest);
}

std::string OpenSslDigest(const std::vector<uint8_t>& data) {
    uint8_t digest[16];
    unsigned int size = 0;
    // The size it returns is not used, since Hex always reads 16 bytes.
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    return Hex(digest);
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } kSuite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& entry : kSuite) {
        EXPECT_EQ(Digest(Bytes(entry.input)), entry.digest) << '"' << entry.input << '"';
        // The same input is also fed one byte at a time, so every byte is its own update.
        EXPECT_EQ(Digest(Bytes(entry.input), 1), entry.digest) << '"' << entry.input << "\" byte by byte";
    }
}

TEST(Md5, MatchesOpenSslOnEveryLengthUpTo200) {
    // A fixed seed makes the data, and so any failure, the same on each run. Pieces of 7 and 64
    // make updates both straddle and match the 64-byte blocks.
    std::mt19937 random(1321);
    for (std::size_t length = 0; length <= 200; ++length) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const std::string expected = OpenSslDigest(data);
        EXPECT_EQ(Digest(data), expected) << length << " bytes";
        EXPECT_EQ(Digest(data, 7), expected) << length << " bytes in pieces of 7";
        EXPECT_EQ(Digest(data, 64), expected) << length << " bytes in pieces of 64";
    }
}

TEST(Md5, MatchesOpenSslOnMegabytes) {
    std::mt19937 random(7);
    // The 17 extra bytes keep the end off a block boundary, and pieces of 1000003 bytes are not a
    // multiple of 64 either.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const std::string expected = OpenSslDigest(data);
    EXPECT_EQ(Digest(data), expected);
    EXPECT_EQ(Digest(data, 32768), expected);
    EXPECT_EQ(Digest(data, 1000003), expected);
}

TEST(Md5, FinalWipesTheContext) {
    Md5Context context;
    Md5Init(&context);
    const std::vector<uint8_t> data = Bytes("secret");
    Md5Update(&context, data.data(), static_cast<uint32_t>(data.size()));
    uint8_t digest[16];
    Md5Final(digest, &context);
    // Every byte of the context, read as raw memory, must be zero after Final, so nothing derived
    // from the input stays behind.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&context);
    for (std::size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace orvane
