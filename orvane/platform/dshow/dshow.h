// The part of DirectShow and kernel streaming that the capture code uses: interfaces in
// their published method order, structures in their published layout, GUIDs and codes.
#pragma once

#include "orvane/platform/win/com.h"

using REFERENCE_TIME = LONGLONG;
using OAFilterState = LONG;

struct RECT {
    LONG left, top, right, bottom;
};
struct SIZE {
    LONG cx, cy;
};

// ---- result codes -------------------------------------------------------------------------
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHresult(0x80040200);
// Codes with the top bit set count as failures for FAILED(). The two VFW_S_ codes below have it
// clear, so SUCCEEDED() treats them as success. A caller that tests only SUCCEEDED therefore
// accepts a renamed filter or a filter that cannot cue as having worked.
inline constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHresult(0x80040201);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHresult(0x80040204);
inline constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHresult(0x80040205);
inline constexpr HRESULT VFW_E_NO_TYPES = MakeHresult(0x80040206);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHresult(0x80040207);
inline constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHresult(0x80040208);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHresult(0x80040209);
inline constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHresult(0x8004020A);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHresult(0x8004020B);
inline constexpr HRESULT VFW_E_BADALIGN = MakeHresult(0x8004020E);
inline constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHresult(0x8004020F);
inline constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHresult(0x80040210);
inline constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHresult(0x80040211);
inline constexpr HRESULT VFW_E_SIZENOTSET = MakeHresult(0x80040212);
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHresult(0x80040216);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHresult(0x80040217);
inline constexpr HRESULT VFW_E_NOT_STOPPED = MakeHresult(0x80040224);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHresult(0x8004022A);
inline constexpr HRESULT VFW_E_TIMEOUT = MakeHresult(0x8004022E);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHresult(0x8004025F);
// IFilterGraph::AddFilter returns this success code when the requested name was already taken and
// the filter was added under a changed name.
inline constexpr HRESULT VFW_S_DUPLICATE_NAME = MakeHresult(0x0004022D);
inline constexpr HRESULT VFW_S_CANT_CUE = MakeHresult(0x00040268);
// Kernel-streaming property requests.
inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
// Both codes wrap Win32 errors through HRESULT_FROM_WIN32, so they compare equal to what a
// kernel-streaming property call reports. Telling the two apart shows whether the whole property
// set is unknown or only one id inside it.
inline constexpr HRESULT E_PROP_SET_UNSUPPORTED = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);

// Event codes.
inline constexpr LONG EC_COMPLETE = 0x01;
// Event codes go in the EventCode argument of IMediaEventSink::Notify. The two abort codes report
// a stream that ended early, and for EC_ERRORABORT the first event parameter carries the failing
// HRESULT.
inline constexpr LONG EC_USERABORT = 0x02;
inline constexpr LONG EC_ERRORABORT = 0x03;

// ---- GUIDs --------------------------------------------------------------------------------
#define ORVANE_DS_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// The macro expands to an inline constexpr GUID, so every file that includes this header shares
// one definition and can use the value in constant expressions. QueryInterface compares these
// identifiers field by field, so any changed value makes the interface unreachable.
ORVANE_DS_GUID(IID_IMediaFilter, 0x56A86899, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IBaseFilter, 0x56A86895, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IPin, 0x56A86891, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IEnumPins, 0x56A86892, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IEnumMediaTypes, 0x89C31040, 0x846B, 0x11CE, 0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59,
               0x5A);
