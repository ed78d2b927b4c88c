// Translation of media types into capture formats.
#include "orvane/src/windows/sink_media_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orvane {
namespace {

// Checks that CapabilityFromMediaType reads a DirectShow media type's VIDEOINFOHEADER or
// VIDEOINFOHEADER2 block into a CaptureCapability's width, height and pixel format, and refuses
// every other type without writing anything. TestType builds each type byte by byte around a
// BITMAPINFOHEADER. It can also hand over a copy of the same block at an odd address, so the
// reader is tried on unaligned input too. Accepted cases check which subtype maps to which pixel
// format and how the sign of the height is set; refused cases check that the output still equals
// its starting value. Code packs a four-character literal into the FOURCC used as biCompression.
constexpr DWORD Code(const char (&c)[5]) { return MakeFourCC(c[0], c[1], c[2], c[3]); }

// A media type with its own format block, built field by field.
struct TestType {
    // The media type handed to CapabilityFromMediaType. Its pbFormat points into block, so a copy
    // of a TestType would still point into the original's block.
    AM_MEDIA_TYPE mt{};
    std::vector<BYTE> block;

    // header_kind: FORMAT_VideoInfo or FORMAT_VideoInfo2 (or anything else: a block the size of
    // a VIDEOINFOHEADER). block_size 0 takes the header's own size.
    TestType(const GUID& subtype, DWORD compression, LONG width, LONG height,
             const GUID& header_kind = FORMAT_VideoInfo, std::size_t block_size = 0) {
        // natural is the full header size: 88 bytes for VIDEOINFOHEADER (48 bytes before its
        // 40-byte BITMAPINFOHEADER) and 112 for VIDEOINFOHEADER2 (72 before it). Any header_kind
        // other than FORMAT_VideoInfo2 gets the 88-byte layout.
        const bool v2 = IsEqualGUID(header_kind, FORMAT_VideoInfo2);
        const std::size_t natural = v2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER);
        // Room for the header even when the announced size is shorter.
        block.assign(natural + 16, 0);
        // Only biSize, size and compression are set. The accepted cases pass with planes and bit
        // count left at zero.
        BITMAPINFOHEADER bmi{};
        bmi.biSize = sizeof(bmi);
        bmi.biWidth = width;
        bmi.biHeight = height;
        bmi.biCompression = compression;
        // The BITMAPINFOHEADER goes at byte 48 of a VIDEOINFOHEADER and at byte 72 of a
        // VIDEOINFOHEADER2, where their bmiHeader members sit.
        std::memcpy(block.data() + (v2 ? 72 : 48), &bmi, sizeof(bmi));
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = subtype;
        mt.formattype = header_kind;
        // cbFormat announces block_size when one is given, so a block can claim fewer bytes than
        // it holds. For example, 87 claims one byte less than a full VIDEOINFOHEADER while 104
        // bytes are present.
        mt.cbFormat = static_cast<ULONG>(block_size ? block_size : natural);
        mt.pbFormat = block.data();
    }
    // The same bytes placed at an odd address, as another filter may hand them over.
    const AM_MEDIA_TYPE* Unaligned() {
        // std::vector storage comes from operator new, which is aligned for any fundamental type.
        // data() + 1 is therefore misaligned for every multi-byte field of the header.
        shifted.assign(block.size() + 1, 0);
        std::memcpy(shifted.data() + 1, block.data(), block.size());
        // odd keeps mt's major type, subtype, format type and cbFormat; only pbFormat moves. The
        // returned pointer stays valid while this TestType lives, and each call rebuilds both
        // shifted and odd.
        odd = mt;
        odd.pbFormat = shifted.data() + 1;
        return &odd;
    }

  private:
    std::vector<BYTE> shifted;
    AM_MEDIA_TYPE odd{};
};

// Distinct starting values. Comparing the result against them shows which fields a call wrote and
// that a refused call wrote none; max_fps stays 25 and interlaced stays true.
const CaptureCapability kUntouched{7, 9, 25, kARGB, true};

// out_height is the height expected in the result, not the one written into the header.
struct AcceptCase {
    const char* name;
    GUID subtype;
    DWORD compression;
    LONG height;
    GUID header;
    int32_t pixel_format;
    int32_t out_height;
};

