// The COM runtime, the filter graph manager, the memory allocator and the simulated cameras,
// on their own.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/dshow/device_category.h"
#include "orvane/platform/dshow/dshow.h"
#include "orvane/platform/dshow/filter_graph.h"
#include "orvane/platform/dshow/media_type.h"
#include "orvane/platform/dshow/property_frame.h"
#include "orvane/platform/dshow/system_device_enum.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/sim/capture_filter.h"
#include "orvane/platform/sim/test_pattern.h"
#include "orvane/platform/win/clock.h"
#include "orvane/tests/ds_test_sink.h"

namespace {

using namespace orvane::platform;
using namespace orvane::platform::dshow;
using orvane::test::TestSink;

// Returns the requested interface, or nullptr when there is no object or QueryInterface fails; a
// returned pointer carries its own reference, which the caller releases. Tests use the nullptr
// answer to check which optional interfaces an object lacks.
template <class T>
T* Query(IUnknown* unknown, REFIID iid) {
    T* out = nullptr;
    if (unknown == nullptr || FAILED(unknown->QueryInterface(iid, reinterpret_cast<void**>(&out))))
        return nullptr;
    return out;
}

// A default camera configuration with only its stream capabilities replaced.
sim::CameraConfig WithCaps(std::vector<sim::StreamCap> caps) {
    sim::CameraConfig config;
    config.caps = std::move(caps);
    return config;
}

// ---- COM ----------------------------------------------------------------------------------

struct ApartmentCase {
    // One sequence of CoInitializeEx calls run on a fresh thread: the flags passed, the result
    // each call must give, and how many CoUninitialize calls bring the thread's count back to
    // zero.
    const char* name;
    std::vector<DWORD> inits;
    std::vector<HRESULT> expected;
    int open_after;  // initialisations to balance
};

// Each case runs on a new thread because apartment state is per thread, so no case sees another's
// initialisations. A repeat with the same model returns S_FALSE and still counts, hence two to
// balance; a change of model returns RPC_E_CHANGED_MODE and does not count, hence one.
TEST(ComApartment, InitialisationResultsPerThread) {
    const ApartmentCase cases[] = {
        {"mta twice", {COINIT_MULTITHREADED, COINIT_MULTITHREADED}, {S_OK, S_FALSE}, 2},
        {"sta then mta", {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}, {S_OK, RPC_E_CHANGED_MODE}, 1},
        {"mta then sta", {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}, {S_OK, RPC_E_CHANGED_MODE}, 1},
        {"sta twice", {COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED}, {S_OK, S_FALSE}, 2},
    };
    for (const ApartmentCase& c : cases) {
        // The lambda holds c by reference, which works because join waits for the thread before
        // the loop moves on.
        std::thread([&] {
            for (std::size_t i = 0; i < c.inits.size(); ++i)
                EXPECT_EQ(CoInitializeEx(nullptr, c.inits[i]), c.expected[i]) << c.name << " call " << i;
            EXPECT_EQ(CurrentApartment().init_count, c.open_after) << c.name;
            for (int i = 0; i < c.open_after; ++i) CoUninitialize();
            EXPECT_EQ(CurrentApartment().init_count, 0) << c.name;
            // Balanced: the thread may choose again.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << c.name;
            CoUninitialize();
        }).join();
    }
}

// Without an apartment, creation fails with CO_E_NOTINITIALIZED. An injected CoInitializeEx
// failure leaves the count at zero, so the next call is a first call and returns S_OK. A device
// category GUID is not a creatable class. A failure injected for one class comes back from
// CoCreateInstance until S_OK is set for that class again, which is done here so later creations
// of the enumerator succeed.
TEST(ComApartment, CreationNeedsAnApartmentAndHonoursInjectedFailures) {
    std::thread([] {
        void* p = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &p),
                  CO_E_NOTINITIALIZED);
        FailNextCoInitialize(E_OUTOFMEMORY);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
        EXPECT_EQ(CurrentApartment().init_count, 0);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        const GUID classes[] = {CLSID_SystemDeviceEnum, CLSID_FilterGraph, CLSID_MemoryAllocator,
                                CLSID_DVVideoCodec};
        for (const GUID& clsid : classes) {
            IUnknown* unknown = nullptr;
            EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&unknown)),
                      S_OK);
            SafeRelease(unknown);
        }
        EXPECT_EQ(
            CoCreateInstance(CLSID_VideoInputDeviceCategory, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
        SetCreateInstanceFailure(CLSID_SystemDeviceEnum, E_ACCESSDENIED);
        EXPECT_EQ(
            CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &p),
            E_ACCESSDENIED);
        SetCreateInstanceFailure(CLSID_SystemDeviceEnum, S_OK);
        CoUninitialize();
    }).join();
}

// ---- fixture with an apartment and a clean device world -----------------------------------

class DsPlatform : public ::testing::Test {
  protected:
    // ASSERT_GE 0 takes both S_OK and S_FALSE. Cameras are removed before and after each test, so
    // one test's cameras never show up in another's enumeration.
    void SetUp() override {
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        sim::RemoveAllCameras();
    }
    void TearDown() override {
        sim::RemoveAllCameras();
        CoUninitialize();
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void; the caller gets whatever CoCreateInstance left in out and owns that
    // reference.
    template <class T>
    T* Create(REFCLSID clsid, REFIID iid) {
        T* out = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&out)),
                  S_OK);
        return out;
    }

    // Binds the camera's filter through the system device enumerator (the n-th listed device).
    IBaseFilter* BindFilter(std::size_t n = 0) {
        ICreateDevEnum* devenum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
        IEnumMoniker* monikers = nullptr;
        EXPECT_EQ(devenum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
        devenum->Release();
        // With no device in the category the enumerator hands back a null list, and BindFilter
        // returns nullptr.
        if (monikers == nullptr) return nullptr;
        monikers->Skip(static_cast<ULONG>(n));
        IMoniker* moniker = nullptr;
        IBaseFilter* filter = nullptr;
        // After skipping n, a failed Next means there are n devices or fewer, and filter stays
        // nullptr; a bound filter is the caller's to release.
        if (monikers->Next(1, &moniker, nullptr) == S_OK) {
            EXPECT_EQ(
                moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
                S_OK);
            moniker->Release();
        }
        monikers->Release();
        return filter;
    }

    // Walks the pins in enumeration order with no checks, so index counts every pin the camera
    // declares, including extra pins configured before the capture pin.
    static IPin* PinAt(IBaseFilter* filter, int index) {
        IEnumPins* pins = nullptr;
        filter->EnumPins(&pins);
        pins->Skip(static_cast<ULONG>(index));
        IPin* pin = nullptr;
        pins->Next(1, &pin, nullptr);
        pins->Release();
        return pin;
    }
};

// ---- memory allocator ---------------------------------------------------------------------