ORVANE_DS_GUID(IID_IMemInputPin, 0x56A8689D, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IMemAllocator, 0x56A8689C, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IMediaSample, 0x56A8689A, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
// QueryInterface on a sample with this id reaches GetProperties, which fills AM_SAMPLE2_PROPERTIES
// in one call.
ORVANE_DS_GUID(IID_IMediaSample2, 0x36B73884, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
ORVANE_DS_GUID(IID_IFilterGraph, 0x56A8689F, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IGraphBuilder, 0x56A868A9, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IMediaControl, 0x56A868B1, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(IID_IMediaEventSink, 0x56A868A2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
               0x70);
// ICreateDevEnum is obtained by creating CLSID_SystemDeviceEnum. Its CreateClassEnumerator then
// takes one of the category CLSIDs below.
ORVANE_DS_GUID(IID_ICreateDevEnum, 0x29840822, 0x5B84, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE,
               0x86);
ORVANE_DS_GUID(IID_IEnumMoniker, 0x00000102, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
ORVANE_DS_GUID(IID_IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
ORVANE_DS_GUID(IID_IPropertyBag, 0x55272A00, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
ORVANE_DS_GUID(IID_IAMStreamConfig, 0xC6E13340, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89,
               0x56);
ORVANE_DS_GUID(IID_IAMVideoControl, 0x6A2E0670, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89,
               0x56);
// IKsPropertySet is queried on a pin to read AMPROPERTY_PIN_CATEGORY from the AMPROPSETID_Pin set.
ORVANE_DS_GUID(IID_IKsPropertySet, 0x31EFAC30, 0x515C, 0x11D0, 0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE,
               0x93);
ORVANE_DS_GUID(IID_IAMCameraControl, 0xC6E13370, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89,
               0x56);
ORVANE_DS_GUID(IID_IAMVideoProcAmp, 0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89,
               0x56);
ORVANE_DS_GUID(IID_ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
               0x1D, 0x07);
// Both interfaces are queried on a kernel-streaming filter. The topology gives node ids, which
// IKsControl requests then address through KSP_NODE.
ORVANE_DS_GUID(IID_IKsTopologyInfo, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00,
               0x00);
ORVANE_DS_GUID(IID_IKsControl, 0x28F54685, 0x06FD, 0x11D2, 0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

ORVANE_DS_GUID(CLSID_SystemDeviceEnum, 0x62BE5D10, 0x60EB, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE,
               0x86);
// The filter graph and the memory allocator are creatable classes, unlike the device categories
// below.
ORVANE_DS_GUID(CLSID_FilterGraph, 0xE436EBB3, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
ORVANE_DS_GUID(CLSID_MemoryAllocator, 0x1E651CC0, 0xB199, 0x11D0, 0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C,
               0x45);
ORVANE_DS_GUID(CLSID_DVVideoCodec, 0xB1B77C00, 0xC3E4, 0x11CF, 0xAF, 0x79, 0x00, 0xAA, 0x00, 0xB6, 0x7A,
               0x42);
// Category CLSIDs are not instantiated. They only select which set of devices
// CreateClassEnumerator lists.
ORVANE_DS_GUID(CLSID_VideoInputDeviceCategory, 0x860BB310, 0x5D01, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11,
               0xCE, 0x86);
ORVANE_DS_GUID(CLSID_AudioInputDeviceCategory, 0x33D9A762, 0x90C8, 0x11D0, 0xBD, 0x43, 0x00, 0xA0, 0xC9, 0x11,
               0xCE, 0x86);

// These values go in AM_MEDIA_TYPE::majortype. MEDIATYPE_Interleaved marks DV streams that carry
// audio and video in one sample.
ORVANE_DS_GUID(MEDIATYPE_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
ORVANE_DS_GUID(MEDIATYPE_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
ORVANE_DS_GUID(MEDIATYPE_Interleaved, 0x73766169, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
// A format type names the layout of the cbFormat bytes at AM_MEDIA_TYPE::pbFormat.
// FORMAT_VideoInfo means a VIDEOINFOHEADER, FORMAT_VideoInfo2 means a VIDEOINFOHEADER2, and
// FORMAT_None means no format block.
ORVANE_DS_GUID(FORMAT_VideoInfo, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
ORVANE_DS_GUID(FORMAT_VideoInfo2, 0xF72A76A0, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
ORVANE_DS_GUID(FORMAT_DvInfo, 0x05589F84, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
ORVANE_DS_GUID(FORMAT_None, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// The RGB subtypes have GUIDs of their own rather than four-character codes. Their bitmap header
// carries BI_RGB or BI_BITFIELDS together with a bit count.
ORVANE_DS_GUID(MEDIASUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
               0x70);
ORVANE_DS_GUID(MEDIASUBTYPE_RGB32, 0xE436EB7E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
               0x70);
ORVANE_DS_GUID(MEDIASUBTYPE_RGB565, 0xE436EB7B, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
               0x70);
ORVANE_DS_GUID(MEDIASUBTYPE_ARGB32, 0x773C9AC0, 0x3274, 0x11D0, 0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A,
               0x01);
// Each of these subtypes is built from its four-character code by FourCCGuid, so a subtype
// reported by a driver matches by plain GUID equality. I420 and IYUV name the same planar layout
// under two codes, so a match must accept either.
inline constexpr GUID MEDIASUBTYPE_I420 = FourCCGuid(MakeFourCC('I', '4', '2', '0'));
inline constexpr GUID MEDIASUBTYPE_IYUV = FourCCGuid(MakeFourCC('I', 'Y', 'U', 'V'));
inline constexpr GUID MEDIASUBTYPE_YV12 = FourCCGuid(MakeFourCC('Y', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_NV12 = FourCCGuid(MakeFourCC('N', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_YUY2 = FourCCGuid(MakeFourCC('Y', 'U', 'Y', '2'));
inline constexpr GUID MEDIASUBTYPE_UYVY = FourCCGuid(MakeFourCC('U', 'Y', 'V', 'Y'));
inline constexpr GUID MEDIASUBTYPE_HDYC = FourCCGuid(MakeFourCC('H', 'D', 'Y', 'C'));
// MJPG and the three DV codes are compressed formats; the other four-character subtypes above are
// raw pixel layouts.
inline constexpr GUID MEDIASUBTYPE_MJPG = FourCCGuid(MakeFourCC('M', 'J', 'P', 'G'));
inline constexpr GUID MEDIASUBTYPE_dvsl = FourCCGuid(MakeFourCC('d', 'v', 's', 'l'));
inline constexpr GUID MEDIASUBTYPE_dvsd = FourCCGuid(MakeFourCC('d', 'v', 's', 'd'));
inline constexpr GUID MEDIASUBTYPE_dvhd = FourCCGuid(MakeFourCC('d', 'v', 'h', 'd'));

// A pin's category is read as a GUID through IKsPropertySet::Get with AMPROPSETID_Pin and
// AMPROPERTY_PIN_CATEGORY. The result is compared against these three values.
ORVANE_DS_GUID(PIN_CATEGORY_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16,
               0xBA);
ORVANE_DS_GUID(PIN_CATEGORY_PREVIEW, 0xFB6C4282, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16,
               0xBA);
ORVANE_DS_GUID(PIN_CATEGORY_STILL, 0xFB6C428A, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16,
               0xBA);
ORVANE_DS_GUID(AMPROPSETID_Pin, 0x9B00F101, 0x1567, 0x11D1, 0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
// Node types come from IKsTopologyInfo::get_NodeType. Matching them against these values tells
// which node id hosts the camera terminal, the processing unit or a device-specific unit.
ORVANE_DS_GUID(KSNODETYPE_DEV_SPECIFIC, 0x941C7AC0, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
ORVANE_DS_GUID(KSNODETYPE_VIDEO_CAMERA_TERMINAL, 0xDFF229E1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9,
               0x22, 0x31, 0x96);
ORVANE_DS_GUID(KSNODETYPE_VIDEO_PROCESSING, 0xDFF229E5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22,
               0x31, 0x96);

#undef ORVANE_DS_GUID

// The property with id 0 in AMPROPSETID_Pin returns one GUID, so cbPropData must be at least
// sizeof(GUID), which is 16 bytes.
inline constexpr DWORD AMPROPERTY_PIN_CATEGORY = 0;
// This bit in VIDEOINFOHEADER2::dwInterlaceFlags marks interlaced video. All other bits are left
// undeclared here.
inline constexpr DWORD AMINTERLACE_IsInterlaced = 0x00000001;
// These are BITMAPINFOHEADER::biCompression values. For four-character formats the same field
// holds the code itself instead.
inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_BITFIELDS = 3;

// Sample flags (AM_SAMPLE2_PROPERTIES::dwSampleFlags).
inline constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
// The sample flags are single bits and combine with OR. For example, AM_SAMPLE_TIMEVALID |
// AM_SAMPLE_STOPVALID is 0x110, which says both tStart and tStop hold valid times.
inline constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
inline constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
inline constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
inline constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
inline constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
// AM_GBF_NOWAIT is not a sample flag: it belongs in the dwFlags of IMemAllocator::GetBuffer. It
// shares the value 4 with AM_SAMPLE_DATADISCONTINUITY only because the two go in different fields.
// With it set, GetBuffer returns at once instead of waiting for a free buffer.
inline constexpr DWORD AM_GBF_NOWAIT = 0x04;

// Camera control and video proc amp properties and flags.
inline constexpr LONG CameraControl_Pan = 0;
// These are Property arguments of IAMCameraControl::Get, Set and GetRange. The Flags values are a
// bit mask: in GetRange's pCapsFlags, a result of 3 means both automatic and manual modes are
// available.
inline constexpr LONG CameraControl_Tilt = 1;
inline constexpr LONG CameraControl_Roll = 2;
inline constexpr LONG CameraControl_Zoom = 3;
inline constexpr LONG CameraControl_Exposure = 4;
inline constexpr LONG CameraControl_Iris = 5;
inline constexpr LONG CameraControl_Focus = 6;
inline constexpr LONG CameraControl_Flags_Auto = 0x0001;
inline constexpr LONG CameraControl_Flags_Manual = 0x0002;
// These are Property arguments of IAMVideoProcAmp, numbered 0 through 9 without gaps. The Auto and
// Manual flags work as for camera control.
inline constexpr LONG VideoProcAmp_Brightness = 0;
inline constexpr LONG VideoProcAmp_Contrast = 1;
inline constexpr LONG VideoProcAmp_Hue = 2;
inline constexpr LONG VideoProcAmp_Saturation = 3;
inline constexpr LONG VideoProcAmp_Sharpness = 4;
inline constexpr LONG VideoProcAmp_Gamma = 5;
inline constexpr LONG VideoProcAmp_ColorEnable = 6;
inline constexpr LONG VideoProcAmp_WhiteBalance = 7;
inline constexpr LONG VideoProcAmp_BacklightCompensation = 8;
inline constexpr LONG VideoProcAmp_Gain = 9;
// This name follows the kernel-streaming list rather than the VideoProcAmp_ list, and its value 13
// lies past the 0 to 9 range declared above.
inline constexpr LONG KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY = 13;
inline constexpr LONG VideoProcAmp_Flags_Auto = 0x0001;
inline constexpr LONG VideoProcAmp_Flags_Manual = 0x0002;

// Kernel-streaming property flags.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
// Exactly one of GET or SET goes in KSPROPERTY::Flags. TOPOLOGY is ORed in when the request is a
// KSP_NODE aimed at one node, for example GET plus TOPOLOGY gives 0x10000001.
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// ---- structures ---------------------------------------------------------------------------
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// The FILTER_STATE values also arrive as plain LONGs through OAFilterState from
// IMediaControl::GetState, so they can be compared directly.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// The cbFormat and pbFormat pair holds the format block whose layout formattype names. lSampleSize
// matters only when bFixedSizeSamples is set. By DirectShow convention pbFormat is allocated with
// CoTaskMemAlloc, and whoever owns the type frees it along with any pUnk.
struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

// The size comes to 40 bytes: nine 4-byte fields make 36, and biPlanes and biBitCount add 2 each.
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
// Every field sits on its natural alignment, so the compiler adds no padding and the sum of 40
// holds.
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// AvgTimePerFrame is in 100-nanosecond units. For example, 333333 gives 10,000,000 / 333,333 ≈ 30
// frames per second.
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
// Two RECTs take 32 bytes and the two DWORDs bring the offset to 40. The 8-byte AvgTimePerFrame
// then fits there without padding, putting bmiHeader at 48 and the total at 48 + 40 = 88.
static_assert(sizeof(VIDEOINFOHEADER) == 88 && offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

// The layout matches VIDEOINFOHEADER up to AvgTimePerFrame. It then adds interlace,
// copy-protection and picture aspect fields, which push bmiHeader further along.
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    // Both names alias one DWORD, so writing either one changes the other.
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};
// The offset is 48 after AvgTimePerFrame, and six DWORDs (24 bytes) take it to 72. The 40-byte
// bitmap header then ends at 112.
static_assert(sizeof(VIDEOINFOHEADER2) == 112 && offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);

// IAMStreamConfig::GetStreamCaps writes this structure for video pins. MinFrameInterval and
// MaxFrameInterval use 100-nanosecond units, so the minimum gives the fastest rate: 333333 means
// about 30 frames per second.
struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};
// The fields before MinFrameInterval end at byte 100, so the compiler adds 4 bytes to align the
// LONGLONG at 104. The two intervals reach 120, and the two LONGs reach 128.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

// IMemAllocator::SetProperties takes a requested copy and writes what it granted into a second
// one. Callers must read the granted buffer count and size from that second copy, because they can
// differ from the request.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

// IMediaSample2::GetProperties fills this structure when given its size and address. This lets the
// buffer, length, times and flags of a sample be read in one call.
struct AM_SAMPLE2_PROPERTIES {
    DWORD cbData;
    DWORD dwTypeSpecificFlags;
    DWORD dwSampleFlags;
    LONG lActual;
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStreamId;
    AM_MEDIA_TYPE* pMediaType;
    BYTE* pbBuffer;
    LONG cbBuffer;
};
// The 64 bytes hold only with 8-byte pointers. The first 36 bytes end with dwStreamId, 4 bytes of
// padding align pMediaType at 40, the two pointers reach 56, and cbBuffer plus tail padding reach
// 64. A 4-byte-pointer build gives 48 and stops here.
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == 64);

// ISpecifyPropertyPages::GetPages fills this structure with an array of cElems page CLSIDs. The
// caller frees pElems with CoTaskMemFree, and an empty list has cElems of 0.
struct CAUUID {
    ULONG cElems;
    GUID* pElems;
};

// KSMETHOD and KSEVENT are aliases with the same 24-byte layout: a 16-byte set GUID, then an id
// and flags.
struct KSPROPERTY {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSIDENTIFIER = KSPROPERTY;
using KSMETHOD = KSPROPERTY;
using KSEVENT = KSPROPERTY;
using PKSPROPERTY = KSPROPERTY*;
using PKSMETHOD = KSMETHOD*;
using PKSEVENT = KSEVENT*;

// Property is the first member, so a pointer to a KSP_NODE can be passed as PKSPROPERTY with a
// length of 32. The extra NodeId is read only when KSPROPERTY_TYPE_TOPOLOGY is set in the flags.
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
// KSPROPERTY takes 16 + 4 + 4 = 24 bytes, and NodeId and Reserved add 4 each to make 32.
static_assert(sizeof(KSP_NODE) == 32);

// Each connection is one directed edge of the topology, from a pin of FromNode to a pin of ToNode.
// Walking these edges shows which nodes feed which.
struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

// ---- interfaces ---------------------------------------------------------------------------
struct IPin;
// These interfaces are only named, because the declarations below use them as pointers and never
// call through them.
struct IEnumPins;
struct IEnumMediaTypes;
struct IFilterGraph;
struct IMemAllocator;
struct IMediaSample;
struct IEnumMoniker;
struct IReferenceClock;
struct IEnumFilters;
struct IBindCtx;
struct IStream;
struct IErrorLog;
struct IDispatch;
struct ITypeInfo;

// The name is fixed at 128 wide characters. When pGraph is non-null, QueryFilterInfo returns it
// with a reference that the caller must release.
struct FILTER_INFO {
    WCHAR achName[128];
    IFilterGraph* pGraph;
};

struct IBaseFilter;
// QueryPinInfo returns pFilter with a reference that the caller must release.
struct PIN_INFO {
    IBaseFilter* pFilter;
    PIN_DIRECTION dir;
    WCHAR achName[128];
};

// Every interface below must keep its methods in the published order, because callers reach them
// by vtable slot. Inheriting from IUnknown puts QueryInterface, AddRef and Release in slots 0 to
// 2.
struct IPersist : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};

// GetClassID from IPersist occupies slot 3, so Stop is slot 4.
struct IMediaFilter : IPersist {
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* pClock) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) = 0;
};

// EnumPins lands at slot 10: three IUnknown slots, one from IPersist and six from IMediaFilter.
struct IBaseFilter : IMediaFilter {
    virtual HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* pVendorInfo) = 0;
};

// The pin methods follow IUnknown directly, so Connect is slot 3.
struct IPin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndOfStream() = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                                 double dRate) = 0;
};

// The enumerators share one pattern. Next returns S_FALSE when it fetched fewer than it was asked
// for, and Reset and Clone restart or copy the position.
struct IEnumPins : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cPins) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPins** ppEnum) = 0;
};

// By DirectShow convention each AM_MEDIA_TYPE handed out by Next, together with its format block,
// is allocated with CoTaskMemAlloc for the caller to free.
struct IEnumMediaTypes : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                           ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cMediaTypes) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** ppEnum) = 0;
};

struct IMediaSample : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPointer(BYTE** ppBuffer) = 0;
    // GetSize returns the buffer size directly rather than an HRESULT, so a failure cannot be
    // reported through it.
    virtual LONG STDMETHODCALLTYPE GetSize() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSyncPoint() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL bIsSyncPoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPreroll() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreroll(BOOL bIsPreroll) = 0;
    // The actual data length can be smaller than GetSize, and only the first GetActualDataLength
    // bytes hold valid data.
    virtual LONG STDMETHODCALLTYPE GetActualDataLength() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG lLen) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsDiscontinuity() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL bDiscontinuity) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

// GetProperties and SetProperties follow the sixteen IMediaSample methods. They take a byte count
// and a pointer to an AM_SAMPLE2_PROPERTIES.
struct IMediaSample2 : IMediaSample {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(DWORD cbProperties, BYTE* pbProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProperties(DWORD cbProperties, const BYTE* pbProperties) = 0;
};

// By DirectShow rules, GetBuffer hands out samples only between Commit and Decommit, and otherwise
// fails with VFW_E_NOT_COMMITTED. SetProperties is expected before Commit.
struct IMemAllocator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                                    ALLOCATOR_PROPERTIES* pActual) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
    virtual HRESULT STDMETHODCALLTYPE Decommit() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                                REFERENCE_TIME* pEndTime, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* pBuffer) = 0;
};

// NotifyAllocator tells the input pin which allocator the connection uses. Its bReadOnly argument
// says whether the pin may not write into the samples.
struct IMemInputPin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** ppAllocator) = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                                                      LONG* nSamplesProcessed) = 0;
    // ReceiveCanBlock returns S_OK when Receive may block and S_FALSE when it never does.
    virtual HRESULT STDMETHODCALLTYPE ReceiveCanBlock() = 0;
};

// FindFilterByName, ConnectDirect and the other graph methods follow IUnknown in this order, and
// IGraphBuilder extends them below.
struct IFilterGraph : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* pFilter, LPCWSTR pName) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* pFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* ppinOut, IPin* ppinIn,
                                                    const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reconnect(IPin* ppin) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect(IPin* ppin) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() = 0;
};

