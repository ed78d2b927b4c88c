// Writes the seed inputs of orvane's fuzz targets:
//   orvane_fuzz_seeds OUTDIR   (files go to OUTDIR/TARGET/NAME)
// scripts/make-fuzz-corpora runs it. MJPG samples are encoded here with libjpeg in the layouts
// cameras send (4:2:0, 4:2:2, 4:4:4, grey, progressive, restart markers).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/capture_capability.h"

// After the standard headers: it uses size_t and FILE without declaring them.
#include <jpeglib.h>

namespace {

namespace fs = std::filesystem;

// Output root taken from the command line; main sets it before any seed writer runs, and every Put
// joins its paths onto it.
fs::path g_out;

// Creates the target's directory on each call, which is harmless when it already exists, then
// writes the bytes unchanged; the stream is a temporary, so the file is closed at the end of the
// statement.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_out / target);
    std::ofstream(g_out / target / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Appends the low `bytes` bytes of v, least significant first, the order FuzzInput reads them back
// in: v = 0x1234 with bytes = 2 gives 0x34 0x12. Callers cast negative sizes to uint16_t first, so
// -5 becomes 0xFFFB, is written as FB FF, and I16 reads it back as -5.
void Le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Fixed filler that varies from byte to byte and is the same on every run: byte 1 is 37, and byte
// 7 is (259 + 1) & 0xFF = 4.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 7) & 0xFF);
    return s;
}

// One JPEG encoding shape; the sampling factors are used only when there are three components.
struct JpegLayout {
    int components;  // 1 grey, 3 YCbCr
    int h_sampling;  // of the luma component
    int v_sampling;
    bool progressive;
    int restart_rows;
};

// Encodes a synthetic image in memory; libjpeg grows the output buffer itself, and the bytes are
// copied out before the compressor is destroyed and the buffer freed.
std::string EncodeJpeg(int width, int height, const JpegLayout& layout) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = layout.components;
    // The input colour space has to be set before jpeg_set_defaults, because the defaults are
    // chosen from it.
    cinfo.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    // Set after the defaults so they are not overwritten; the chroma components keep 1x1, so luma
    // 2x2 gives 4:2:0, 2x1 gives 4:2:2 and 1x1 gives 4:4:4.
    if (layout.components == 3) {
        cinfo.comp_info[0].h_samp_factor = layout.h_sampling;
        cinfo.comp_info[0].v_samp_factor = layout.v_sampling;
    }
    if (layout.progressive) jpeg_simple_progression(&cinfo);
    // Zero leaves the stream without restart markers; 1 puts one after every MCU row.
    cinfo.restart_in_rows = layout.restart_rows;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<size_t>(width) * layout.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<unsigned char>(i * 11 + cinfo.next_scanline * 5);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string bytes(reinterpret_cast<char*>(out), out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// sample_delivery: format, options, 16-bit width and height, sample.
std::string Sample(int format, int options, int width, int height, const std::string& sample) {
    std::string s;
    Le(s, static_cast<uint64_t>(format), 1);
    Le(s, static_cast<uint64_t>(options), 1);
    Le(s, static_cast<uint16_t>(width), 2);
    Le(s, static_cast<uint16_t>(height), 2);
    return s + sample;
}

void SampleDeliverySeeds() {
    const struct {
        const char* name;
        int format;
    } formats[] = {{"i420", orvane::kI420}, {"iyuv", orvane::kIYUV},     {"rgb24", orvane::kRGB24},
                   {"argb", orvane::kARGB}, {"rgb565", orvane::kRGB565}, {"yuy2", orvane::kYUY2},
                   {"yv12", orvane::kYV12}, {"uyvy", orvane::kUYVY},     {"bgra", orvane::kBGRA}};
    for (const auto& f : formats) {
        const std::string name = f.name;
        // Option 2 makes the fuzzer stretch the sample to exactly the length the format asks for
        // by repeating these bytes. The second seed's odd width and negative height exercise
        // bottom-up input.
        Put("sample_delivery", name + "-16x8", Sample(f.format, 2, 16, 8, Pattern(64)));
        Put("sample_delivery", name + "-odd-bottom-up", Sample(f.format, 2, 7, -5, Pattern(29)));
    }
    // Selector 11 lies past the ten real formats, so the fuzzer maps it to a value no format has.
    Put("sample_delivery", "unknown-format", Sample(11, 2, 4, 4, Pattern(16)));
    // Options 2 | 4 make the sample one byte short; the fuzzer then requires that any non-MJPG
    // frame delivered came from a sample of exactly the expected length.
    Put("sample_delivery", "i420-short", Sample(orvane::kI420, 2 | 4, 6, 4, Pattern(16)));
    const struct {
        const char* name;
        int width;
        int height;
        JpegLayout layout;
    } jpegs[] = {
        {"mjpg-420", 32, 16, {3, 2, 2, false, 0}},        {"mjpg-422", 17, 11, {3, 2, 1, false, 0}},
        {"mjpg-444", 8, 8, {3, 1, 1, false, 0}},          {"mjpg-grey", 9, 7, {1, 1, 1, false, 0}},
        {"mjpg-progressive", 24, 24, {3, 2, 2, true, 0}}, {"mjpg-restarts", 48, 32, {3, 2, 2, false, 1}}};
    for (const auto& j : jpegs) {
        const std::string jpeg = EncodeJpeg(j.width, j.height, j.layout);
        const std::string name = j.name;
        // Option 0 delivers the JPEG as it is; the fuzzer decodes it with libjpeg and compares
        // luma within a tolerance of 1.
        Put("sample_delivery", name, Sample(orvane::kMJPG, 0, j.width, j.height, jpeg));
        // The fuzzer compares against the absolute size, so the decoded header still matches with
        // the height negated.
        Put("sample_delivery", name + "-bottom-up", Sample(orvane::kMJPG, 0, j.width, -j.height, jpeg));
    }
    // A 16x16 stream declared at other sizes; DecodeLuma rejects a header of the wrong size, so
    // those seeds get only the shape and plane checks.
    const std::string jpeg = EncodeJpeg(16, 16, {3, 2, 2, false, 0});
    Put("sample_delivery", "mjpg-larger-than-said", Sample(orvane::kMJPG, 0, 8, 8, jpeg));
    Put("sample_delivery", "mjpg-smaller-than-said", Sample(orvane::kMJPG, 0, 64, 40, jpeg));
    Put("sample_delivery", "mjpg-cut-short",
        Sample(orvane::kMJPG, 0, 16, 16, jpeg.substr(0, jpeg.size() / 2)));
}

// frame_buffer: 16-bit width and height, operations, pixels.
std::string Buffer(int width, int height, const std::vector<std::vector<int>>& ops, size_t pixels) {
    std::string s;
    Le(s, static_cast<uint16_t>(width), 2);
    Le(s, static_cast<uint16_t>(height), 2);
    for (const auto& op : ops) {
        Le(s, static_cast<uint64_t>(op[0]), 1);
        for (int i = 0; i < 6; ++i)
            Le(s, static_cast<uint16_t>(i + 1 < static_cast<int>(op.size()) ? op[i + 1] : 0), 2);
    }
    // Kind 3 stops the fuzzer's operation loop; without it, pixel bytes would be read as further
    // operations.
    Le(s, 3, 1);
    // The fuzzer fills the planes by cycling through these bytes, so this count need not equal the
    // plane sizes.
    return s + Pattern(pixels);
}

void FrameBufferSeeds() {
    // Crops 8x4 at (2,2) and scales it to 4x2, then converts to ARGB with flip byte 1 (odd, so the
    // height is negated) and padding 8, giving a stride of 4 * 4 + 8 = 24. 192 bytes is the size
    // of a 16x8 I420 frame with no row padding.
    Put("frame_buffer", "crop-scale-argb", Buffer(16, 8, {{0, 2, 2, 8, 4, 4, 2}, {2, 1, 8}}, 192));
    // Scales up to 64x33, then down to 3x1, then converts with no flip and no padding.
    Put("frame_buffer", "scale-up-down", Buffer(31, 17, {{1, 64, 33}, {1, 3, 1}, {2, 0, 0}}, 900));
    // Crops 7x5 at (1,3) and keeps that size, then crops the whole 7x5 down to 1x1, starting from
    // a 9x9 buffer with 5x5 chroma.
    Put("frame_buffer", "odd-crop", Buffer(9, 9, {{0, 1, 3, 7, 5, 7, 5}, {0, 0, 0, 7, 5, 1, 1}}, 130));
    // 2x4000 is 8000 pixels, well under the fuzzer's limit; it is scaled to 1x31, then converted
    // flipped.
    Put("frame_buffer", "tall", Buffer(2, 4000, {{1, 1, 31}, {2, 1, 0}}, 12000));
}

// usb_tree: texts are a length byte and the bytes.
std::string T(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

// A node: id, properties (1 class, 2 friendly name, 4 description, 8 location, interface count in
// bits 4-5, child count in bits 6-7), then those fields in that order.
std::string Node(const std::string& id, int setup_class, const std::string& friendly,
                 const std::string& location, int interface_class, const std::vector<std::string>& paths,
                 const std::vector<std::string>& children) {
    // Bits 2 and 4 are set together because a friendly name is always written with a description
    // made from it. The interface count is only ever 0 or 1, and the child count goes to bits 6-7,
    // so at most three children fit.
    int has = 0;
    if (setup_class >= 0) has |= 1;
    if (!friendly.empty()) has |= 2 | 4;
    if (!location.empty()) has |= 8;
    if (interface_class >= 0) has |= 1 << 4;
    has |= static_cast<int>(children.size()) << 6;
    std::string s = T(id) + std::string(1, static_cast<char>(has));
    if (setup_class >= 0) s.push_back(static_cast<char>(setup_class));
    if (!friendly.empty()) s += T(friendly) + T(friendly + " (description)");
    if (!location.empty()) s += T(location);
    // Interface fields: the class byte, the path count, then each path as a text.
    if (interface_class >= 0) {
        s.push_back(static_cast<char>(interface_class));
        s.push_back(static_cast<char>(paths.size()));
        for (const auto& p : paths) s += T(p);
    }
    // Children follow their parent's own fields, so the tree is written depth first.
    for (const auto& c : children) s += c;
    return s;
}

void UsbTreeSeeds() {
    const std::string usb_class = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // Setup classes 0 Camera, 1 Image, 2 HIDClass, 3 AudioEndpoint, 4 DiskDrive, 5 USB; interface
    // classes 0 capture, 1 HID, 2 audio capture, 3 audio render, 4 disk, 5 USB device.
    const std::string camera =
        T("\\\\?\\usb#vid_046d&pid_085e#5&1a2b&0&3" + usb_class) +
        Node(
            "USB\\VID_046D&PID_085E\\5&1A2B&0&3", 5, "", "Port_#0003.Hub_#0001", -1, {},
            {Node("USB\\VID_046D&PID_085E&MI_00\\6&1&0", 1, "HD Webcam", "", 0,
                  {"\\\\?\\usb#vid_046d&pid_085e&mi_00#6&1&0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"},
                  {}),
             Node("HID\\VID_046D&PID_085E&MI_02\\7&2&0", 2, "HID device", "", 1,
                  {"\\\\?\\hid#vid_046d&pid_085e&mi_02#7&2&0#{4d1e55b2-f16f-11cf-88cb-001111000030}"}, {}),
             Node("SWD\\MMDEVAPI\\{0.0.1.00000000}.{abc}", 3, "Microphone", "", 2,
                  {"\\\\?\\swd#mmdevapi#{0.0.1.00000000}.{abc}#{2eef81be-33fa-4800-9670-1cd474972c3f}"},
                  {})});
    const std::string disk =
        T("\\\\?\\usb#vid_0bda&pid_0129#20100201396000000" + usb_class) +
        Node("USB\\VID_0BDA&PID_0129\\20100201396000000", 5, "", "Port_#0001.Hub_#0004", -1, {},
             {Node("USBSTOR\\DISK&VEN_GENERIC\\1", 4, "Card reader", "", 4,
                   {"\\\\?\\usbstor#disk#1#{53f56307}", ""}, {})});
    // The leading byte is the number of root devices; the trailing zero is a fault count of zero.
    Put("usb_tree", "camera", std::string(1, '\1') + camera + std::string(1, '\0'));
    Put("usb_tree", "camera-and-disk", std::string(1, '\2') + camera + disk + std::string(1, '\0'));
    // Faults: count, then node number and operation.
    Put("usb_tree", "camera-faults", std::string(1, '\1') + camera + std::string("\3\1\2\2\3\0\1", 7));
}

// capability: one raw capability. Choices: subtype index (0 YUY2, 1 MJPG, 2 I420, 4 RGB24, 10 NV12,
// 12 dvsd), bit 4 an interleaved major type, bits 5-7 the format type (0 VideoInfo, 1 VideoInfo2,
// 2 DvInfo, 3 None).
std::string Cap(int choices, int32_t width, int32_t height, int64_t frame_time,
                const std::vector<int64_t>& intervals, int list_result, int block_length,
                const std::string& block = {}) {
    // Layout: choices byte, 32-bit width and height, 64-bit frame time, four zero bytes, the
    // interval count byte and 64-bit intervals, the list result byte, a 16-bit block length, then
    // the block bytes.
    std::string s;
    Le(s, static_cast<uint64_t>(choices), 1);
    Le(s, static_cast<uint32_t>(width), 4);
    Le(s, static_cast<uint32_t>(height), 4);
    Le(s, static_cast<uint64_t>(frame_time), 8);
    Le(s, 0, 4);
    Le(s, intervals.size(), 1);
    for (int64_t i : intervals) Le(s, static_cast<uint64_t>(i), 8);
    Le(s, static_cast<uint64_t>(list_result), 1);
    Le(s, static_cast<uint16_t>(block_length), 2);
    return s + block;
}

// Camera options, then the request (width, height, rate, pixel format), then the capabilities.
std::string Camera(int options, int32_t width, int32_t height, int32_t fps, int format,
                   const std::string& caps) {
    std::string s;
    Le(s, static_cast<uint64_t>(options), 1);
    Le(s, static_cast<uint32_t>(width), 4);
    Le(s, static_cast<uint32_t>(height), 4);
    Le(s, static_cast<uint32_t>(fps), 4);
    Le(s, static_cast<uint64_t>(format), 1);
    return s + caps;
}

void CapabilitySeeds() {
    // Index 0 with format type 0 gives YUY2 with VideoInfo; 1 | 1 << 5 gives MJPG with VideoInfo2.
    const std::string yuy2 = Cap(0, 640, 480, 333333, {333333, 666666}, 0, 0xFFFF);
    const std::string mjpg = Cap(1 | (1 << 5), 1280, 720, 166666, {166666, 333333, 400000}, 0, 0xFFFF);
    const std::string nv12 = Cap(10, 1920, -1080, 333333, {}, 1, 0xFFFF);
    // Index 12 with format type 2 gives dvsd with DvInfo.
    const std::string dv = Cap(12 | (2 << 5), 720, 480, 333667, {}, 2, 0xFFFF);
    Put("capability", "webcam", Camera(0, 1280, 720, 30, orvane::kI420, yuy2 + mjpg + nv12));
    Put("capability", "dv-camera", Camera(0, 720, 480, 30, orvane::kYUY2, dv + yuy2));
    Put("capability", "short-caps-structure", Camera(2, 640, 480, 15, orvane::kMJPG, yuy2 + mjpg));
    Put("capability", "failing-caps", Camera(4 | (1 << 3), 640, 480, 30, 0, yuy2 + mjpg + yuy2));
    // Each block length but the last is followed by that many bytes; the last capability is RGB24
    // with format type None.
    Put("capability", "raw-blocks",
        Camera(0, 640, 480, 30, orvane::kYUY2,
               Cap(0, 640, 480, 333333, {}, 0, 0) + Cap(0, 640, 480, 333333, {}, 0, 10, Pattern(10)) +
                   Cap(1 | (1 << 5), 320, 240, 333333, {}, 0, 88, Pattern(88)) +
                   Cap(2, 320, 240, 333333, {}, 0, 160, Pattern(160)) +
                   Cap(4 | (3 << 5), 0, 0, 0, {}, 0, 0)));
    // Signed 32-bit and 64-bit extremes in both the request and the capabilities.
    Put("capability", "extreme-sizes",
        Camera(0, 0x7FFFFFFF, -0x7FFFFFFF - 1, -1, orvane::kMJPG,
               Cap(0, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0, {0, -1}, 0, 0xFFFF) +
                   Cap(1, -1, 0, 0x7FFFFFFFFFFFFFFF, {1}, 0, 0xFFFF)));
}

}  // namespace

// extension_unit: node count, extension-node bits, controls (node, selector, size, rules byte and
// `size` bytes each), the packet rules (sequence offset, command bits, length, flags), then
// operations: 0 read a text, 1 exchange a packet (answer length and bytes, command), 2 write a
// packet (payload length, command), 3 ask a length.
std::string Control(int node, int selector, const std::string& value, int size, int rules = 0) {
    std::string s;
    for (int b : {node, selector, size, rules}) s.push_back(static_cast<char>(b));
    std::string bytes = value;
    // The value is cut or zero-padded to the declared size.
    bytes.resize(static_cast<size_t>(size), '\0');
    return s + bytes;
}

void ExtensionUnitSeeds() {
    const std::string topology("\3\4", 2);  // node 2 is the extension node
    // The leading 3 matches the three controls that follow.
    const std::string texts = std::string(1, '\3') + Control(2, 12, "RX50620", 32) +
                              Control(8, 8, "V100-20240101-000000", 20) + Control(3, 5, "PART", 8, 0x21);
    const std::string good_packets("\0\0\0\0", 4);
    // Reads the texts at selectors 12, 8 and 5, exchanges a packet answered with "hello", writes
    // payloads of 57 and 58 bytes, then asks a length for selector 12.
    const std::string ops = std::string("\0\x0c\0\x08\0\x05", 6) + std::string("\1\5hello\x21", 8) +
                            std::string("\2\x39\3\2\x3a\4\3\x0c", 8);
    Put("extension_unit", "texts-and-packets", topology + texts + good_packets + ops);
    // Replies with the wrong sequence number, a length byte of 58, and from a silent unit.
    Put("extension_unit", "wrong-sequence", topology + texts + std::string("\1\0\0\0", 4) + ops);
    Put("extension_unit", "long-length", topology + texts + std::string("\0\0\x3a\1", 4) + ops);
    Put("extension_unit", "silent", topology + texts + std::string("\0\0\0\2", 4) + ops);
    // No extension node: Init fails and nothing else is asked.
    Put("extension_unit", "no-extension-node", std::string("\3\0\0", 3) + good_packets);
}

// Exactly one argument is accepted; otherwise a usage line is printed and the program exits with
// 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    SampleDeliverySeeds();
    FrameBufferSeeds();
    UsbTreeSeeds();
    CapabilitySeeds();
    ExtensionUnitSeeds();
    return 0;
}