TEST_F(DsPlatform, AllocatorCommitDecommitAndGetBuffer) {
    // The allocator keeps an order of calls: GetBuffer needs Commit, Commit needs SetProperties,
    // and SetProperties is refused while committed.
    IMemAllocator* allocator = Create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator);
    IMediaSample* sample = nullptr;
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
    // In field order: 2 buffers of 1000 bytes, alignment 3, no prefix. Alignment 3 is refused; 16
    // is accepted.
    ALLOCATOR_PROPERTIES want{2, 1000, 3, 0}, actual{};
    EXPECT_EQ(allocator->SetProperties(&want, &actual), VFW_E_BADALIGN);
    want.cbAlign = 16;
    ASSERT_EQ(allocator->SetProperties(&want, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    EXPECT_EQ(allocator->SetProperties(&want, &actual), VFW_E_ALREADY_COMMITTED);

    IMediaSample* a = nullptr;
    IMediaSample* b = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(allocator->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(a->GetSize(), 1000);
    // Both buffers are out, so a request that may not wait fails with VFW_E_TIMEOUT instead of
    // blocking.
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

    // A waiting GetBuffer gets the buffer that comes back...
    auto waiter = std::async(std::launch::async, [&] {
        IMediaSample* s = nullptr;
        HRESULT hr = allocator->GetBuffer(&s, nullptr, nullptr, 0);
        if (s) s->Release();
        return hr;
    });
    // Releasing a returns its buffer to the pool, which wakes the waiting thread with S_OK.
    a->Release();
    EXPECT_EQ(waiter.get(), S_OK);

    // ...and one that is still waiting at Decommit is woken with VFW_E_NOT_COMMITTED.
    IMediaSample* c = nullptr;
    // The waiter released its sample, so one buffer is free for c; with b and c out, the next
    // request blocks.
    ASSERT_EQ(allocator->GetBuffer(&c, nullptr, nullptr, 0), S_OK);
    auto blocked = std::async(std::launch::async, [&] {
        IMediaSample* s = nullptr;
        return allocator->GetBuffer(&s, nullptr, nullptr, 0);
    });
    // The 20 ms timeout shows the second thread really is blocked before Decommit runs.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(allocator->Decommit(), S_OK);
    EXPECT_EQ(blocked.get(), VFW_E_NOT_COMMITTED);
    // Decommit does not take back the outstanding samples: SetProperties stays refused until b and
    // c are released.
    EXPECT_EQ(allocator->SetProperties(&want, &actual), VFW_E_BUFFERS_OUTSTANDING);
    b->Release();
    c->Release();
    EXPECT_EQ(allocator->SetProperties(&want, &actual), S_OK);
    allocator->Release();
}

// A sample's media type shows through IMediaSample and, as a type-change flag plus a type pointer,
// through IMediaSample2's properties. With one buffer, the sample fetched again is the one just
// released, and it comes back without a type.
TEST_F(DsPlatform, SampleCarriesTypeChangeThroughBothInterfaces) {
    IMemAllocator* allocator = Create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator);
    // One 64-byte buffer; these results go unchecked, and the GetBuffer assertion below catches a
    // failed setup.
    ALLOCATOR_PROPERTIES want{1, 64, 1, 0}, actual{};
    allocator->SetProperties(&want, &actual);
    allocator->Commit();
    IMediaSample* sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    AM_MEDIA_TYPE* none = nullptr;
    // A fresh sample reports no type with S_FALSE.
    EXPECT_EQ(sample->GetMediaType(&none), S_FALSE);
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biWidth = 8;
    AM_MEDIA_TYPE mt{MEDIATYPE_Video,
                     MEDIASUBTYPE_NV12,
                     TRUE,
                     FALSE,
                     0,
                     FORMAT_VideoInfo,
                     nullptr,
                     sizeof(vih),
                     reinterpret_cast<BYTE*>(&vih)};
    sample->SetMediaType(&mt);
    sample->SetActualDataLength(10);
    IMediaSample2* sample2 = Query<IMediaSample2>(sample, IID_IMediaSample2);
    ASSERT_NE(sample2, nullptr);
    AM_SAMPLE2_PROPERTIES props{};
    ASSERT_EQ(sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    EXPECT_TRUE(props.dwSampleFlags & AM_SAMPLE_TYPECHANGED);
    ASSERT_NE(props.pMediaType, nullptr);
    EXPECT_EQ(props.pMediaType->subtype, MEDIASUBTYPE_NV12);
    EXPECT_EQ(props.lActual, 10);
    sample2->Release();
    sample->Release();
    // Back from the free list the sample carries no type any more.
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(sample->GetMediaType(&none), S_FALSE);
    sample->Release();
    allocator->Release();
}

// ---- enumeration --------------------------------------------------------------------------

TEST_F(DsPlatform, EnumeratorListsCamerasWithTheirProperties) {
    ICreateDevEnum* devenum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
    // Starts non-null so the check can tell a null the enumerator wrote from an untouched pointer;
    // with no cameras the answer is S_FALSE.
    IEnumMoniker* monikers = reinterpret_cast<IEnumMoniker*>(1);
    EXPECT_EQ(devenum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_FALSE);
    EXPECT_EQ(monikers, nullptr);

    sim::CameraConfig first;
    first.friendly_name = L"One";
    sim::CameraConfig second;
    second.friendly_name = L"Two";
    second.description = L"Second camera";
    // The second camera has no device path, and binding it fails with E_ACCESSDENIED and last
    // error 5.
    second.device_path.reset();
    second.bind_result = E_ACCESSDENIED;
    second.bind_last_error = 5;
    auto cam1 = sim::AddCamera(first);
    sim::AddCamera(second);

    ASSERT_EQ(devenum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
    IMoniker* m[3] = {};
    ULONG fetched = 0;
    // Asking for three monikers when two are listed returns S_FALSE, with the count fetched in
    // fetched.
    EXPECT_EQ(monikers->Next(3, m, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    // Reads one property through a new bag. out changes only on S_OK, and VariantClear frees the
    // string the bag put into v.
    auto read = [](IMoniker* moniker, const wchar_t* name, std::wstring* out) {
        IPropertyBag* bag = nullptr;
        EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
                  S_OK);
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = bag->Read(name, &v, nullptr);
        if (hr == S_OK) *out = v.bstrVal;
        VariantClear(&v);
        bag->Release();
        return hr;
    };
    std::wstring value;
    EXPECT_EQ(read(m[0], L"FriendlyName", &value), S_OK);
    EXPECT_EQ(value, L"One");
    // A property the camera was not given reads as E_INVALIDARG: the first camera has no
    // description, the second no device path.
    EXPECT_EQ(read(m[0], L"Description", &value), E_INVALIDARG);
    EXPECT_EQ(read(m[1], L"Description", &value), S_OK);
    EXPECT_EQ(value, L"Second camera");
    EXPECT_EQ(read(m[1], L"DevicePath", &value), E_INVALIDARG);

    IBaseFilter* filter = nullptr;
    // The last error is cleared first, so the 5 checked below can only come from the failed bind.
    SetLastError(0);
    EXPECT_EQ(m[1]->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              E_ACCESSDENIED);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(filter, nullptr);
    ASSERT_EQ(m[0]->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    // The first moniker binds to the camera added first, matching its friendly name "One" read
    // above.
    EXPECT_EQ(sim::CameraOfFilter(filter), cam1);
    filter->Release();
    // A camera unplugged after the listing no longer binds.
    sim::RemoveCamera(cam1);
    // The moniker outlives the removal, but binding through it now fails with
    // ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_EQ(m[0]->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    m[0]->Release();
    m[1]->Release();
    monikers->Release();
    devenum->Release();
}

// A device of a category other than the cameras', with its answers scripted.
class ScriptedDevice final : public CategoryDevice {
  public:
    // Handed out by ReadProperties unless read_result holds a failure, which is returned instead.
    std::map<std::wstring, std::wstring> values;
    HRESULT read_result = S_OK;
    // BindFilter counts its calls and returns bind_result without writing the out pointer, so the
    // null the test sees after a bind comes from the moniker.
    HRESULT bind_result = E_NOTIMPL;
    int binds = 0;
    HRESULT ReadProperties(std::map<std::wstring, std::wstring>* out) override {
        if (read_result != S_OK) return read_result;
        *out = values;
        return S_OK;
    }
    HRESULT BindFilter(REFIID, void**) override {
        ++binds;
        return bind_result;
    }
};

// Devices of a category come from a source function registered for it; the system enumerator wraps
// each listed device in a moniker whose property bag and binding are answered by that device.
TEST_F(DsPlatform, EnumeratorListsWhatACategorysRegisteredSourceLists) {
    // {3C1B5E2A-7D64-4F0B-9E21-6A8D0C4B7F13}: a category only this test knows.
    constexpr CLSID kCategory = {
        0x3C1B5E2A, 0x7D64, 0x4F0B, {0x9E, 0x21, 0x6A, 0x8D, 0x0C, 0x4B, 0x7F, 0x13}};
    auto first = std::make_shared<ScriptedDevice>();
    first->values = {{L"FriendlyName", L"First"}};
    auto second = std::make_shared<ScriptedDevice>();
    second->read_result = E_ACCESSDENIED;
    HRESULT source_answer = S_OK;
    std::vector<std::shared_ptr<CategoryDevice>> listed = {first, second};
    // The source captures source_answer and listed by reference, so the cases at the end change
    // its answers after registration; each CreateClassEnumerator consults it again.
    RegisterDeviceCategory(kCategory, [&](std::vector<std::shared_ptr<CategoryDevice>>* devices) {
        if (source_answer != S_OK) return source_answer;
        *devices = listed;
        return S_OK;
    });
    ICreateDevEnum* devenum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);

    IEnumMoniker* monikers = nullptr;
    ASSERT_EQ(devenum->CreateClassEnumerator(kCategory, &monikers, 0), S_OK);
    IMoniker* m[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(monikers->Next(3, m, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    monikers->Release();

    IPropertyBag* bag = nullptr;
    ASSERT_EQ(m[0]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(bag->Read(L"FriendlyName", &v, nullptr), S_OK);
    EXPECT_EQ(std::wstring(v.bstrVal), L"First");
    VariantClear(&v);
    EXPECT_EQ(bag->Read(L"DevicePath", &v, nullptr), E_INVALIDARG);
    // The bag is read-only: Write is refused with E_ACCESSDENIED.
    EXPECT_EQ(bag->Write(L"FriendlyName", &v), E_ACCESSDENIED);
    bag->Release();
    // The device's refusal is the moniker's answer, with no bag.
    bag = reinterpret_cast<IPropertyBag*>(1);
    // The bag pointer starts at 1, so the null checked after the failed bind was written by the
    // moniker.
    EXPECT_EQ(m[1]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
              E_ACCESSDENIED);
    EXPECT_EQ(bag, nullptr);
    // Binding goes to the device, once per call.
    IBaseFilter* filter = reinterpret_cast<IBaseFilter*>(1);
    // The device's E_NOTIMPL comes straight back, and the second device is never asked to bind.
    EXPECT_EQ(m[0]->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              E_NOTIMPL);
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(first->binds, 1);
    EXPECT_EQ(second->binds, 0);
    m[0]->Release();
    m[1]->Release();

    // The source's failure is the enumerator's answer; an empty list and no source give S_FALSE.
    const struct {
        const char* name;
        HRESULT source;
        std::vector<std::shared_ptr<CategoryDevice>> devices;
        bool registered;
        HRESULT expected;
    } cases[] = {
        {"source fails", E_OUTOFMEMORY, {first}, true, E_OUTOFMEMORY},
        {"nothing listed", S_OK, {}, true, S_FALSE},
        {"no source", S_OK, {first}, false, S_FALSE},
    };
    // The last case unregisters the category by passing a null source, so the earlier cases still
    // reach the source and no registration outlives this test.
    for (const auto& c : cases) {
        source_answer = c.source;
        listed = c.devices;
        if (!c.registered) RegisterDeviceCategory(kCategory, nullptr);
        monikers = reinterpret_cast<IEnumMoniker*>(1);
        EXPECT_EQ(devenum->CreateClassEnumerator(kCategory, &monikers, 0), c.expected) << c.name;
        EXPECT_EQ(monikers, nullptr) << c.name;
    }
    devenum->Release();
}

// A class registered from its own file, as the platform's classes are: the runtime creates it
// without knowing it.
// {8E4F2B17-0C3D-4A95-B6E8-2D71F9A0C564}
constexpr CLSID kRegisteredHere = {
    0x8E4F2B17, 0x0C3D, 0x4A95, {0xB6, 0xE8, 0x2D, 0x71, 0xF9, 0xA0, 0xC5, 0x64}};
// Counts calls of the factory below, so the test can tell that creation by class id reached it.
int g_registered_here_creations = 0;
// Constructing this object registers the factory for kRegisteredHere, before any test runs. The
// factory passes creation to CreateSystemDeviceEnum, which is why it answers IID_ICreateDevEnum.
const ComClassRegistration kRegisteredHereRegistration(kRegisteredHere, [](REFIID riid, void** ppv) {
    ++g_registered_here_creations;
    return CreateSystemDeviceEnum(riid, ppv);
});

// Built-in classes and the one registered in this file are all created through the same
// CoCreateInstance path; the counter at 1 shows the one creation of kRegisteredHere reached this
// file's factory.
TEST_F(DsPlatform, ClassesRegisterThemselvesWithTheRuntime) {
    const struct {
        const char* name;
        CLSID clsid;
        IID iid;
    } classes[] = {
        {"system device enumerator", CLSID_SystemDeviceEnum, IID_ICreateDevEnum},
        {"filter graph", CLSID_FilterGraph, IID_IGraphBuilder},
        {"memory allocator", CLSID_MemoryAllocator, IID_IMemAllocator},
        {"DV decoder", CLSID_DVVideoCodec, IID_IBaseFilter},
        {"registered by this file", kRegisteredHere, IID_ICreateDevEnum},
    };
    for (const auto& c : classes) {
        IUnknown* object = nullptr;
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, c.iid,
                                   reinterpret_cast<void**>(&object)),
                  S_OK)
            << c.name;
        if (object) object->Release();
    }
    EXPECT_EQ(g_registered_here_creations, 1);
    RegisterComClass(kRegisteredHere, nullptr);  // an empty factory removes the class
    void* object = nullptr;
    // After removal the class is unknown and its factory is not called, so the counter stays at 1.
    EXPECT_EQ(CoCreateInstance(kRegisteredHere, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(g_registered_here_creations, 1);
}

// The extra preview pin is listed first, so the capture pin is at index 1 and the still pin at 2.
// As the checks show, the ExtraPin field set to true or false decides whether that pin answers
// IKsPropertySet.
TEST_F(DsPlatform, CaptureFilterPinsCapsAndFrameRates) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480),
                   sim::Cap(MEDIASUBTYPE_MJPG, 1280, 720, 60, FORMAT_VideoInfo2)};
    config.caps[0].frame_intervals = {666666, 333333};
    config.caps[1].frame_rate_list_result = E_FAIL;
    config.caps[1].interlace_flags = AMINTERLACE_IsInterlaced;
    config.pins_before = {sim::ExtraPin{PINDIR_OUTPUT, PIN_CATEGORY_PREVIEW, true, 16}};
    config.pins_after = {sim::ExtraPin{PINDIR_OUTPUT, PIN_CATEGORY_STILL, false, 16}};
    config.fail_stream_caps_index = 5;
    sim::AddCamera(config);
    IBaseFilter* filter = BindFilter();
    ASSERT_NE(filter, nullptr);

    IPin* preview = PinAt(filter, 0);
    IPin* capture = PinAt(filter, 1);
    IPin* still = PinAt(filter, 2);
    GUID category{};
    DWORD returned = 0;
    IKsPropertySet* props = Query<IKsPropertySet>(capture, IID_IKsPropertySet);
    ASSERT_NE(props, nullptr);
    // A pin category is a GUID of 16 bytes, which is also the byte count returned.
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16, &returned),
              S_OK);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
    props->Release();
    props = Query<IKsPropertySet>(preview, IID_IKsPropertySet);
    ASSERT_NE(props, nullptr);
    props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16, &returned);
    EXPECT_EQ(category, PIN_CATEGORY_PREVIEW);
    props->Release();
    EXPECT_EQ(Query<IKsPropertySet>(still, IID_IKsPropertySet), nullptr);

    IAMStreamConfig* streams = Query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
    ASSERT_NE(streams, nullptr);
    int count = 0, size = 0;
    EXPECT_EQ(streams->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 2);
    // Capabilities are described by VIDEO_STREAM_CONFIG_CAPS, whose size is the structure size
    // reported.
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS scc{};
    ASSERT_EQ(streams->GetStreamCaps(1, &mt, reinterpret_cast<BYTE*>(&scc)), S_OK);
    EXPECT_EQ(mt->formattype, FORMAT_VideoInfo2);
    auto* vih2 = reinterpret_cast<VIDEOINFOHEADER2*>(mt->pbFormat);
    EXPECT_EQ(vih2->dwInterlaceFlags, AMINTERLACE_IsInterlaced);
    EXPECT_EQ(vih2->bmiHeader.biWidth, 1280);
    EXPECT_EQ(vih2->bmiHeader.biCompression, MakeFourCC('M', 'J', 'P', 'G'));
    // 60 fps in 100-ns units: 10,000,000 / 60 = 166,666.
    EXPECT_EQ(vih2->AvgTimePerFrame, 166666);
    DeleteMediaType(mt);
    // Index 2 equals the count of 2, so it is past the end and gives S_FALSE. Index 5 is the
    // configured failing index, and it gives E_FAIL although it is past the end as well.
    EXPECT_EQ(streams->GetStreamCaps(2, &mt, reinterpret_cast<BYTE*>(&scc)), S_FALSE);
    EXPECT_EQ(streams->GetStreamCaps(5, &mt, reinterpret_cast<BYTE*>(&scc)), E_FAIL);
    streams->Release();

    IAMVideoControl* video = Query<IAMVideoControl>(filter, IID_IAMVideoControl);
    ASSERT_NE(video, nullptr);
    LONG n = 0;
    LONGLONG* list = nullptr;
    // The first capability's two intervals come back as a task-memory list that the caller frees;
    // 333333 is 30 fps. The second capability is set to fail its list, and a size that is not the
    // first capability's gives E_INVALIDARG.
    ASSERT_EQ(video->GetFrameRateList(capture, 0, SIZE{640, 480}, &n, &list), S_OK);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(list[1], 333333);
    CoTaskMemFree(list);
    EXPECT_EQ(video->GetFrameRateList(capture, 1, SIZE{1280, 720}, &n, &list), E_FAIL);
    EXPECT_EQ(video->GetFrameRateList(capture, 0, SIZE{320, 240}, &n, &list), E_INVALIDARG);
    video->Release();

    preview->Release();
    capture->Release();
    still->Release();
    filter->Release();
}

// A capability may carry a raw format block instead of a built header. It is returned byte for
// byte, an empty block as a null pointer, and the capture pin accepts none of these types.
TEST_F(DsPlatform, RawFormatBlocksAndTheTallestHeight) {
    sim::CameraConfig config;
    sim::StreamCap tallest = sim::Cap(MEDIASUBTYPE_YUY2, 640, INT32_MIN);
    sim::StreamCap short_block = sim::Cap(MEDIASUBTYPE_YUY2, 320, 240);
    short_block.format_block = std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    sim::StreamCap no_block = sim::Cap(MEDIASUBTYPE_MJPG, 320, 240, 30, FORMAT_VideoInfo2);
    no_block.format_block = std::vector<BYTE>{};
    sim::StreamCap long_block = sim::Cap(MEDIASUBTYPE_YUY2, 320, 240);
    long_block.format_block = std::vector<BYTE>(200, 0xA5);
    config.caps = {tallest, short_block, no_block, long_block};
    sim::AddCamera(config);
    IBaseFilter* filter = BindFilter();
    ASSERT_NE(filter, nullptr);
    IPin* capture = PinAt(filter, 0);
    IAMStreamConfig* streams = Query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
    ASSERT_NE(streams, nullptr);
    VIDEO_STREAM_CONFIG_CAPS scc{};
    AM_MEDIA_TYPE* mt = nullptr;

    // 640 x 2^31 rows x 2 bytes: more than either size field holds, so each holds its largest.
    ASSERT_EQ(streams->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&scc)), S_OK);
    const BITMAPINFOHEADER* bmi = VideoBitmapHeader(*mt);
    ASSERT_NE(bmi, nullptr);
    EXPECT_EQ(bmi->biHeight, INT32_MIN);
    // 640 × 2^31 × 2 = 2,748,779,069,440 bytes, past both 0xFFFFFFFF for biSizeImage and
    // 0x7FFFFFFF for lSampleSize.
    EXPECT_EQ(bmi->biSizeImage, 0xFFFFFFFFu);
    EXPECT_EQ(mt->lSampleSize, 0x7FFFFFFFu);
    EXPECT_EQ(capture->QueryAccept(mt), S_OK);  // the camera's own format, sign and all
    DeleteMediaType(mt);

    struct Case {
        int index;
        GUID format_type;
        std::vector<BYTE> block;
    };
    const Case cases[] = {
        {1, FORMAT_VideoInfo, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {2, FORMAT_VideoInfo2, {}},
        {3, FORMAT_VideoInfo, std::vector<BYTE>(200, 0xA5)},
    };
    // Counting outstanding task-memory blocks around the loop shows that DeleteMediaType gives
    // back everything each copy took.
    const long blocks_before = OutstandingTaskMemBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(streams->GetStreamCaps(c.index, &mt, reinterpret_cast<BYTE*>(&scc)), S_OK);
        EXPECT_EQ(mt->formattype, c.format_type);
        ASSERT_EQ(mt->cbFormat, c.block.size());
        if (c.block.empty()) {
            EXPECT_EQ(mt->pbFormat, nullptr);
        } else {
            EXPECT_EQ(std::vector<BYTE>(mt->pbFormat, mt->pbFormat + mt->cbFormat), c.block);
        }
        // Without a bitmap header the pin takes none of them.
        EXPECT_EQ(capture->QueryAccept(mt), S_FALSE);
        DeleteMediaType(mt);
    }
    EXPECT_EQ(OutstandingTaskMemBlocks(), blocks_before);
    streams->Release();
    capture->Release();
    filter->Release();
}