// Every case runs twice, on the aligned block and on its unaligned copy, and both runs must give
// the same result.
TEST(CapabilityFromMediaType, AcceptedTypesForBothHeaderKinds) {
    // HDYC is accepted with any biCompression, even zero, and reported as kUYVY. RGB24 inverts the
    // sign of the height: 480 (bottom-up) becomes -480 and -480 (top-down) becomes 480. Every
    // other format reports the absolute height, so YUY2 at -480 gives 480.
    const AcceptCase cases[] = {
        {"MJPG", MEDIASUBTYPE_MJPG, Code("MJPG"), 480, FORMAT_VideoInfo, kMJPG, 480},
        {"I420", MEDIASUBTYPE_I420, Code("I420"), 480, FORMAT_VideoInfo, kI420, 480},
        {"YUY2", MEDIASUBTYPE_YUY2, Code("YUY2"), 480, FORMAT_VideoInfo, kYUY2, 480},
        {"UYVY", MEDIASUBTYPE_UYVY, Code("UYVY"), 480, FORMAT_VideoInfo, kUYVY, 480},
        {"HDYC with its own code", MEDIASUBTYPE_HDYC, Code("HDYC"), 480, FORMAT_VideoInfo, kUYVY, 480},
        {"HDYC with any code", MEDIASUBTYPE_HDYC, Code("YUY2"), 480, FORMAT_VideoInfo, kUYVY, 480},
        {"HDYC with no code", MEDIASUBTYPE_HDYC, 0, 480, FORMAT_VideoInfo, kUYVY, 480},
        {"RGB24 bottom-up", MEDIASUBTYPE_RGB24, BI_RGB, 480, FORMAT_VideoInfo, kRGB24, -480},
        {"RGB24 top-down", MEDIASUBTYPE_RGB24, BI_RGB, -480, FORMAT_VideoInfo, kRGB24, 480},
        {"YUY2 negative height", MEDIASUBTYPE_YUY2, Code("YUY2"), -480, FORMAT_VideoInfo, kYUY2, 480},
        {"MJPG negative height", MEDIASUBTYPE_MJPG, Code("MJPG"), -480, FORMAT_VideoInfo, kMJPG, 480},
        {"MJPG v2", MEDIASUBTYPE_MJPG, Code("MJPG"), 480, FORMAT_VideoInfo2, kMJPG, 480},
        {"I420 v2", MEDIASUBTYPE_I420, Code("I420"), 480, FORMAT_VideoInfo2, kI420, 480},
        {"YUY2 v2", MEDIASUBTYPE_YUY2, Code("YUY2"), 480, FORMAT_VideoInfo2, kYUY2, 480},
        {"YUY2 v2 negative height", MEDIASUBTYPE_YUY2, Code("YUY2"), -480, FORMAT_VideoInfo2, kYUY2, 480},
        {"UYVY v2", MEDIASUBTYPE_UYVY, Code("UYVY"), 480, FORMAT_VideoInfo2, kUYVY, 480},
        {"HDYC v2", MEDIASUBTYPE_HDYC, 0, 480, FORMAT_VideoInfo2, kUYVY, 480},
        {"RGB24 v2 bottom-up", MEDIASUBTYPE_RGB24, BI_RGB, 480, FORMAT_VideoInfo2, kRGB24, -480},
        {"RGB24 v2 top-down", MEDIASUBTYPE_RGB24, BI_RGB, -480, FORMAT_VideoInfo2, kRGB24, 480},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Width is fixed at 640; the height and header kind come from the case.
        TestType type(c.subtype, c.compression, 640, c.height, c.header);
        // The cast makes both elements const AM_MEDIA_TYPE*, so the braced list deduces a single
        // initializer_list type.
        for (const AM_MEDIA_TYPE* mt : {static_cast<const AM_MEDIA_TYPE*>(&type.mt), type.Unaligned()}) {
            // Reset on each pass, so the second pass is checked on its own writes.
            CaptureCapability out = kUntouched;
            // A failing ASSERT returns from the whole test body, ending the remaining cases as
            // well as this pass.
            ASSERT_TRUE(CapabilityFromMediaType(mt, &out));
            EXPECT_EQ(out.width, 640);
            EXPECT_EQ(out.height, c.out_height);
            EXPECT_EQ(out.pixel_format, c.pixel_format);
            // Only size and layout come from the type.
            EXPECT_EQ(out.max_fps, 25);
            EXPECT_TRUE(out.interlaced);
        }
    }
}

// A negative width is copied as it stands: -320 stays -320. The height, by contrast, is made
// positive for YUY2.
TEST(CapabilityFromMediaType, WidthIsTakenAsItStands) {
    TestType type(MEDIASUBTYPE_YUY2, Code("YUY2"), -320, 240);
    CaptureCapability out;
    ASSERT_TRUE(CapabilityFromMediaType(&type.mt, &out));
    EXPECT_EQ(out.width, -320);
    EXPECT_EQ(out.height, 240);
}

// Every refused case uses width 640 and height 480. Only subtype, compression, format type and
// announced size decide the outcome.
struct RefuseCase {
    const char* name;
    GUID subtype;
    DWORD compression;
    GUID header;
    std::size_t block_size;  // 0: the header's own
};

