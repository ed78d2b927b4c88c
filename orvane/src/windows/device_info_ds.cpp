// Capture-device information over DirectShow. Every listing, filter lookup and capability
// rebuild enumerates the video input category afresh through the system device enumerator;
// the only thing kept between calls is the capability list of the base class and, beside it,
// the stream-caps records that let the capture object set a chosen format.
//
// Texts cross this layer as UTF-8; the platform's property bags hold them as wide text.
#include "orvane/src/windows/device_info_ds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iostream>
#include <new>
#include <string>

#include "orvane/factory.h"
#include "orvane/log.h"
#include "orvane/src/windows/ds_utils.h"

namespace orvane {
namespace {

constexpr uint32_t kNoDeviceWanted = 0xFFFFFFFF;
constexpr std::size_t kMaxDeviceIdLength = 1024;

// Reads a text property; false when the bag does not hold it.
bool ReadProperty(IPropertyBag* bag, const wchar_t* name, VARIANT* value) {
    VariantClear(value);
    return SUCCEEDED(bag->Read(name, value, nullptr)) && value->vt == VT_BSTR && value->bstrVal != nullptr;
}

// UTF-8 of a wide text with its NUL into a buffer; false when it does not fit.
bool ToUtf8(const wchar_t* text, char* out, uint32_t size) {
    int capacity = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    return WideCharToMultiByte(CP_UTF8, 0, text, -1, out, capacity, nullptr, nullptr) != 0;
}

bool IsSkippedDevice(const std::wstring& name) {
    static const wchar_t kAdapter[] = L"Google Camera Adapter";
    if (name.find(L"(VFW)") != std::wstring::npos) return true;
    if (name.size() < 21) return false;
    for (std::size_t i = 0; i < 21; ++i)
        if (std::towlower(static_cast<wint_t>(name[i])) != std::towlower(static_cast<wint_t>(kAdapter[i])))
            return false;
    return true;
}

}  // namespace

int32_t SubtypeToPixelFormat(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_I420) return kI420;
    if (subtype == MEDIASUBTYPE_IYUV) return kIYUV;
    if (subtype == MEDIASUBTYPE_RGB24) return kRGB24;
    if (subtype == MEDIASUBTYPE_RGB565) return kRGB565;
    if (subtype == MEDIASUBTYPE_YUY2) return kYUY2;
    // DV is decoded to YUY2 on its way to the sink.
    if (subtype == MEDIASUBTYPE_dvsl || subtype == MEDIASUBTYPE_dvsd || subtype == MEDIASUBTYPE_dvhd)
        return kYUY2;
    if (subtype == MEDIASUBTYPE_UYVY || subtype == MEDIASUBTYPE_HDYC) return kUYVY;
    if (subtype == MEDIASUBTYPE_MJPG) return kMJPG;
    return kUnspecified;
}

// The capability list and the listing of the base are answered here; everything else is
// enumerated afresh on each call.
DeviceInfoDS::DeviceInfoDS() {
    // Every object initialises COM for itself, on the constructing thread; an apartment that
    // was already chosen otherwise still lets the object work.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        com_initialized = false;
        if (hr == RPC_E_CHANGED_MODE) {
            ORVANE_LOG_AT(71, "orvane::DeviceInfoDS::DeviceInfoDS", kLogInfo) << "hr == RPC_E_CHANGE_NODE";
        } else {
            ORVANE_LOG_AT(73, "orvane::DeviceInfoDS::DeviceInfoDS", kLogError)
                << "CoInitializeEx fialed, " << hr;
        }
    }
}

DeviceInfoDS::~DeviceInfoDS() {
    SafeRelease(device_enumerator);
    if (com_initialized) CoUninitialize();
}

int32_t DeviceInfoDS::Init() {
    SafeRelease(device_enumerator);
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&device_enumerator));
    // Anything but S_OK leaves the object without an enumerator.
    if (hr != S_OK) {
        SafeRelease(device_enumerator);  // a success code other than S_OK still brought an object
        ORVANE_LOG_AT(90, "orvane::DeviceInfoDS::Init", kLogError)
            << "Failed to create CLSID_SystemDeviceEnum, error " << hr;
        return -1;
    }
    return 0;
}

void ProductIdFromDevicePath(const char* device_path, char* out, uint32_t out_size) {
    if (out == nullptr || out_size == 0) return;
    out[0] = '\0';
    if (device_path == nullptr) return;
    const char* prefix = std::strstr(device_path, "\\\\?\\");
    if (prefix == nullptr) return;
    const char* start = prefix + 4;
    const char* first = std::strchr(start, '&');
    const char* second = first ? std::strchr(first + 1, '&') : nullptr;
    if (second == nullptr) return;
    std::size_t length = static_cast<std::size_t>(second - start);
    if (length <= 128 && length < out_size) {
        std::memcpy(out, start, length);
        out[length] = '\0';
    }
}