// SetFormat picks the second capability, 1280 wide, which GetFormat must report once memory is
// available again.
TEST_F(DsPlatform, NoTaskMemoryForACopiedMediaTypeIsOutOfMemory) {
    sim::AddCamera(WithCaps({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_MJPG, 1280, 720)}));
    IBaseFilter* filter = BindFilter();
    ASSERT_NE(filter, nullptr);
    IPin* capture = PinAt(filter, 0);
    IAMStreamConfig* streams = Query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
    ASSERT_NE(streams, nullptr);
    VIDEO_STREAM_CONFIG_CAPS scc{};
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(streams->GetStreamCaps(1, &mt, reinterpret_cast<BYTE*>(&scc)), S_OK);
    ASSERT_EQ(streams->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(capture->EnumMediaTypes(&types), S_OK);

    // Each copy takes two blocks, the type and its format block; either one failing fails it all,
    // and the block that was had is given back.
    const long blocks = OutstandingTaskMemBlocks();
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        // The failure is armed again before each of the three calls, since GetStreamCaps,
        // GetFormat and Clone each copy a media type. The baseline is taken after the enumerator
        // exists, so only blocks left by the failed copies could change the count.
        FailTaskMemAllocations(nth);
        mt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
        EXPECT_EQ(streams->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&scc)), E_OUTOFMEMORY);
        EXPECT_EQ(mt, nullptr);
        FailTaskMemAllocations(nth);
        mt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
        EXPECT_EQ(streams->GetFormat(&mt), E_OUTOFMEMORY);
        FailTaskMemAllocations(nth);
        IEnumMediaTypes* clone = reinterpret_cast<IEnumMediaTypes*>(1);
        // Cloning the media-type enumerator copies types as well and fails the same way, writing
        // null to the clone pointer.
        EXPECT_EQ(types->Clone(&clone), E_OUTOFMEMORY);
        EXPECT_EQ(clone, nullptr);
        EXPECT_EQ(OutstandingTaskMemBlocks(), blocks);
    }
    // Clears any injected failure still pending, so the allocations below and in later tests
    // succeed.
    ClearTaskMemFailures();

    // With memory again, the format set is the one reported, block and all.
    ASSERT_EQ(streams->GetFormat(&mt), S_OK);
    ASSERT_NE(VideoBitmapHeader(*mt), nullptr);
    EXPECT_EQ(VideoBitmapHeader(*mt)->biWidth, 1280);
    DeleteMediaType(mt);
    types->Release();
    streams->Release();
    capture->Release();
    filter->Release();
}