// The IGraphBuilder methods start right after the eight IFilterGraph slots.
struct IGraphBuilder : IFilterGraph {
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* ppinOut, IPin* ppinIn) = 0;
    virtual HRESULT STDMETHODCALLTYPE Render(IPin* ppinOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                                      IBaseFilter** ppFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR hFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE Abort() = 0;
    virtual HRESULT STDMETHODCALLTYPE ShouldOperationContinue() = 0;
};

// IDispatch is declared here only so that IMediaControl gets the right slot layout.
struct IDispatch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                                    LONG* rgDispId) = 0;
    // The DISPPARAMS and EXCEPINFO arguments are untyped pointers here, which keeps only the slot
    // position.
    virtual HRESULT STDMETHODCALLTYPE Invoke(LONG dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                             void* pDispParams, VARIANT* pVarResult, void* pExcepInfo,
                                             UINT* puArgErr) = 0;
};

// The three IUnknown slots and four IDispatch slots come first, so Run is slot 7.
struct IMediaControl : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Run() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // pfs receives one of the FILTER_STATE values as a LONG. msTimeout bounds how long the call
    // waits for a state change to finish.
    virtual HRESULT STDMETHODCALLTYPE GetState(LONG msTimeout, OAFilterState* pfs) = 0;
    virtual HRESULT STDMETHODCALLTYPE RenderFile(BSTR strFilename) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR strFilename, IDispatch** ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FilterCollection(IDispatch** ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IDispatch** ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopWhenReady() = 0;
};