uint32_t DeviceInfoDS::DeviceCount() {
    std::lock_guard<std::mutex> lock(ds_mutex);
    int32_t count = GetDeviceInfo(kNoDeviceWanted, nullptr, 0, nullptr, 0, nullptr, 0);
    return count < 0 ? 0 : static_cast<uint32_t>(count);
}

int32_t DeviceInfoDS::GetDeviceInfo(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                                    char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length,
                                    char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) {
    // An object whose Init failed has no enumerator: it lists nothing.
    HRESULT hr = E_POINTER;
    IEnumMoniker* monikers = nullptr;
    if (device_enumerator != nullptr)
        hr = device_enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    if (hr != S_OK) {
        if (monikers) monikers->Release();
        ORVANE_LOG_AT(129, "orvane::DeviceInfoDS::GetDeviceInfo", kLogError)
            << "Failed to enumerate CLSID_SystemDeviceEnum, error " << hr << ". No webcam exist?";
        return 0;
    }

    monikers->Reset();
    int32_t listed = 0;
    int32_t result = 0;
    IMoniker* moniker = nullptr;
    // The enumeration never stops early: the count is that of all listed devices, whichever
    // device was wanted.
    while (result == 0 && monikers->Next(1, &moniker, nullptr) == S_OK) {
        // A moniker without a property bag is passed over.
        IPropertyBag* bag = nullptr;
        if (FAILED(
                moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
            moniker->Release();
            continue;
        }

        // The display name is the description, else the friendly name; a device with neither is
        // not listed.
        VARIANT name;
        VariantInit(&name);
        VARIANT path;
        VariantInit(&path);
        if ((ReadProperty(bag, L"Description", &name) || ReadProperty(bag, L"FriendlyName", &name)) &&
            !IsSkippedDevice(name.bstrVal)) {
            if (static_cast<uint32_t>(listed) == deviceNumber) {
                // The name buffer is filled only when it has a size; a name that does not fit fails the
                // whole call.
                if (deviceNameLength > 0 && !ToUtf8(name.bstrVal, deviceNameUTF8, deviceNameLength)) {
                    // This one goes to standard error, not to the log.
                    std::fprintf(stderr, "Failed to convert device name to UTF8, error = %u\n",
                                 static_cast<unsigned>(GetLastError()));
                    result = -1;
                }
                // Likewise the unique id: the device path, else the name.
                if (result == 0 && deviceUniqueIdUTF8Length > 0) {
                    if (!ReadProperty(bag, L"DevicePath", &path)) {
                        // Without a device path the name has to serve as the unique id (empty when no
                        // name buffer was given); it must fit the unique-id buffer with its NUL.
                        const char* fallback = deviceNameLength > 0 ? deviceNameUTF8 : "";
                        std::size_t length = std::strlen(fallback);
                        ORVANE_LOG_AT(172, "orvane::DeviceInfoDS::GetDeviceInfo", kLogError)
                            << "Failed to get deviceUniqueIdUTF8 using deviceNameUTF8";
                        if (length + 1 > deviceUniqueIdUTF8Length) {
                            result = -1;
                        } else {
                            std::memcpy(deviceUniqueIdUTF8, fallback, length + 1);
                        }
                    } else if (!ToUtf8(path.bstrVal, deviceUniqueIdUTF8, deviceUniqueIdUTF8Length)) {
                        ORVANE_LOG_AT(180, "orvane::DeviceInfoDS::GetDeviceInfo", kLogError)
                            << "Failed to convert device name to UTF8, error = " << GetLastError();
                        result = -1;
                    } else if (productUniqueIdUTF8 != nullptr && productUniqueIdUTF8Length > 0) {
                        ProductIdFromDevicePath(deviceUniqueIdUTF8, productUniqueIdUTF8,
                                                productUniqueIdUTF8Length);
                    }
                }
            }
            ++listed;
        }
        VariantClear(&path);
        VariantClear(&name);
        bag->Release();
        moniker->Release();
    }
    monikers->Release();
    return result < 0 ? result : listed;
}

int32_t DeviceInfoDS::GetDeviceByIndex(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                                       char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length,
                                       char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) {
    std::lock_guard<std::mutex> lock(ds_mutex);
    int32_t listed = GetDeviceInfo(deviceNumber, deviceNameUTF8, deviceNameLength, deviceUniqueIdUTF8,
                                   deviceUniqueIdUTF8Length, productUniqueIdUTF8, productUniqueIdUTF8Length);
    if (listed < 0) return -1;
    return deviceNumber < static_cast<uint32_t>(listed) ? 0 : -1;
}

DeviceInfo* Factory::CreateDeviceInfo() {
    auto* info = new DeviceInfoDS();
    if (info->Init() != 0) {
        delete info;
        return nullptr;
    }
    return info;
}

IBaseFilter* DeviceInfoDS::GetDeviceFilter(const char* deviceUniqueIdUTF8, char* productUniqueIdUTF8,
                                           uint32_t productUniqueIdUTF8Length) {
    if (deviceUniqueIdUTF8 == nullptr || std::strlen(deviceUniqueIdUTF8) > kMaxDeviceIdLength) return nullptr;
    IEnumMoniker* monikers = nullptr;
    HRESULT hr = device_enumerator == nullptr
                     ? E_POINTER
                     : device_enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    if (hr != S_OK) {
        if (monikers) monikers->Release();
        return nullptr;
    }
    monikers->Reset();
    IBaseFilter* filter = nullptr;
    bool matched = false;
    IMoniker* moniker = nullptr;
    while (!matched && monikers->Next(1, &moniker, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        if (FAILED(
                moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
            moniker->Release();
            continue;
        }
        VARIANT value;
        VariantInit(&value);
        // A device is known by its path, else by its description, else by its name.
        char text[256];
        if (deviceUniqueIdUTF8[0] != '\0' &&
            (ReadProperty(bag, L"DevicePath", &value) || ReadProperty(bag, L"Description", &value) ||
             ReadProperty(bag, L"FriendlyName", &value)) &&
            ToUtf8(value.bstrVal, text, sizeof(text)) && EqualsIgnoreCase(text, deviceUniqueIdUTF8)) {
            matched = true;
            hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
            if (FAILED(hr)) {
                filter = nullptr;
                ORVANE_LOG_AT(252, "orvane::DeviceInfoDS::GetDeviceFilter", kLogError)
                    << "Failed to bind to the selected capture device " << hr << " " << GetLastError();
            }
            if (productUniqueIdUTF8 != nullptr && productUniqueIdUTF8Length > 0)
                ProductIdFromDevicePath(deviceUniqueIdUTF8, productUniqueIdUTF8, productUniqueIdUTF8Length);
        }
        VariantClear(&value);
        bag->Release();
        moniker->Release();
    }
    monikers->Release();
    return filter;
}

namespace {

// Frames per second of a frame interval in 100 ns units, in 64-bit arithmetic.
int32_t FramesPerSecond(int64_t interval) { return static_cast<int32_t>(10000000 / interval); }

}  // namespace

int32_t DeviceInfoDS::CreateCapabilityMap(const char* device_unique_id) {
    // Runs for the base with cache_mutex held, so it must not call the capability queries.
    // Whatever happens below, the old list and id are gone; a failure leaves nothing cached
    // and both lists empty, so that the next query for any id rebuilds.
    capabilities.clear();
    stream_caps.clear();
    std::free(last_device_unique_id);
    last_device_unique_id = nullptr;
    last_device_unique_id_length = 0;
    if (device_unique_id == nullptr) return -1;
    std::size_t id_length = std::strlen(device_unique_id);
    if (id_length > kMaxDeviceIdLength) return -1;

    // The device's filter, looked up afresh; no product id is wanted here.
    IBaseFilter* filter = GetDeviceFilter(device_unique_id, nullptr, 0);
    if (filter == nullptr) return -1;
    IPin* pin = nullptr;                       // the filter's first output pin
    IAMStreamConfig* stream_config = nullptr;  // that pin's stream configuration
    IAMVideoControl* video_control = nullptr;  // the filter's frame-rate lists, when it has them
    // Every failure drops what was listed so far and releases what was obtained.
    auto fail = [&] {
        capabilities.clear();
        stream_caps.clear();
        SafeRelease(stream_config);
        SafeRelease(video_control);
        SafeRelease(pin);
        SafeRelease(filter);
        return -1;
    };

    // The capabilities are those of the first output pin, whatever its category (a preview pin
    // that comes first is the one read).
    pin = FindOutputPin(filter, GUID_NULL);
    if (pin == nullptr) {
        ORVANE_LOG_AT(307, "orvane::DeviceInfoDS::CreateCapabilityMap", kLogError)
            << "GetOutputPin failed , lastError : " << GetLastError();
        return fail();
    }

    // A pin without stream configuration has nothing to list; that failure, like a failing
    // count of capabilities, is silent.
    if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&stream_config)))) {
        stream_config = nullptr;
        return fail();
    }

    // The count of capabilities, read once the video control is known, and the size of the
    // configuration structure that GetStreamCaps fills beside each media type. That structure is
    // not looked at, but its buffer must hold the size the pin reports, which may be larger.
    int count = 0, size = 0;
    const std::size_t min_size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    std::vector<BYTE> caps_buffer;
    // Frame-rate lists are optional. Without them each rate comes from the format's average
    // frame time, and the capture object then leaves the frame interval alone. The query is
    // made of the filter; a list is asked for a pin, a capability index and a frame size.
    if (FAILED(filter->QueryInterface(IID_IAMVideoControl, reinterpret_cast<void**>(&video_control)))) {
        video_control = nullptr;
        ORVANE_LOG_AT(330, "orvane::DeviceInfoDS::CreateCapabilityMap", kLogError)
            << "IID_IAMVideoControl Interface NOT SUPPORTED";
    }
    if (FAILED(stream_config->GetNumberOfCapabilities(&count, &size))) return fail();
    // The driver may report up to 2 GiB: memory that cannot be had fails the rebuild as a
    // failed count does.
    try {
        caps_buffer.resize(size > 0 && static_cast<std::size_t>(size) > min_size
                               ? static_cast<std::size_t>(size)
                               : min_size);
    } catch (const std::bad_alloc&) {
        return fail();
    }
    // First pass: which format type to list. VIDEOINFOHEADER2 only when there is nothing else,
    // or when it is needed to tell interlaced formats. A device that offers the same formats
    // in both kinds of header is thus listed once. Media types that cannot be read in this
    // pass are passed over; the second pass fails on them.
    bool has_video_info2 = false;
    bool has_video_info = false;
    bool has_interlaced = false;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        if (stream_config->GetStreamCaps(i, &mt, caps_buffer.data()) == S_OK && mt != nullptr &&
            mt->majortype == MEDIATYPE_Video) {
            if (mt->formattype == FORMAT_VideoInfo2) {
                has_video_info2 = true;
                if (mt->pbFormat != nullptr && mt->cbFormat >= sizeof(VIDEOINFOHEADER2) &&
                    (reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->dwInterlaceFlags &
                     AMINTERLACE_IsInterlaced))
                    has_interlaced = true;
            } else if (mt->formattype == FORMAT_VideoInfo) {
                has_video_info = true;
            }
        }
        DestroyMediaType(mt);
    }
    const GUID chosen =
        has_video_info2 && (!has_video_info || has_interlaced) ? FORMAT_VideoInfo2 : FORMAT_VideoInfo;

    // Size, frame time and interlacing of a media type of the chosen format type, whose block
    // has been checked to hold the whole header.
    auto read_header = [&](const AM_MEDIA_TYPE& mt, CaptureCapability* capability,
                           int64_t* average_frame_time) {
        if (chosen == FORMAT_VideoInfo) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
            capability->width = vih->bmiHeader.biWidth;
            capability->height = vih->bmiHeader.biHeight;  // the sign stays: bottom-up RGB is positive
            *average_frame_time = vih->AvgTimePerFrame;
        } else {
            const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
            capability->width = vih2->bmiHeader.biWidth;
            capability->height = vih2->bmiHeader.biHeight;
            *average_frame_time = vih2->AvgTimePerFrame;
            capability->interlaced = (vih2->dwInterlaceFlags & AMINTERLACE_IsInterlaced) != 0;
        }
    };

    // Second pass: list the media types of the chosen format type, in capability order; the
    // index of each is kept beside it for setting the format later.
    bool frame_rate_lists = video_control != nullptr;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        HRESULT hr = stream_config->GetStreamCaps(i, &mt, caps_buffer.data());
        if (hr != S_OK || mt == nullptr) {
            // What was listed so far goes with the rest: a device whose capabilities cannot all be
            // read is not cached.
            DestroyMediaType(mt);
            ORVANE_LOG_AT(385, "orvane::DeviceInfoDS::CreateCapabilityMap", kLogError)
                << "Failed to GetStreamCaps";
            return fail();
        }
        // A format block shorter than its header cannot be read.
        std::size_t header_size =
            chosen == FORMAT_VideoInfo2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER);
        if (mt->majortype != MEDIATYPE_Video || mt->formattype != chosen || mt->pbFormat == nullptr ||
            mt->cbFormat < header_size) {
            DestroyMediaType(mt);
            continue;
        }
        CaptureCapability capability;
        int64_t average_frame_time = 0;
        read_header(*mt, &capability, &average_frame_time);
        bool frame_rate_control = false;
        if (frame_rate_lists) {
            LONG list_size = 0;
            LONGLONG* intervals = nullptr;
            HRESULT hr = video_control->GetFrameRateList(pin, i, SIZE{capability.width, capability.height},
                                                         &list_size, &intervals);
            if (hr == S_OK) {
                if (list_size > 0 && intervals != nullptr) {
                    int64_t shortest = MinFrameInterval(intervals, list_size);
                    if (shortest != 0) {
                        capability.max_fps = FramesPerSecond(shortest);
                        frame_rate_control = true;
                    }
                }
            } else {
                frame_rate_lists = false;
            }
            CoTaskMemFree(intervals);
        }
        if (!frame_rate_control)
            capability.max_fps = average_frame_time > 0 ? FramesPerSecond(average_frame_time) : 0;
        capability.pixel_format = SubtypeToPixelFormat(mt->subtype);
        DestroyMediaType(mt);
        if (capability.pixel_format == kUnspecified) continue;

        capabilities.push_back(capability);
        stream_caps.push_back({capability, i, frame_rate_control ? 1 : 0});
        // Decimal and unpadded whatever the host has set on std::cout or as the global locale.
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << "Camera capability, width:" << capability.width << " height:" << capability.height
             << " type:" << capability.pixel_format << " fps:" << capability.max_fps << "\n";
        const std::string line = text.str();
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
    }
    SafeRelease(stream_config);
    SafeRelease(video_control);
    SafeRelease(pin);
    SafeRelease(filter);

    last_device_unique_id = static_cast<char*>(std::malloc(id_length + 1));
    if (last_device_unique_id == nullptr) {
        capabilities.clear();
        stream_caps.clear();
        return -1;
    }
    std::memcpy(last_device_unique_id, device_unique_id, id_length + 1);
    last_device_unique_id_length = static_cast<uint32_t>(id_length);
    return static_cast<int32_t>(capabilities.size());
}