// Control fields, in the order the checks read them: minimum, maximum, step, default, capability
// flags, current value, current flags.
TEST_F(DsPlatform, ControlsPagesAndOptionalInterfaces) {
    sim::CameraConfig config;
    config.camera_controls[CameraControl_Pan] =
        sim::Control{-180, 180, 1, 0, CameraControl_Flags_Manual, 10, 0};
    config.proc_amp[VideoProcAmp_Brightness] = sim::Control{0, 255, 1, 128, 3, 100, VideoProcAmp_Flags_Auto};
    auto camera = sim::AddCamera(config);
    sim::CameraConfig bare;
    // A second camera with every optional interface turned off; it is bound below as device 1.
    bare.has_camera_control = bare.has_proc_amp = bare.has_property_pages = bare.has_video_control = false;
    bare.has_topology = false;
    sim::AddCamera(bare);

    IBaseFilter* filter = BindFilter(0);
    IAMCameraControl* cc = Query<IAMCameraControl>(filter, IID_IAMCameraControl);
    IAMVideoProcAmp* amp = Query<IAMVideoProcAmp>(filter, IID_IAMVideoProcAmp);
    ASSERT_TRUE(cc && amp);
    LONG min = 0, max = 0, step = 0, def = 0, caps = 0, value = 0, flags = 0;
    EXPECT_EQ(cc->GetRange(CameraControl_Pan, &min, &max, &step, &def, &caps), S_OK);
    EXPECT_EQ(min, -180);
    EXPECT_EQ(caps, CameraControl_Flags_Manual);
    // Zoom was not configured, so asking for its range gives ERROR_NOT_FOUND.
    EXPECT_EQ(cc->GetRange(CameraControl_Zoom, &min, &max, &step, &def, &caps),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    // 181 is past the maximum of 180 and is refused; 90 lies inside and is then read back.
    EXPECT_EQ(cc->Set(CameraControl_Pan, 181, 2), E_INVALIDARG);
    EXPECT_EQ(cc->Set(CameraControl_Pan, 90, 2), S_OK);
    EXPECT_EQ(cc->Get(CameraControl_Pan, &value, &flags), S_OK);
    EXPECT_EQ(value, 90);
    EXPECT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, 100);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Auto);
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, 7, 2), S_OK);
    // The camera records three control calls, with the pan write of 90 second and the brightness
    // write third.
    auto calls = camera->control_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[1].proc_amp);
    EXPECT_EQ(calls[1].value, 90);
    EXPECT_TRUE(calls[2].proc_amp);
    cc->Release();
    amp->Release();

    ISpecifyPropertyPages* pages = Query<ISpecifyPropertyPages>(filter, IID_ISpecifyPropertyPages);
    ASSERT_NE(pages, nullptr);
    CAUUID uuids{};
    ASSERT_EQ(pages->GetPages(&uuids), S_OK);
    EXPECT_EQ(uuids.cElems, 2u);
    // Clears requests left by earlier tests; OleCreatePropertyFrame records each request with its
    // arguments, so they can be checked here.
    ClearPropertyFrameRequests();
    IUnknown* object = filter;
    OleCreatePropertyFrame(nullptr, 3, 4, L"Title", 1, &object, uuids.cElems, uuids.pElems,
                           LOCALE_USER_DEFAULT, 0, nullptr);
    auto requests = PropertyFrameRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].caption, L"Title");
    EXPECT_EQ(requests[0].objects[0], object);
    EXPECT_EQ(requests[0].pages.size(), 2u);
    EXPECT_EQ(requests[0].x, 3u);
    // GetPages puts the page list in task memory, which the caller frees.
    CoTaskMemFree(uuids.pElems);
    pages->Release();
    filter->Release();

    IBaseFilter* plain = BindFilter(1);
    const GUID* optional[] = {&IID_IAMCameraControl, &IID_IAMVideoProcAmp, &IID_ISpecifyPropertyPages,
                              &IID_IAMVideoControl, &IID_IKsTopologyInfo};
    // The bare camera's filter answers none of the optional interfaces.
    for (const GUID* iid : optional) EXPECT_EQ(Query<IUnknown>(plain, *iid), nullptr);
    plain->Release();
}