// Notify takes one of the EC_ codes above, plus two parameters whose meaning depends on the code.
struct IMediaEventSink : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

struct IPersistStream : IPersist {
    virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
    virtual HRESULT STDMETHODCALLTYPE Load(IStream* pStm) = 0;
    virtual HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSizeMax(ULONGLONG* pcbSize) = 0;
};

// IMoniker follows IUnknown, IPersist and IPersistStream, so BindToObject is slot 8. For a device,
// BindToObject with IID_IBaseFilter gives the capture filter, and BindToStorage with
// IID_IPropertyBag gives its property bag.
struct IMoniker : IPersistStream {
    virtual HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult,
                                                   void** ppvResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid,
                                                    void** ppvObj) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft,
                                             IMoniker** ppmkReduced) = 0;
    virtual HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric,
                                                  IMoniker** ppmkComposite) = 0;
    virtual HRESULT STDMETHODCALLTYPE Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* pmkOtherMoniker) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hash(DWORD* pdwHash) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft,
                                                IMoniker* pmkNewlyRunning) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft,
                                                          void* pFileTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE Inverse(IMoniker** ppmk) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) = 0;
    virtual HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft,
                                                     LPOLESTR* ppszDisplayName) = 0;
    virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft,
                                                       LPOLESTR pszDisplayName, ULONG* pchEaten,
                                                       IMoniker** ppmkOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* pdwMksys) = 0;
};

