// The capability listing over raw media types: a simulated camera whose stream capabilities
// carry any major type, subtype, format type, sizes, frame times, frame-rate lists and raw
// format blocks (short, long or none), listed through the library's device information. Every
// listed capability must be readable by its number, and a best match must be one of them.
//
// Input: a byte of camera options (bits 0-1: the size of the capability structure the pin
// reports, bit 2: one GetStreamCaps fails), the requested capability (width, height and rate
// as 32-bit values, the pixel format as a byte), then up to six capabilities, each as a byte of
// choices (subtype, major type, format type), width and height (32-bit), the frame time
// (64-bit), the interlace flags, up to three frame intervals (64-bit) and the frame-rate list's
// answer, and a format block (a 16-bit length, 0xFFFF for the header made from the fields, then
// that many bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "orvane/fuzz/fuzz_input.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/src/windows/device_info_ds.h"

namespace {

using orvane::fuzzing::FuzzInput;
namespace sim = orvane::platform::sim;

const GUID kOther = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

GUID Subtype(uint8_t selector) {
    static const GUID kSubtypes[] = {
        MEDIASUBTYPE_YUY2,  MEDIASUBTYPE_MJPG,  MEDIASUBTYPE_I420,   MEDIASUBTYPE_IYUV,
        MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_ARGB32, MEDIASUBTYPE_RGB565,
        MEDIASUBTYPE_UYVY,  MEDIASUBTYPE_YV12,  MEDIASUBTYPE_NV12,   MEDIASUBTYPE_HDYC,
        MEDIASUBTYPE_dvsd,  MEDIASUBTYPE_dvsl,  MEDIASUBTYPE_dvhd,   kOther};
    return kSubtypes[selector % std::size(kSubtypes)];
}

GUID FormatType(uint8_t selector) {
    static const GUID kTypes[] = {FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_DvInfo, FORMAT_None};
    return kTypes[selector % std::size(kTypes)];
}

sim::StreamCap Capability(FuzzInput& in) {
    sim::StreamCap cap;
    const uint8_t choices = in.U8();
    cap.subtype = Subtype(choices & 15);
    cap.major = (choices & 16) ? MEDIATYPE_Interleaved : MEDIATYPE_Video;
    cap.format_type = FormatType(choices >> 5);
    cap.width = in.I32();
    cap.height = in.I32();
    cap.frame_time = static_cast<REFERENCE_TIME>(in.U64());
    cap.interlace_flags = in.U32();
    const int intervals = in.U8() % 4;
    for (int i = 0; i < intervals; ++i) {
        const uint64_t interval = in.U64();
        cap.frame_intervals.push_back(static_cast<LONGLONG>(interval));
    }
    static const HRESULT kListResults[] = {S_OK, E_FAIL, E_NOTIMPL, E_OUTOFMEMORY};
    cap.frame_rate_list_result = kListResults[in.U8() % 4];
    const uint16_t block = static_cast<uint16_t>(in.I16());
    if (block != 0xFFFF) {
        std::vector<BYTE> bytes;
        for (size_t i = 0; i < block && !in.empty(); ++i) bytes.push_back(in.U8());
        cap.format_block = std::move(bytes);
    }
    return cap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    sim::CameraConfig config;
    const uint8_t options = in.U8();
    static const int kCapsSizes[] = {sizeof(VIDEO_STREAM_CONFIG_CAPS), 0, 16,
                                     sizeof(VIDEO_STREAM_CONFIG_CAPS) + 64};
    config.stream_caps_size = kCapsSizes[options & 3];
    orvane::CaptureCapability requested;
    requested.width = in.I32();
    requested.height = in.I32();
    requested.max_fps = in.I32();
    requested.pixel_format = in.U8() % 12;
    config.caps.clear();
    while (!in.empty() && config.caps.size() < 6) config.caps.push_back(Capability(in));
    if ((options & 4) && !config.caps.empty())
        config.fail_stream_caps_index = static_cast<int>(options >> 3) % 6;

    sim::RemoveAllCameras();
    sim::AddCamera(config);
    {
        orvane::DeviceInfoDS info;
        FUZZ_CHECK(info.Init() == 0);
        FUZZ_CHECK(info.DeviceCount() == 1);
        char name[256] = {}, id[256] = {}, product[256] = {};
        FUZZ_CHECK(info.GetDeviceByIndex(0, name, sizeof name, id, sizeof id, product, sizeof product) == 0);
        const int32_t count = info.CapabilityCount(id);
        std::vector<orvane::CaptureCapability> listed;
        if (count >= 0) {
            FUZZ_CHECK(info.GetCapabilities(id, &listed) == 0);
            FUZZ_CHECK(static_cast<int32_t>(listed.size()) == count);
            for (int32_t i = 0; i < count; ++i) {
                orvane::CaptureCapability one;
                FUZZ_CHECK(info.GetCapability(id, static_cast<uint32_t>(i), &one) == 0);
                FUZZ_CHECK(one == listed[static_cast<size_t>(i)]);
            }
        }
        orvane::CaptureCapability best;
        const int32_t index = info.FindBestCapability(id, requested, &best);
        if (index >= 0) {
            FUZZ_CHECK(index < static_cast<int32_t>(listed.size()));
            FUZZ_CHECK(best == listed[static_cast<size_t>(index)]);
        }
    }
    sim::RemoveAllCameras();
    return 0;
}