// Vendor controls are reached through the camera's device-specific topology node. As the requests
// use them, AddControl's arguments are the set, the selector, the size, the initial bytes and the
// node; on_set sees each write and may change what later reads return.
TEST_F(DsPlatform, ExtensionUnitRequestsReachTheFirmware) {
    const GUID xu = {0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};
    auto camera = sim::AddCamera(sim::CameraConfig{});
    // Selector 8 holds 8 bytes beginning with the text "1.23"; selector 6 takes 4 bytes.
    camera->firmware().AddControl(xu, 8, 8, {'1', '.', '2', '3'}, 2);
    camera->firmware().AddControl(xu, 6, 4, {}, 2);
    std::vector<BYTE> seen;
    camera->firmware().on_set = [&](sim::Firmware& fw, const GUID& set, ULONG selector,
                                    const std::vector<BYTE>& w) {
        seen = w;
        fw.SetControlText(set, 8, "9.99");  // the reply changes what can be read
        (void)selector;
    };
    IBaseFilter* filter = BindFilter();
    IKsTopologyInfo* topo = Query<IKsTopologyInfo>(filter, IID_IKsTopologyInfo);
    ASSERT_NE(topo, nullptr);
    DWORD nodes = 0;
    topo->get_NumNodes(&nodes);
    // Three nodes, of which node 2 is the device-specific one that carries the controls.
    ASSERT_EQ(nodes, 3u);
    GUID type{};
    topo->get_NodeType(2, &type);
    EXPECT_EQ(type, KSNODETYPE_DEV_SPECIFIC);
    IUnknown* node = nullptr;
    ASSERT_EQ(topo->CreateNodeInstance(2, IID_IUnknown, reinterpret_cast<void**>(&node)), S_OK);
    IKsControl* control = Query<IKsControl>(node, IID_IKsControl);
    ASSERT_NE(control, nullptr);

    KSP_NODE request{{xu, 8, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 2, 0};
    ULONG returned = 0;
    // With no buffer, the call reports the size needed: ERROR_MORE_DATA with 8 returned.
    EXPECT_EQ(control->KsProperty(&request.Property, sizeof(request), nullptr, 0, &returned),
              HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(returned, 8u);
    char text[8] = {};
    EXPECT_EQ(control->KsProperty(&request.Property, sizeof(request), text, 8, &returned), S_OK);
    EXPECT_STREQ(std::string(text, 4).c_str(), "1.23");

    BYTE command[4] = {1, 0, 0, 0};
    request.Property.Id = 6;
    request.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    // A write must match the control's size of 4, so 3 bytes are refused.
    EXPECT_EQ(control->KsProperty(&request.Property, sizeof(request), command, 3, &returned), E_INVALIDARG);
    EXPECT_EQ(control->KsProperty(&request.Property, sizeof(request), command, 4, &returned), S_OK);
    EXPECT_EQ(seen, std::vector<BYTE>({1, 0, 0, 0}));
    // on_set rewrote selector 8 during the write, so its stored value now reads "9.99".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(camera->firmware().ControlValue(xu, 8).data()), 4),
              "9.99");

    // The packet control answers a request with its reply text.
    const GUID unit = {0xB2892F2D, 0x85BA, 0x4501, {0x91, 0x19, 0x5C, 0x12, 0xA2, 0x4B, 0xF2, 0xC0}};
    std::vector<std::pair<BYTE, std::string>> heard;
    camera->firmware().AddPacketControl(unit, [&](BYTE cmd, const std::vector<BYTE>& payload) {
        heard.emplace_back(cmd, std::string(payload.begin(), payload.end()));
        return cmd == 5 ? std::string(70, 'v') : std::string("ok");
    });
    // A 60-byte packet: the first byte is the command, the second is echoed back, and the third is
    // the payload length, followed by the payload. The plain write below shows this, with {3, 43,
    // 2, 'h', 'i'} heard as command 3 carrying "hi".
    BYTE packet[60] = {0x85, 42, 0};
    KSP_NODE xu_request{{unit, 31, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, 2, 0};
    ASSERT_EQ(control->KsProperty(&xu_request.Property, sizeof(xu_request), packet, 60, &returned), S_OK);
    xu_request.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    // The read answers the first packet with command 5, 42 echoed and length 57: the 70-character
    // reply is cut to the 57 bytes left after the three header bytes.
    ASSERT_EQ(control->KsProperty(&xu_request.Property, sizeof(xu_request), packet, 60, &returned), S_OK);
    EXPECT_EQ(packet[0], 5);
    EXPECT_EQ(packet[1], 42);
    EXPECT_EQ(packet[2], 57);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet + 3), 57), std::string(57, 'v'));
    BYTE write[60] = {0x03, 43, 2, 'h', 'i'};
    xu_request.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    ASSERT_EQ(control->KsProperty(&xu_request.Property, sizeof(xu_request), write, 60, &returned), S_OK);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], std::make_pair(BYTE{3}, std::string("hi")));
    EXPECT_EQ(camera->firmware().ControlValue(unit, 31)[0], 3);  // a plain write is not answered

    request.NodeId = 1;  // the control lives on node 2 only
    EXPECT_EQ(control->KsProperty(&request.Property, sizeof(request), command, 4, &returned),
              HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    control->Release();
    node->Release();
    topo->Release();
    filter->Release();
}