// Next fills up to celt monikers, each carrying a reference for the caller. pceltFetched reports
// how many were filled when fewer were available.
struct IEnumMoniker : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMoniker** ppenum) = 0;
};

// By the documented behaviour, CreateClassEnumerator returns S_FALSE with a null enumerator when
// the category has no devices. Callers must check for S_OK, not just SUCCEEDED.
struct ICreateDevEnum : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID clsidDeviceClass,
                                                            IEnumMoniker** ppEnumMoniker, DWORD dwFlags) = 0;
};

// Read fills a VARIANT that the caller owns and must clear, including any string it holds.
struct IPropertyBag : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(LPCOLESTR pszPropName, VARIANT* pVar) = 0;
};

// GetFormat and GetStreamCaps return media types allocated for the caller, following the same
// freeing convention as AM_MEDIA_TYPE.
struct IAMStreamConfig : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** ppmt) = 0;
    // piSize gives the byte size of one caps structure. For video pins it equals
    // sizeof(VIDEO_STREAM_CONFIG_CAPS), which is 128.
    virtual HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* piCount, int* piSize) = 0;
    // pSCC must point to at least piSize bytes from GetNumberOfCapabilities. iIndex runs from 0 to
    // piCount - 1.
    virtual HRESULT STDMETHODCALLTYPE GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) = 0;
};