TEST(CapabilityFromMediaType, RefusedTypesLeaveTheFormatUntouched) {
    // Refusals cover a subtype whose biCompression names another FOURCC, RGB24 with BI_BITFIELDS,
    // subtypes with no mapping, and format types other than the two video headers. They also cover
    // blocks shorter than their header: 87 is one byte under the 88-byte VIDEOINFOHEADER, 111 one
    // under the 112-byte VIDEOINFOHEADER2, and 88 is enough for the first kind but not for the
    // FORMAT_VideoInfo2 the type announces.
    const RefuseCase cases[] = {
        {"MJPG marked YUY2", MEDIASUBTYPE_MJPG, Code("YUY2"), FORMAT_VideoInfo, 0},
        {"I420 marked YV12", MEDIASUBTYPE_I420, Code("YV12"), FORMAT_VideoInfo, 0},
        {"YUY2 marked UYVY", MEDIASUBTYPE_YUY2, Code("UYVY"), FORMAT_VideoInfo, 0},
        {"UYVY marked YUY2", MEDIASUBTYPE_UYVY, Code("YUY2"), FORMAT_VideoInfo2, 0},
        {"RGB24 with bit fields", MEDIASUBTYPE_RGB24, BI_BITFIELDS, FORMAT_VideoInfo, 0},
        {"RGB24 marked YUY2", MEDIASUBTYPE_RGB24, Code("YUY2"), FORMAT_VideoInfo, 0},
        {"RGB565", MEDIASUBTYPE_RGB565, BI_BITFIELDS, FORMAT_VideoInfo, 0},
        {"RGB32", MEDIASUBTYPE_RGB32, BI_RGB, FORMAT_VideoInfo, 0},
        {"IYUV", MEDIASUBTYPE_IYUV, Code("IYUV"), FORMAT_VideoInfo, 0},
        {"YV12", MEDIASUBTYPE_YV12, Code("YV12"), FORMAT_VideoInfo, 0},
        {"NV12", MEDIASUBTYPE_NV12, Code("NV12"), FORMAT_VideoInfo, 0},
        {"DV", MEDIASUBTYPE_dvsd, Code("dvsd"), FORMAT_VideoInfo, 0},
        {"DV format block", MEDIASUBTYPE_YUY2, Code("YUY2"), FORMAT_DvInfo, 0},
        {"no format", MEDIASUBTYPE_YUY2, Code("YUY2"), FORMAT_None, 0},
        {"VIDEOINFOHEADER one byte short", MEDIASUBTYPE_YUY2, Code("YUY2"), FORMAT_VideoInfo, 87},
        {"VIDEOINFOHEADER2 one byte short", MEDIASUBTYPE_YUY2, Code("YUY2"), FORMAT_VideoInfo2, 111},
        {"VIDEOINFOHEADER2 block read as the first kind", MEDIASUBTYPE_YUY2, Code("YUY2"), FORMAT_VideoInfo2,
         88},
    };
    for (const RefuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestType type(c.subtype, c.compression, 640, 480, c.header, c.block_size);
        CaptureCapability out = kUntouched;
        EXPECT_FALSE(CapabilityFromMediaType(&type.mt, &out));
        // Comparing the whole struct through operator== shows that a refused call wrote no field
        // at all.
        EXPECT_EQ(out, kUntouched);
    }
}

TEST(CapabilityFromMediaType, RefusesWhatIsNotAVideoTypeWithAFormatBlock) {
    // One out is shared by every refusal below and compared once, after the last of them, so a
    // write by any of them would show.
    CaptureCapability out = kUntouched;
    EXPECT_FALSE(CapabilityFromMediaType(nullptr, &out));

    TestType audio(MEDIASUBTYPE_YUY2, Code("YUY2"), 640, 480);
    // Only majortype changes; the block and the YUY2 subtype stay valid, so the refusal comes from
    // the major type alone.
    audio.mt.majortype = MEDIATYPE_Audio;
    EXPECT_FALSE(CapabilityFromMediaType(&audio.mt, &out));

    TestType no_block(MEDIASUBTYPE_YUY2, Code("YUY2"), 640, 480);
    // cbFormat still announces the full 88 bytes while pbFormat is null.
    no_block.mt.pbFormat = nullptr;
    EXPECT_FALSE(CapabilityFromMediaType(&no_block.mt, &out));

    TestType empty_block(MEDIASUBTYPE_YUY2, Code("YUY2"), 640, 480);
    // pbFormat still points at a valid block; only the announced size of zero is refused.
    empty_block.mt.cbFormat = 0;
    EXPECT_FALSE(CapabilityFromMediaType(&empty_block.mt, &out));

    // The lowest height has no positive counterpart: refused rather than overflowing.
    TestType lowest(MEDIASUBTYPE_YUY2, Code("YUY2"), 640, INT32_MIN);
    // For YUY2 the height is made positive, and -INT32_MIN does not fit in a 32-bit LONG.
    EXPECT_FALSE(CapabilityFromMediaType(&lowest.mt, &out));
    TestType lowest_rgb(MEDIASUBTYPE_RGB24, BI_RGB, 640, INT32_MIN);
    // For RGB24 the sign is inverted, which overflows in the same way for INT32_MIN.
    EXPECT_FALSE(CapabilityFromMediaType(&lowest_rgb.mt, &out));
    EXPECT_EQ(out, kUntouched);

    // The highest one is a bottom-up bitmap like any other.
    TestType highest_rgb(MEDIASUBTYPE_RGB24, BI_RGB, 640, INT32_MAX);
    // Inverting INT32_MAX for bottom-up RGB24 gives -INT32_MAX, which fits, so the call succeeds.
    ASSERT_TRUE(CapabilityFromMediaType(&highest_rgb.mt, &out));
    EXPECT_EQ(out.height, -INT32_MAX);
}

}  // namespace
}  // namespace orvane