// ---- graphs -------------------------------------------------------------------------------

struct Graph {
    IGraphBuilder* builder = nullptr;
    IMediaControl* control = nullptr;
    // Reset stops a running graph before the references are dropped, so streaming ends first;
    // TearDown also calls it before the sink is released.
    ~Graph() { Reset(); }
    void Reset() {
        if (control) control->Stop();
        SafeRelease(control);
        SafeRelease(builder);
    }
};

class DsGraph : public DsPlatform {
  protected:
    // Each test gets a new graph and a new sink holding one reference, which TearDown releases
    // after resetting the graph. Tests that loop over cases call TearDown and then SetUp to get
    // all of this again for each case; the fixture's own TearDown ends the last case.
    void SetUp() override {
        DsPlatform::SetUp();
        graph_.builder = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
        graph_.control = Query<IMediaControl>(graph_.builder, IID_IMediaControl);
        sink_ = new TestSink;
    }
    void TearDown() override {
        graph_.Reset();
        sink_->Release();
        DsPlatform::TearDown();
    }
    // A camera with `caps`, its filter and the sink in the graph, capture pin connected to the sink.
    HRESULT Build(sim::CameraConfig config, std::shared_ptr<sim::Camera>* camera = nullptr) {
        // The 500 µs interval overrides the caller's value, in this copy only, so samples arrive
        // quickly. The filter and capture pin stay held until ReleaseFilter, and ConnectDirect's
        // result is returned.
        config.frame_interval = std::chrono::microseconds(500);
        auto cam = sim::AddCamera(config);
        if (camera) *camera = cam;
        filter_ = BindFilter();
        EXPECT_EQ(graph_.builder->AddFilter(filter_, L"Camera"), S_OK);
        EXPECT_EQ(graph_.builder->AddFilter(sink_, L"Sink"), S_OK);
        capture_ = PinAt(filter_, 0);
        return graph_.builder->ConnectDirect(capture_, sink_->pin(), nullptr);
    }
    void ReleaseFilter() {
        SafeRelease(capture_);
        SafeRelease(filter_);
    }

    Graph graph_;
    TestSink* sink_ = nullptr;
    IBaseFilter* filter_ = nullptr;
    IPin* capture_ = nullptr;
};

// One layout: the subtype the camera streams, its size, the byte length of each sample, the
// converter's fourcc for decoding it, and whether rows run bottom-up.
struct LayoutCase {
    const char* name;
    GUID subtype;
    LONG width, height;
    LONG expected_length;  // 0: compressed
    const char* fourcc;    // the converter's name of the layout
    bool bottom_up;
};

// The colour at (x, y) of a sample decoded by the converter, as R, G, B.
sim::Rgb Decoded(const std::vector<BYTE>& data, const LayoutCase& c, int x, int y) {
    // Decodes the whole frame with libyuv; a negative source height makes it read rows bottom-up.
    // libyuv's ARGB stores bytes in B, G, R, A order, hence p[2], p[1], p[0].
    std::vector<uint8_t> argb(static_cast<std::size_t>(c.width) * c.height * 4);
    uint32_t fourcc = MakeFourCC(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]);
    int result = libyuv::ConvertToARGB(data.data(), data.size(), argb.data(), c.width * 4, 0, 0, c.width,
                                       c.bottom_up ? -c.height : c.height, c.width, c.height,
                                       libyuv::kRotate0, fourcc);
    EXPECT_EQ(result, 0);
    const uint8_t* p = &argb[(static_cast<std::size_t>(y) * c.width + x) * 4];
    return {p[2], p[1], p[0]};
}

// Build sets 500 µs, then Update stretches the interval to an hour of platform time.
TEST_F(DsGraph, CameraPacesItsFramesInPlatformTime) {
    std::shared_ptr<sim::Camera> camera;
    ASSERT_EQ(Build(sim::CameraConfig{}, &camera), S_OK);
    camera->Update([](sim::CameraConfig& c) { c.frame_interval = std::chrono::hours(1); });
    // An hour between frames is 3.6 ms of real time at this scale.
    ScopedTimeScale fast(1e-6);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(graph_.control->Run(), S_OK);
    // Four samples span at least three intervals between them, so at least three hours of platform
    // time must have passed.
    ASSERT_TRUE(camera->WaitForSamples(4, std::chrono::seconds(60)));
    EXPECT_GE(Clock::now() - start, std::chrono::hours(3));  // three whole intervals at least
    ASSERT_EQ(graph_.control->Stop(), S_OK);
    ReleaseFilter();
}