struct IAMVideoControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCaps(IPin* pPin, LONG* pCapsFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMode(IPin* pPin, LONG Mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMode(IPin* pPin, LONG* Mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentActualFrameRate(IPin* pPin, LONGLONG* ActualFrameRate) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMaxAvailableFrameRate(IPin* pPin, LONG iIndex, SIZE Dimensions,
                                                               LONGLONG* MaxAvailableFrameRate) = 0;
    // FrameRates comes back allocated by the call, and the caller frees it with CoTaskMemFree.
    // ListSize gives how many 100-nanosecond intervals it holds.
    virtual HRESULT STDMETHODCALLTYPE GetFrameRateList(IPin* pPin, LONG iIndex, SIZE Dimensions,
                                                       LONG* ListSize, LONGLONG** FrameRates) = 0;
};

struct IKsPropertySet : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                          DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData) = 0;
    // pcbReturned reports how many bytes of pPropData were written. For the pin category that is
    // 16.
    virtual HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                          DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                                          DWORD* pcbReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                                     DWORD* pTypeSupport) = 0;
};

// IAMCameraControl and IAMVideoProcAmp have identical method shapes. They differ only in their
// IIDs and in which property numbers they accept.
struct IAMCameraControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                               LONG* pDefault, LONG* pCapsFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Set(LONG Property, LONG lValue, LONG Flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(LONG Property, LONG* lValue, LONG* Flags) = 0;
};