int32_t DeviceInfoDS::GetStreamCapsRecord(int32_t capability_index, StreamCapsRecord* out) {
    std::lock_guard<std::mutex> lock(ds_mutex);
    // The records are rebuilt under the cache mutex; reading them under it too keeps a
    // concurrent rebuild from pulling the list away.
    std::lock_guard<std::mutex> cache_lock(cache_mutex);
    if (capability_index < 0 || static_cast<std::size_t>(capability_index) >= stream_caps.size()) return -1;
    *out = stream_caps[static_cast<std::size_t>(capability_index)];
    return 0;
}

int32_t DeviceInfoDS::ShowSettingsDialog(const char* deviceUniqueIdUTF8, const char* dialogTitleUTF8,
                                         void* parentWindow, uint32_t positionX, uint32_t positionY) {
    if (deviceUniqueIdUTF8 == nullptr) return -1;
    std::lock_guard<std::mutex> lock(ds_mutex);
    IBaseFilter* filter = GetDeviceFilter(deviceUniqueIdUTF8, nullptr, 0);
    if (filter == nullptr) return -1;
    ISpecifyPropertyPages* pages = nullptr;
    if (FAILED(filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)))) {
        filter->Release();
        return -1;
    }
    CAUUID uuids{0, nullptr};
    if (FAILED(pages->GetPages(&uuids))) {
        CoTaskMemFree(uuids.pElems);
        pages->Release();
        filter->Release();
        return -1;
    }
    // The caption buffer holds 254 units and the NUL; a longer title is cut there.
    WCHAR caption[255] = {0};
    if (dialogTitleUTF8 != nullptr && dialogTitleUTF8[0] != '\0') {
        int needed = MultiByteToWideChar(CP_UTF8, 0, dialogTitleUTF8, -1, nullptr, 0);
        if (needed > 0) {
            std::wstring title(static_cast<std::size_t>(needed), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, dialogTitleUTF8, -1, title.data(), needed);
            std::size_t units = std::wcslen(title.c_str());
            if (units > 254) units = 254;
            std::wmemcpy(caption, title.c_str(), units);
            caption[units] = L'\0';
        }
    }
    IUnknown* object = filter;
    OleCreatePropertyFrame(parentWindow, positionX, positionY, caption, 1, &object, uuids.cElems,
                           uuids.pElems, LOCALE_USER_DEFAULT, 0, nullptr);
    CoTaskMemFree(uuids.pElems);
    pages->Release();
    filter->Release();
    return 0;
}

}  // namespace orvane