TEST_F(DsGraph, RunningGraphDeliversSamplesInTheConnectedFormat) {
    // 64 × 48 is 3072 pixels: 2 bytes each for the packed 4:2:2 layouts and RGB565 (6144), 1.5 for
    // the 4:2:0 ones (4608), 3 for RGB24 (9216) and 4 for RGB32 (12288). MJPG varies in length and
    // is checked by its first bytes.
    const LayoutCase cases[] = {
        {"YUY2", MEDIASUBTYPE_YUY2, 64, 48, 64 * 48 * 2, "YUY2", false},
        {"UYVY", MEDIASUBTYPE_UYVY, 64, 48, 64 * 48 * 2, "UYVY", false},
        {"HDYC", MEDIASUBTYPE_HDYC, 64, 48, 64 * 48 * 2, "UYVY", false},
        {"I420", MEDIASUBTYPE_I420, 64, 48, 64 * 48 * 3 / 2, "I420", false},
        {"IYUV", MEDIASUBTYPE_IYUV, 64, 48, 64 * 48 * 3 / 2, "I420", false},
        {"YV12", MEDIASUBTYPE_YV12, 64, 48, 64 * 48 * 3 / 2, "YV12", false},
        {"NV12", MEDIASUBTYPE_NV12, 64, 48, 64 * 48 * 3 / 2, "NV12", false},
        {"RGB24 bottom-up", MEDIASUBTYPE_RGB24, 64, 48, 64 * 48 * 3, "24BG", true},
        {"RGB565 bottom-up", MEDIASUBTYPE_RGB565, 64, 48, 64 * 48 * 2, "RGBP", true},
        {"RGB32 bottom-up", MEDIASUBTYPE_RGB32, 64, 48, 64 * 48 * 4, "ARGB", true},
        {"MJPG", MEDIASUBTYPE_MJPG, 64, 48, 0, "MJPG", false},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sim::CameraConfig config;
        // The first capability is a 32x16 YUY2, so a connection that used the first entry would
        // show up in the subtype check.
        config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16), sim::Cap(c.subtype, c.width, c.height)};
        // The camera takes the type the sink prefers.
        sink_->Offer(c.subtype, c.width, c.height);
        sink_->keep_data = true;
        std::shared_ptr<sim::Camera> camera;
        ASSERT_EQ(Build(config, &camera), S_OK);
        // The sink is told of its allocator once for the one connection.
        EXPECT_EQ(sink_->allocator_notifications.load(), 1);
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(capture_->ConnectionMediaType(&mt), S_OK);
        EXPECT_EQ(mt.subtype, c.subtype);
        FreeMediaTypeContents(&mt);
        ASSERT_EQ(graph_.control->Run(), S_OK);
        ASSERT_TRUE(sink_->WaitForSamples(3));
        EXPECT_TRUE(camera->streaming());
        ASSERT_EQ(graph_.control->Stop(), S_OK);
        EXPECT_FALSE(camera->streaming());
        for (const auto& s : sink_->Samples()) {
            EXPECT_EQ(s.subtype, c.subtype);
            if (c.expected_length) {
                EXPECT_EQ(s.length, c.expected_length);
            } else {
                ASSERT_GE(s.head.size(), 2u);
                EXPECT_EQ(s.head[0], 0xFF);  // a JPEG starts with SOI
                EXPECT_EQ(s.head[1], 0xD8);
            }
        }
        // Decoded by the converter, the first sample shows the pattern's bars where they belong.
        auto first = sink_->Samples()[0];
        // Sample points 8 pixels apart across the 64-pixel width, on rows 1 and 46, one near each
        // edge of the 48 rows; each channel may be off by 12.
        for (int x : {4, 12, 20, 28, 36, 44, 52, 60}) {
            for (int y : {1, 46}) {
                sim::Rgb want = sim::PatternColor(x, y, 0, c.width);
                sim::Rgb got = Decoded(first.data, c, x, y);
                if (c.subtype == MEDIASUBTYPE_MJPG) {
                    // A JPEG holds full-range samples, which the converter reads as studio range.
                    auto expand = [](int v) {
                        // Worked: 235 becomes (235 − 16) × 255 / 219 = 255, 16 becomes 0, and 128
                        // becomes 28560 / 219 = 130.
                        return static_cast<uint8_t>(std::clamp((v - 16) * 255 / 219, 0, 255));
                    };
                    want = {expand(want.r), expand(want.g), expand(want.b)};
                }
                EXPECT_NEAR(got.r, want.r, 12) << "x " << x << " y " << y;
                EXPECT_NEAR(got.g, want.g, 12) << "x " << x << " y " << y;
                EXPECT_NEAR(got.b, want.b, 12) << "x " << x << " y " << y;
            }
        }
        ReleaseFilter();
    }
}

// The sink holds each sample 15 ms inside Receive, so a sample may be in Receive when Stop is
// called. After Stop returns none is, and over the next 30 ms no further sample reaches the sink
// or leaves the camera.
TEST_F(DsGraph, StopReturnsOnlyAfterTheLastSampleHasLeftTheSink) {
    sink_->hold = std::chrono::milliseconds(15);
    std::shared_ptr<sim::Camera> camera;
    ASSERT_EQ(Build(WithCaps({sim::Cap(MEDIASUBTYPE_YUY2, 16, 8)}), &camera), S_OK);
    ASSERT_EQ(graph_.control->Run(), S_OK);
    OAFilterState state = 0;
    graph_.control->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    ASSERT_TRUE(sink_->WaitForSamples(2));
    ASSERT_EQ(graph_.control->Stop(), S_OK);
    EXPECT_FALSE(sink_->in_receive.load());
    std::size_t after_stop = sink_->Samples().size();
    long delivered = camera->samples_delivered();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sink_->Samples().size(), after_stop);
    EXPECT_EQ(camera->samples_delivered(), delivered);
    graph_.control->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
    ReleaseFilter();
}

// Build already connected the pins, so a second connection is refused, and a paused graph refuses
// Disconnect. ConnectDirect takes the output pin first, and reversed it gives
// VFW_E_INVALID_DIRECTION. Removing the sink disconnects both ends and leaves one filter in the
// graph.
TEST_F(DsGraph, PinsConnectOnlyWhenStoppedAndRemovalDisconnects) {
    ASSERT_EQ(Build(WithCaps({sim::Cap(MEDIASUBTYPE_YUY2, 16, 8)})), S_OK);
    EXPECT_EQ(graph_.builder->ConnectDirect(capture_, sink_->pin(), nullptr), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(graph_.control->Pause(), S_OK);
    EXPECT_EQ(graph_.builder->Disconnect(capture_), VFW_E_NOT_STOPPED);
    ASSERT_EQ(graph_.control->Stop(), S_OK);
    EXPECT_EQ(graph_.builder->ConnectDirect(sink_->pin(), capture_, nullptr), VFW_E_INVALID_DIRECTION);
    EXPECT_EQ(GraphFilterCount(graph_.builder), 2);
    ASSERT_EQ(graph_.builder->RemoveFilter(sink_), S_OK);
    IPin* peer = nullptr;
    EXPECT_EQ(capture_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(sink_->pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(GraphFilterCount(graph_.builder), 1);
    // The graph's event sink records what filters notify.
    IMediaEventSink* events = Query<IMediaEventSink>(graph_.builder, IID_IMediaEventSink);
    ASSERT_NE(events, nullptr);
    events->Notify(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
    events->Release();
    auto recorded = RecordedGraphEvents(graph_.builder);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].code, EC_ERRORABORT);
    EXPECT_EQ(recorded[0].param1, VFW_E_TYPE_NOT_ACCEPTED);
    ReleaseFilter();
}

// The graph is assembled by hand rather than with Build, so SetFormat can run before the
// connection is made.
TEST_F(DsGraph, SetFormatDecidesTheConnectionAndMidStreamSwitchMarksTheSample) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16), sim::Cap(MEDIASUBTYPE_I420, 16, 8)};
    config.switch_after_samples = 2;
    config.switch_to = sim::Cap(MEDIASUBTYPE_I420, 16, 8);
    config.frame_interval = std::chrono::microseconds(500);
    auto camera = sim::AddCamera(config);
    filter_ = BindFilter();
    graph_.builder->AddFilter(filter_, L"Camera");
    graph_.builder->AddFilter(sink_, L"Sink");
    capture_ = PinAt(filter_, 0);
    IAMStreamConfig* streams = Query<IAMStreamConfig>(capture_, IID_IAMStreamConfig);
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS scc{};
    ASSERT_EQ(streams->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&scc)), S_OK);
    // 400000 × 100 ns is 40 ms, or 25 frames per second; the camera records one format set
    // carrying this frame time.
    reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = 400000;
    ASSERT_EQ(streams->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    sink_->Offer(MEDIASUBTYPE_I420, 16, 8);  // the set format wins over the sink's preference
    ASSERT_EQ(graph_.builder->ConnectDirect(capture_, sink_->pin(), nullptr), S_OK);
    ASSERT_EQ(camera->set_formats().size(), 1u);
    EXPECT_EQ(camera->set_formats()[0].frame_time, 400000);

    ASSERT_EQ(graph_.control->Run(), S_OK);
    ASSERT_TRUE(sink_->WaitForSamples(4));
    graph_.control->Stop();
    auto samples = sink_->Samples();
    // Two YUY2 samples of 32 × 16 × 2 = 1024 bytes come first. Sample 2 carries the switch mark
    // and 16 × 8 × 3 / 2 = 192 bytes of I420, and sample 3, in the same type, is not marked again.
    EXPECT_EQ(samples[0].subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(samples[1].length, 32 * 16 * 2);
    EXPECT_TRUE(samples[2].type_changed);
    EXPECT_EQ(samples[2].subtype, MEDIASUBTYPE_I420);
    EXPECT_EQ(samples[2].length, 16 * 8 * 3 / 2);
    EXPECT_FALSE(samples[3].type_changed);
    streams->Release();
    ReleaseFilter();
}

// The sink accepts only YUY2. When the camera asks first, the refusal keeps YUY2 and 1024-byte
// samples. Sent unasked, the switch happens anyway: sample 1, the first after one sample, carries
// the mark, and 192-byte samples follow.
TEST_F(DsGraph, MidStreamSwitchWaitsForTheDownstreamPinsConsent) {
    struct Case {
        const char* name;
        bool unasked;
        bool changes;
    };
    const Case cases[] = {{"asked and refused", false, false}, {"sent unasked", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sim::CameraConfig config;
        config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16)};
        config.switch_after_samples = 1;
        config.switch_to = sim::Cap(MEDIASUBTYPE_I420, 16, 8);
        config.switch_unasked = c.unasked;
        sink_->accepted_subtypes = {MEDIASUBTYPE_YUY2};  // QueryAccept refuses I420
        ASSERT_EQ(Build(config), S_OK);
        ASSERT_EQ(graph_.control->Run(), S_OK);
        ASSERT_TRUE(sink_->WaitForSamples(3));
        graph_.control->Stop();
        auto samples = sink_->Samples();
        EXPECT_EQ(samples[1].type_changed, c.changes);
        EXPECT_EQ(samples[2].subtype, c.changes ? MEDIASUBTYPE_I420 : MEDIASUBTYPE_YUY2);
        EXPECT_EQ(samples[2].length, c.changes ? 16 * 8 * 3 / 2 : 32 * 16 * 2);
        ReleaseFilter();
    }
}