struct IAMVideoProcAmp : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                               LONG* pDefault, LONG* pCapsFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Set(LONG Property, LONG lValue, LONG Flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(LONG Property, LONG* lValue, LONG* Flags) = 0;
};

struct ISpecifyPropertyPages : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) = 0;
};

// Node ids run from 0 to get_NumNodes - 1. Those ids are what get_NodeType, get_NodeName and
// KSP_NODE::NodeId take.
struct IKsTopologyInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD* pdwNumCategories) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD dwIndex, GUID* pCategory) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD* pdwNumConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD dwIndex,
                                                         KSTOPOLOGY_CONNECTION* pConnectionInfo) = 0;
    // dwBufSize is the buffer size, and pdwNameLen reports the length of the name.
    virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD dwNodeId, WCHAR* pwchNodeName, DWORD dwBufSize,
                                                   DWORD* pdwNameLen) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* pdwNumNodes) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD dwNodeId, GUID* pNodeType) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD dwNodeId, REFIID iid, void** ppvObject) = 0;
};

// KsProperty takes either a plain 24-byte KSPROPERTY or a 32-byte KSP_NODE, with PropertyLength
// set to match. BytesReturned reports how much of PropertyData was filled.
struct IKsControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength,
                                                 LPVOID PropertyData, ULONG DataLength,
                                                 ULONG* BytesReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData,
                                               ULONG DataLength, ULONG* BytesReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                              ULONG DataLength, ULONG* BytesReturned) = 0;
};

// Shows a modal property sheet for the objects' pages. Here it records the request (see
// orvane/platform/property_frame.h) instead of showing a window.
HRESULT OleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y, LPCOLESTR lpszCaption, ULONG cObjects,
                               LPUNKNOWN* ppUnk, ULONG cPages, LPCLSID pPageClsID, LCID lcid,
                               DWORD dwReserved, LPVOID pvReserved);
