/*
 * Builds zip archives in memory. Build walks the members once, appending each local header, body
 * and optional data descriptor to the output while collecting the central entries in a second
 * string, then appends the central directory and the end record. Offsets inside the headers count
 * from the end of the prefix, whereas ZipLayout records positions in the returned string, prefix
 * included. Encrypted members use Cipher with header bytes from a generator seeded afresh in each
 * Build, so building the same writer twice gives the same bytes.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

// Little-endian, low byte first: 0x1234 is appended as 0x34 then 0x12.
void AppendU16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void AppendU32(std::string& out, uint32_t v) {
    AppendU16(out, v & 0xFFFF);
    AppendU16(out, v >> 16);
}

// A windowBits of -15 gives raw deflate, with no zlib header or trailer, which is how zip method 8
// stores data.
std::string RawDeflate(const std::string& data, int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound is large enough for a single deflate call with Z_FINISH to complete.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The output is trimmed to what was produced before deflateEnd frees the stream state.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Traditional PKWARE encryption, as the APPNOTE describes it.
class Cipher {
  public:
    // The three keys start from their fixed values and are stirred with each password byte in
    // order.
    explicit Cipher(const std::string& password) {
        for (char c : password) Update(static_cast<uint8_t>(c));
    }
    uint8_t Encrypt(uint8_t plain) {
        // The mask comes from the low 16 bits of key2 with bit 1 forced on; the cast keeps bits 8
        // to 15 of the product.
        const uint32_t t = (mKey2 & 0xFFFF) | 2;
        const uint8_t mask = static_cast<uint8_t>((t * (t ^ 1)) >> 8);
        // The keys advance with the plaintext byte, after the mask for this byte was taken.
        Update(plain);
        return plain ^ mask;
    }

  private:
    static uint32_t Crc(uint32_t crc, uint8_t b) {
        crc ^= b;
        // One byte of bitwise reflected CRC-32: 0u - (crc & 1) is all ones only when the low bit
        // is set, so the polynomial is XORed in just then.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        return crc;
    }
    void Update(uint8_t c) {
        mKey0 = Crc(mKey0, c);
        mKey1 = (mKey1 + (mKey0 & 0xFF)) * 134775813u + 1;
        mKey2 = Crc(mKey2, static_cast<uint8_t>(mKey1 >> 24));
    }
    // Fixed starting keys of the traditional scheme; every cipher begins from them.
    uint32_t mKey0 = 0x12345678;
    uint32_t mKey1 = 0x23456789;
    uint32_t mKey2 = 0x34567890;
};

}  // namespace

uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
    // For 2024-05-17 13:45:30, date is (44 << 9) | (5 << 5) | 17 = 22705 and time is (13 << 11) |
    // (45 << 5) | 15 = 28079; seconds are stored halved, so odd seconds round down.
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    const uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
}

ZipMember UnixFile(std::string name, std::string data, uint32_t mode) {
    ZipMember m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.host = kHostUnix;
    // A Unix mode sits in the high 16 bits of the external attributes, e.g. 0100644 << 16.
    m.externalAttributes = mode << 16;
    return m;
}

ZipMember UnixDir(std::string name, uint32_t mode) {
    ZipMember m;
    m.name = std::move(name);
    // Directories are stored, not deflated, and carry no data.
    m.method = 0;
    m.host = kHostUnix;
    // The low byte gets the DOS directory bit 0x10 as well, so readers of either half see a
    // directory.
    m.externalAttributes = (mode << 16) | 0x10;
    return m;
}

ZipMember DosFile(std::string name, std::string data, uint8_t attributes) {
    ZipMember m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.host = kHostDos;
    // With the DOS host only the low byte carries attributes; the default 0x20 is the archive bit.
    m.externalAttributes = attributes;
    return m;
}

ZipMember DosDir(std::string name, uint8_t attributes) {
    ZipMember m;
    m.name = std::move(name);
    m.method = 0;
    m.host = kHostDos;
    m.externalAttributes = attributes;
    return m;
}

ZipWriter& ZipWriter::Add(ZipMember member) {
    mMembers.push_back(std::move(member));
    return *this;
}

ZipWriter& ZipWriter::SetComment(std::string comment) {
    // The end record holds the comment length in 16 bits.
    if (comment.size() > 0xFFFF) throw std::invalid_argument("zip comment too long");
    mComment = std::move(comment);
    return *this;
}

ZipWriter& ZipWriter::SetPrefix(std::string prefix) {
    mPrefix = std::move(prefix);
    return *this;
}

std::string ZipWriter::Build(ZipLayout* layout) const {
    ZipLayout where;
    std::string out = mPrefix;
    std::string central;
    uint32_t seed = 0x9E3779B9u;
    for (const ZipMember& m : mMembers) {
        // The CRC is over the uncompressed data, as zip headers need it.
        const uint32_t realCrc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
        // A set crc replaces the real one in both headers and also in the encryption check byte
        // below; the data stays as is.
        const uint32_t crc = m.crc.value_or(realCrc);
        // Any method other than 8 writes the data unchanged, though the headers name that method.
        std::string body = m.method == 8 ? RawDeflate(m.data, m.deflateLevel) : m.data;
        uint16_t flags = 0;
        if (!m.password.empty()) {
            flags |= 1;
            Cipher cipher(m.password);
            std::string sealed;
            sealed.reserve(body.size() + 12);
            // Eleven random-looking header bytes come from a linear congruential step; seed
            // carries on across members, so each member gets different ones.
            for (int i = 0; i < 11; ++i) {
                seed = seed * 1103515245u + 12345u;
                sealed.push_back(static_cast<char>(cipher.Encrypt(static_cast<uint8_t>(seed >> 16))));
            }
            // The twelfth header byte is the check byte readers compare after decrypting: the
            // CRC's high byte, or with a data descriptor the high byte of the DOS time.
            const uint8_t check =
                m.dataDescriptor ? static_cast<uint8_t>(m.dosDateTime >> 8) : static_cast<uint8_t>(crc >> 24);
            sealed.push_back(static_cast<char>(cipher.Encrypt(check)));
            for (char c : body) sealed.push_back(static_cast<char>(cipher.Encrypt(static_cast<uint8_t>(c))));
            body = std::move(sealed);
        }
        // Bit 3 tells readers that CRC and sizes follow the data, which is why the local header
        // writes zeros for them.
        if (m.dataDescriptor) flags |= 8;

        std::string extra;
        if (m.ut) {
            std::string values;
            values.push_back(static_cast<char>(m.ut->flags));
            // Only the times named by the flags follow the flag byte, four bytes each: flags 1
            // gives a block of 5 bytes.
            if (m.ut->flags & 1) AppendU32(values, static_cast<uint32_t>(m.ut->mtime));
            if (m.ut->flags & 2) AppendU32(values, static_cast<uint32_t>(m.ut->atime));
            if (m.ut->flags & 4) AppendU32(values, static_cast<uint32_t>(m.ut->ctime));
            extra += "UT";
            AppendU16(extra, static_cast<uint32_t>(values.size()));
            extra += values;
        }
        extra += m.localExtra;

        // The central entry needs the offset without the prefix; the layout gets the absolute
        // position so tests can patch the built string directly.
        const size_t localOffset = out.size() - mPrefix.size();
        where.local.push_back(out.size());
        AppendU32(out, 0x04034B50);
        // Version needed to extract is 2.0.
        AppendU16(out, 20);
        AppendU16(out, flags);
        AppendU16(out, m.method);
        AppendU32(out, m.dosDateTime);
        AppendU32(out, m.dataDescriptor ? 0 : crc);
        AppendU32(out, m.dataDescriptor ? 0 : static_cast<uint32_t>(body.size()));
        // The uncompressed size comes from the original data, not from the compressed or encrypted
        // body.
        AppendU32(out, m.dataDescriptor ? 0 : static_cast<uint32_t>(m.data.size()));
        AppendU16(out, static_cast<uint32_t>(m.name.size()));
        AppendU16(out, static_cast<uint32_t>(extra.size()));
        out += m.name;
        out += extra;
        out += body;
        if (m.dataDescriptor) {
            AppendU32(out, 0x08074B50);
            AppendU32(out, crc);
            AppendU32(out, static_cast<uint32_t>(body.size()));
            AppendU32(out, static_cast<uint32_t>(m.data.size()));
        }

        std::string entry;
        AppendU32(entry, 0x02014B50);
        // High byte is the host, low byte 30 stands for version 3.0.
        AppendU16(entry, (static_cast<uint32_t>(m.host) << 8) | 30);
        AppendU16(entry, 20);
        AppendU16(entry, flags);
        AppendU16(entry, m.method);
        AppendU32(entry, m.dosDateTime);
        AppendU32(entry, crc);
        AppendU32(entry, static_cast<uint32_t>(body.size()));
        AppendU32(entry, static_cast<uint32_t>(m.data.size()));
        AppendU16(entry, static_cast<uint32_t>(m.name.size()));
        AppendU16(entry, static_cast<uint32_t>(m.centralExtra.size()));
        AppendU16(entry, static_cast<uint32_t>(m.comment.size()));
        // Disk number start and internal attributes are both zero.
        AppendU16(entry, 0);
        AppendU16(entry, 0);
        AppendU32(entry, m.externalAttributes);
        AppendU32(entry, static_cast<uint32_t>(localOffset));
        entry += m.name;
        entry += m.centralExtra;
        entry += m.comment;
        central += entry;
    }
    // Central entry positions are recomputed from the 46-byte fixed part plus the three variable
    // fields, matching what the first loop appended.
    size_t at = out.size();
    where.centralDirectory = at;
    for (const ZipMember& m : mMembers) {
        where.central.push_back(at);
        at += 46 + m.name.size() + m.centralExtra.size() + m.comment.size();
    }
    const size_t centralOffset = out.size() - mPrefix.size();
    out += central;
    where.endRecord = out.size();
    AppendU32(out, 0x06054B50);
    // Both disk numbers are zero: everything sits on one disk.
    AppendU16(out, 0);
    AppendU16(out, 0);
    AppendU16(out, static_cast<uint32_t>(mMembers.size()));
    AppendU16(out, static_cast<uint32_t>(mMembers.size()));
    // Size and offset are plain 32-bit fields; no Zip64 record is written.
    AppendU32(out, static_cast<uint32_t>(central.size()));
    AppendU32(out, static_cast<uint32_t>(centralOffset));
    AppendU16(out, static_cast<uint32_t>(mComment.size()));
    out += mComment;
    // The layout is handed out only once the archive is complete.
    if (layout != nullptr) *layout = where;
    return out;
}

bool ZipWriter::WriteTo(const std::string& path, ZipLayout* layout) const {
    return WriteBytes(path, Build(layout));
}

void PutU16(std::string& bytes, size_t offset, uint16_t value) {
    bytes.at(offset) = static_cast<char>(value & 0xFF);
    // at() throws out_of_range for an offset past the end, so a wrong patch offset fails instead
    // of writing outside the string.
    bytes.at(offset + 1) = static_cast<char>(value >> 8);
}

void PutU32(std::string& bytes, size_t offset, uint32_t value) {
    PutU16(bytes, offset, static_cast<uint16_t>(value & 0xFFFF));
    PutU16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

bool WriteBytes(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose always runs; the result is false when the write was short or the close failed to
    // flush.
    return std::fclose(f) == 0 && ok;
}

}  // namespace testsupport