// A DV camera's capture pin connects to the DV decoder, whose output connects to the sink. Each
// configured refusal is what the matching ConnectDirect returns, and the decoder's connection is
// only tried once the camera has connected.
TEST_F(DsGraph, RefusedConnections) {
    struct Case {
        const char* name;
        HRESULT camera_refusal;
        HRESULT decoder_refusal;
    };
    const Case cases[] = {{"camera busy", HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), S_OK},
                          {"camera refuses", VFW_E_NO_ACCEPTABLE_TYPES, S_OK},
                          {"decoder busy", S_OK, MakeHresult(0x80070004)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sim::CameraConfig config;
        config.caps = {sim::Cap(MEDIASUBTYPE_dvsd, 32, 16)};
        config.connect_result = c.camera_refusal;
        config.decoder_connect_result = c.decoder_refusal;
        config.frame_interval = std::chrono::microseconds(500);
        sim::AddCamera(config);
        filter_ = BindFilter();
        graph_.builder->AddFilter(filter_, L"Camera");
        graph_.builder->AddFilter(sink_, L"Sink");
        capture_ = PinAt(filter_, 0);
        IBaseFilter* decoder = Create<IBaseFilter>(CLSID_DVVideoCodec, IID_IBaseFilter);
        graph_.builder->AddFilter(decoder, L"VideoDecoderDV");
        IPin* dv_in = PinAt(decoder, 0);
        IPin* dv_out = PinAt(decoder, 1);
        HRESULT first = graph_.builder->ConnectDirect(capture_, dv_in, nullptr);
        EXPECT_EQ(first, c.camera_refusal);
        if (first == S_OK) {
            EXPECT_EQ(graph_.builder->ConnectDirect(dv_out, sink_->pin(), nullptr), c.decoder_refusal);
        }
        dv_in->Release();
        dv_out->Release();
        decoder->Release();
        ReleaseFilter();
    }
}

// The decoder's output cannot connect until its input is connected. After that, the sink's RGB24
// offer makes every sample 32 × 16 × 3 = 1536 bytes.
TEST_F(DsGraph, DvCameraDeliversThroughTheDecoder) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_dvsd, 32, 16)};
    config.frame_interval = std::chrono::microseconds(500);
    sim::AddCamera(config);
    filter_ = BindFilter();
    capture_ = PinAt(filter_, 0);
    IBaseFilter* decoder = Create<IBaseFilter>(CLSID_DVVideoCodec, IID_IBaseFilter);
    graph_.builder->AddFilter(filter_, L"Camera");
    graph_.builder->AddFilter(decoder, L"VideoDecoderDV");
    graph_.builder->AddFilter(sink_, L"Sink");
    IPin* dv_in = PinAt(decoder, 0);
    IPin* dv_out = PinAt(decoder, 1);
    EXPECT_EQ(graph_.builder->ConnectDirect(dv_out, sink_->pin(), nullptr), VFW_E_NOT_CONNECTED);
    ASSERT_EQ(graph_.builder->ConnectDirect(capture_, dv_in, nullptr), S_OK);
    sink_->Offer(MEDIASUBTYPE_RGB24, 32, 16);
    ASSERT_EQ(graph_.builder->ConnectDirect(dv_out, sink_->pin(), nullptr), S_OK);
    ASSERT_EQ(graph_.control->Run(), S_OK);
    ASSERT_TRUE(sink_->WaitForSamples(3));
    ASSERT_EQ(graph_.control->Stop(), S_OK);
    for (const auto& s : sink_->Samples()) {
        EXPECT_EQ(s.subtype, MEDIASUBTYPE_RGB24);
        EXPECT_EQ(s.length, 32 * 16 * 3);
    }
    dv_in->Release();
    dv_out->Release();
    decoder->Release();
    ReleaseFilter();
}

// The decoder's output takes the input's height as a magnitude: a bottom-up input is offered
// top-down, and an input height of INT_MIN, which has no 32-bit magnitude, is offered nothing.
TEST_F(DsGraph, DvDecoderOutputHeightOfEveryInputHeight) {
    struct Case {
        const char* name;
        LONG input_height;
        std::vector<LONG> offered_heights;  // one per offered layout
    };
    const LONG int_min = std::numeric_limits<LONG>::min();
    const Case cases[] = {
        {"top-down", -16, {16, 16, 16, 16}},
        {"bottom-up", 16, {16, 16, 16, 16}},
        {"INT_MIN", int_min, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sim::AddCamera(WithCaps({sim::Cap(MEDIASUBTYPE_dvsd, 32, c.input_height)}));
        filter_ = BindFilter();
        capture_ = PinAt(filter_, 0);
        IBaseFilter* decoder = Create<IBaseFilter>(CLSID_DVVideoCodec, IID_IBaseFilter);
        graph_.builder->AddFilter(filter_, L"Camera");
        graph_.builder->AddFilter(decoder, L"VideoDecoderDV");
        IPin* dv_in = PinAt(decoder, 0);
        IPin* dv_out = PinAt(decoder, 1);
        ASSERT_EQ(graph_.builder->ConnectDirect(capture_, dv_in, nullptr), S_OK);

        std::vector<LONG> offered;
        IEnumMediaTypes* types = nullptr;
        ASSERT_EQ(dv_out->EnumMediaTypes(&types), S_OK);
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG fetched = 0;
        // Stops on any result other than S_OK or on an empty fetch; each offered type is a
        // task-memory copy, freed once its height is read.
        while (types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
            offered.push_back(VideoBitmapHeader(*mt)->biHeight);
            DeleteMediaType(mt);
        }
        types->Release();
        EXPECT_EQ(offered, c.offered_heights);

        // Either orientation of the input's size is taken.
        for (LONG height : {LONG{16}, LONG{-16}}) {
            VIDEOINFOHEADER vih{};
            vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            vih.bmiHeader.biWidth = 32;
            vih.bmiHeader.biHeight = height;
            AM_MEDIA_TYPE out{};
            out.majortype = MEDIATYPE_Video;
            out.subtype = MEDIASUBTYPE_RGB24;
            out.formattype = FORMAT_VideoInfo;
            out.cbFormat = sizeof(vih);
            out.pbFormat = reinterpret_cast<BYTE*>(&vih);
            // With an INT_MIN input neither orientation is accepted; with any other input both
            // are.
            EXPECT_EQ(dv_out->QueryAccept(&out), c.input_height == int_min ? S_FALSE : S_OK) << height;
        }
        dv_in->Release();
        dv_out->Release();
        decoder->Release();
        ReleaseFilter();
    }
}

}  // namespace
