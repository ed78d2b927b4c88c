// The sink filter on its own: its COM faces, state table, media-type offer, connections and
// the way samples reach the capture object.
#include "orvane/src/windows/sink_filter_ds.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "orvane/log.h"
#include "orvane/platform/dshow/filter_graph.h"
#include "orvane/src/windows/ds_utils.h"
#include "orvane/tests/log_collector.h"
#include "orvane/tests/sink_test_support.h"

namespace orvane {
namespace {

using namespace orvane::test;
using testing_support::ClearLog;
using testing_support::CollectedLog;
using testing_support::CollectLog;

// {88CDBBDC-A73B-4AFA-ACBF-15D5E2CE12C3}, written out from the published class id.
constexpr GUID kExpectedClassId = {
    0x88CDBBDC, 0xA73B, 0x4AFA, {0xAC, 0xBF, 0x15, 0xD5, 0xE2, 0xCE, 0x12, 0xC3}};

class SinkFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // CoInitializeEx answers S_OK on the first call and S_FALSE when this thread already has
        // the same apartment, and both are non-negative, so either passes; TearDown's
        // CoUninitialize balances each success.
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        ClearLog();
        // Log records from the filter go to the collector, so a test can assert on exactly what
        // was logged; ClearLog first leaves none from an earlier test.
        SetOrvaneLogCallback(CollectLog);
        capture_ = std::make_unique<RecordingCapture>();
        // Each fixture builds a fresh filter around the recording capture object; the filter holds
        // only the raw pointer from capture_.get(), so the capture object must outlive it.
        filter_ = new (std::nothrow) ComObject<SinkFilter>(capture_.get());
        // The fixture's own reference, given back in TearDown, where the Release is expected to
        // reach zero.
        filter_->AddRef();
        // Every test drives the filter through its single input pin and that pin's IMemInputPin
        // face, so SetUp stops here if either is missing.
        pin_ = InputPinOf(filter_);
        ASSERT_NE(pin_, nullptr);
        mem_ = QueryAs<IMemInputPin>(pin_, IID_IMemInputPin);
        ASSERT_NE(mem_, nullptr);
    }
    void TearDown() override {
        // Both pin faces are released before the filter's last Release, so that Release can be
        // expected to answer zero.
        SafeRelease(mem_);
        SafeRelease(pin_);
        if (filter_) {
            EXPECT_EQ(filter_->Release(), 0u);
        }
        filter_ = nullptr;
        // The capture object goes only after the filter that points at it has been destroyed.
        capture_.reset();
        // The allocator outlives the filter, so a pin that still refers to it never sees it freed
        // underneath.
        SafeRelease(allocator_);
        // The log callback is unhooked before COM shuts down, and fixtures rebuilt inside a loop
        // start again with no callback.
        SetOrvaneLogCallback(nullptr);
        CoUninitialize();
    }

    // A committed memory allocator with `count` buffers of `size` bytes.
    IMemAllocator* Allocator(LONG count = 4, LONG size = 1 << 16) {
        // The allocator is created once per fixture and kept, so `count` and `size` count only on
        // the first call; later calls return the same committed allocator.
        if (allocator_ == nullptr) {
            EXPECT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IMemAllocator, reinterpret_cast<void**>(&allocator_)),
                      S_OK);
            // In order: four buffers by default, 64 KiB each, alignment 1 and no prefix. A 64 KiB
            // buffer holds any sample these tests write, the largest being 256 bytes.
            ALLOCATOR_PROPERTIES want{count, size, 1, 0}, actual{};
            EXPECT_EQ(allocator_->SetProperties(&want, &actual), S_OK);
            // An allocator hands out buffers only while committed; the state and disconnect tests
            // check that the pin decommits this one and then commit it again.
            EXPECT_EQ(allocator_->Commit(), S_OK);
        }
        return allocator_;
    }
    // A sample of the allocator holding `length` bytes of `value`, optionally carrying a new type.
    IMediaSample* Sample(LONG length, const AM_MEDIA_TYPE* new_type = nullptr, BYTE value = 0x80) {
        IMediaSample* sample = nullptr;
        // AM_GBF_NOWAIT makes GetBuffer fail at once instead of waiting when the allocator is
        // decommitted or has no free buffer, so a test cannot hang here.
        EXPECT_EQ(Allocator()->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
        if (sample == nullptr) return nullptr;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        // The whole written length is filled with one byte value, which later shows up as the luma
        // of the frame the sample becomes.
        std::memset(data, value, static_cast<std::size_t>(length));
        sample->SetActualDataLength(length);
        // A type attached to a sample tells the pin that the format changes from this sample on;
        // SetMediaType takes a non-const pointer, hence the const_cast.
        if (new_type) sample->SetMediaType(const_cast<AM_MEDIA_TYPE*>(new_type));
        return sample;
    }
    HRESULT ReceiveOne(LONG length, const AM_MEDIA_TYPE* new_type = nullptr) {
        IMediaSample* sample = Sample(length, new_type);
        HRESULT hr = mem_->Receive(sample);
        // The sample is handed back to its allocator's pool once its last reference is dropped.
        sample->Release();
        return hr;
    }

    std::unique_ptr<RecordingCapture> capture_;
    SinkFilter* filter_ = nullptr;
    IPin* pin_ = nullptr;
    IMemInputPin* mem_ = nullptr;
    IMemAllocator* allocator_ = nullptr;
};

// ---- COM faces and references -------------------------------------------------------------

TEST_F(SinkFilterTest, ReferenceCountsAnswerOneUntilTheLastRelease) {
    // A baseline count of task-memory blocks; the filter and its pin live in task memory, so the
    // count must come back to this after the last Release.
    const long blocks = platform::OutstandingTaskMemBlocks();
    auto* filter = new (std::nothrow) ComObject<SinkFilter>(capture_.get());
    // The filter answers 1 from every AddRef, and from every Release that does not free it, so
    // these values do not show how many references are held; only the final zero does.
    EXPECT_EQ(filter->AddRef(), 1u);
    EXPECT_EQ(filter->AddRef(), 1u);
    EXPECT_EQ(filter->AddRef(), 1u);
    EXPECT_EQ(filter->Release(), 1u);
    EXPECT_EQ(filter->Release(), 1u);

    // The pin's two faces count on one object that its filter keeps alive.
    IPin* pin = InputPinOf(filter);
    ASSERT_NE(pin, nullptr);
    IMemInputPin* mem = QueryAs<IMemInputPin>(pin, IID_IMemInputPin);
    ASSERT_NE(mem, nullptr);
    // The pin's faces follow the same rule and answer 1 even as references are added and dropped.
    EXPECT_EQ(mem->AddRef(), 1u);
    EXPECT_EQ(pin->Release(), 1u);
    EXPECT_EQ(mem->Release(), 1u);
    EXPECT_EQ(mem->Release(), 1u);  // the filter's own reference remains

    IEnumPins* pins = nullptr;
    ASSERT_EQ(filter->EnumPins(&pins), S_OK);
    // The pin enumerator has a count of its own; it answers 1 until the Release that frees it,
    // which answers zero.
    EXPECT_EQ(pins->AddRef(), 1u);
    EXPECT_EQ(pins->Release(), 1u);
    EXPECT_EQ(pins->Release(), 0u);

    // The filter's last reference takes the pin with it; the objects live in task memory.
    EXPECT_GT(platform::OutstandingTaskMemBlocks(), blocks);
    // The filter's last reference frees both the filter and its pin, taking the block count back
    // to the baseline.
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);
}

TEST_F(SinkFilterTest, TheLastReleaseDropsTheConnectionAndTheEventSink) {
    ScriptedPin upstream;
    // A connection makes the pin hold one reference on the upstream pin, and the filter's
    // destruction must give it back.
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    EXPECT_EQ(upstream.refs.load(), 1);
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    // Joined directly, as the graph itself would: the filter keeps only the event sink.
    ASSERT_EQ(filter_->JoinFilterGraph(graph, L"SinkFilter"), S_OK);
    SafeRelease(mem_);
    SafeRelease(pin_);
    // The fixture's reference is the last one, so this Release destroys the filter, and TearDown
    // must not release it again, hence the null.
    EXPECT_EQ(filter_->Release(), 0u);
    filter_ = nullptr;
    EXPECT_EQ(upstream.refs.load(), 0);
    // Zero here shows that destroying the filter also gave back the reference it held through the
    // event sink taken at JoinFilterGraph.
    EXPECT_EQ(graph->Release(), 0u);  // nothing of the filter holds the graph any more
}

TEST_F(SinkFilterTest, QueryInterfaceOfEachObject) {
    struct Case {
        const char* name;
        IUnknown* object;
        GUID iid;
        // A non-null expectation is the exact pointer QueryInterface must return, which pins down
        // the object identity of each face.
        void* expected;  // null: E_NOINTERFACE
    };
    IEnumPins* pins = nullptr;
    ASSERT_EQ(filter_->EnumPins(&pins), S_OK);
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
    IBaseFilter* base = filter_;
    const Case cases[] = {
        {"filter IUnknown", base, IID_IUnknown, base},
        {"filter IPersist", base, IID_IPersist, base},
        {"filter IBaseFilter", base, IID_IBaseFilter, base},
        {"filter IMediaFilter", base, IID_IMediaFilter, nullptr},
        {"filter IPin", base, IID_IPin, nullptr},
        {"pin IUnknown", pin_, IID_IUnknown, mem_},
        {"pin IMemInputPin", pin_, IID_IMemInputPin, mem_},
        {"pin IPin", mem_, IID_IPin, pin_},
        {"pin IBaseFilter", pin_, IID_IBaseFilter, nullptr},
        {"pin IEnumMediaTypes", mem_, IID_IEnumMediaTypes, nullptr},
        {"pins IUnknown", pins, IID_IUnknown, pins},
        {"pins IEnumPins", pins, IID_IEnumPins, pins},
        {"pins IEnumMediaTypes", pins, IID_IEnumMediaTypes, nullptr},
        {"types IUnknown", types, IID_IUnknown, types},
        {"types IEnumMediaTypes", types, IID_IEnumMediaTypes, types},
        {"types IEnumPins", types, IID_IEnumPins, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null stale value makes sure a refusal also writes null into the out pointer and
        // does not leave it as it was.
        void* out = reinterpret_cast<void*>(0x1);  // stale: must be overwritten either way
        HRESULT hr = c.object->QueryInterface(c.iid, &out);
        EXPECT_EQ(out, c.expected);
        if (c.expected) {
            EXPECT_EQ(hr, S_OK);
            // Each successful QueryInterface added a reference that is given back right away, so
            // the counts the fixture relies on stay balanced.
            static_cast<IUnknown*>(c.object)->Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE);
        }
    }
    // Both enumerators must be freed by their last Release; no other reference to them stays
    // behind.
    EXPECT_EQ(pins->Release(), 0u);
    EXPECT_EQ(types->Release(), 0u);
}

TEST_F(SinkFilterTest, FixedAnswersOfTheFilterAndThePin) {
    CLSID clsid{};
    EXPECT_EQ(filter_->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, kExpectedClassId));
    // Preset to a non-null value so that each refusal must write null; the empty id is refused as
    // well, though QueryId below hands out the empty string as the pin's id.
    IPin* found = reinterpret_cast<IPin*>(0x1);
    for (const wchar_t* id : {L"", L"In", L"Input", L"0"}) {
        EXPECT_EQ(filter_->FindPin(id, &found), VFW_E_NOT_FOUND);
        EXPECT_EQ(found, nullptr);
    }
    // A null clock is accepted, yet the filter reports no clock back: GetSyncSource is not
    // implemented.
    EXPECT_EQ(filter_->SetSyncSource(nullptr), S_OK);
    IReferenceClock* clock = nullptr;
    EXPECT_EQ(filter_->GetSyncSource(&clock), E_NOTIMPL);
    LPWSTR vendor = nullptr;
    EXPECT_EQ(filter_->QueryVendorInfo(&vendor), E_NOTIMPL);

    const long blocks = platform::OutstandingTaskMemBlocks();
    LPWSTR id = nullptr;
    ASSERT_EQ(pin_->QueryId(&id), S_OK);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, L"");
    // QueryId allocates the returned string in task memory, one block, and the caller owns it and
    // must free it with CoTaskMemFree.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks + 1);  // task memory for the caller
    CoTaskMemFree(id);

    PIN_DIRECTION direction = PINDIR_OUTPUT;
    EXPECT_EQ(pin_->QueryDirection(&direction), S_OK);
    EXPECT_EQ(direction, PINDIR_INPUT);
    PIN_INFO info{};
    // A non-empty preset, so the empty name must actually be written by QueryPinInfo.
    info.achName[0] = L'x';
    ASSERT_EQ(pin_->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(filter_));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    EXPECT_STREQ(info.achName, L"");
    // The returned filter pointer carries a reference of its own; the fixture's reference remains,
    // so this Release answers 1.
    EXPECT_EQ(info.pFilter->Release(), 1u);  // QueryPinInfo gave a reference of its own

    EXPECT_EQ(pin_->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(pin_->EndOfStream(), S_OK);
    EXPECT_EQ(pin_->NewSegment(0, 100, 1.0), S_OK);
    // S_FALSE tells upstream filters that Receive never blocks, so they may call it from their
    // streaming thread without a worker.
    EXPECT_EQ(mem_->ReceiveCanBlock(), S_FALSE);
    ALLOCATOR_PROPERTIES props{};
    EXPECT_EQ(mem_->GetAllocatorRequirements(&props), E_NOTIMPL);
}

TEST_F(SinkFilterTest, JoinFilterGraphKeepsNameGraphAndEventSink) {
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    // Two hundred characters, longer than FILTER_INFO's name field of 128 wide characters.
    const std::wstring long_name(200, L'n');
    ASSERT_EQ(filter_->JoinFilterGraph(graph, long_name.c_str()), S_OK);
    FILTER_INFO info{};
    ASSERT_EQ(filter_->QueryFilterInfo(&info), S_OK);
    // The stored name is cut to 127 characters, leaving room for the terminator in the
    // 128-character field.
    EXPECT_EQ(std::wstring(info.achName), long_name.substr(0, 127));
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph));
    // QueryFilterInfo hands the graph out with a reference that the caller has to release.
    SafeRelease(info.pGraph);  // the copy came with a reference

    // Joining again with a null name clears the stored name to empty and keeps the graph.
    ASSERT_EQ(filter_->JoinFilterGraph(graph, nullptr), S_OK);
    ASSERT_EQ(filter_->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"");
    SafeRelease(info.pGraph);

    // Leaving the graph: no graph, no name, and the event sink's reference given back.
    ASSERT_EQ(filter_->JoinFilterGraph(nullptr, nullptr), S_OK);
    ASSERT_EQ(filter_->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_STREQ(info.achName, L"");
    // After leaving, the test's Release takes the graph to zero, so nothing the filter kept from
    // the graph is still held.
    EXPECT_EQ(graph->Release(), 0u);
}

// ---- pin enumeration ----------------------------------------------------------------------

TEST_F(SinkFilterTest, PinEnumerationHandsOutTheOnePin) {
    IEnumPins* pins = nullptr;
    ASSERT_EQ(filter_->EnumPins(&pins), S_OK);
    IPin* got[2] = {nullptr, nullptr};
    // Sentinel values show whether Next really writes the fetched count.
    ULONG fetched = 7;
    EXPECT_EQ(pins->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], pin_);
    SafeRelease(got[0]);
    // With the one pin already handed out, Next answers S_FALSE, reports zero fetched and writes
    // null into the slot.
    EXPECT_EQ(pins->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(got[0], nullptr);
    // The fetched pointer may be null when one element is asked for.
    EXPECT_EQ(pins->Next(1, got, nullptr), S_FALSE);

    EXPECT_EQ(pins->Reset(), S_OK);
    // Asking for two returns the single pin with S_FALSE, since fewer were fetched than asked, and
    // writes null into the unused second slot.
    EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);  // fewer than asked for
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], pin_);
    EXPECT_EQ(got[1], nullptr);
    SafeRelease(got[0]);

    EXPECT_EQ(pins->Reset(), S_OK);
    EXPECT_EQ(pins->Next(1, got, nullptr), S_OK);
    SafeRelease(got[0]);

    // Asked for none, it writes none.
    EXPECT_EQ(pins->Reset(), S_OK);
    fetched = 7;
    EXPECT_EQ(pins->Next(0, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(got[0], nullptr);

    // The pin enumerator does not implement Skip or Clone, so callers can only walk it with Next
    // and Reset.
    EXPECT_EQ(pins->Skip(1), E_NOTIMPL);
    IEnumPins* clone = nullptr;
    EXPECT_EQ(pins->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(pins->Release(), 0u);
}

// ---- state table --------------------------------------------------------------------------

TEST_F(SinkFilterTest, StateTable) {
    enum Call { kStop, kPause, kRun };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        FILTER_STATE state;
        // Whether ReceiveOne ends in S_OK and a new frame, or in S_FALSE and none, after the
        // listed calls.
        HRESULT receive;   // what a sample gets afterwards
        // Leaving a paused or running state decommits the pin's allocator; a stop while already
        // stopped does not.
        bool decommitted;  // the allocator was decommitted on the way
    };
    const Case cases[] = {
        {"new", {}, State_Stopped, S_OK, false},
        {"pause", {kPause}, State_Paused, S_OK, false},
        {"run from stopped", {kRun}, State_Running, S_OK, false},
        {"stop while stopped does nothing", {kStop}, State_Stopped, S_OK, false},
        {"stop from paused", {kPause, kStop}, State_Stopped, S_FALSE, true},
        {"stop from running", {kRun, kStop}, State_Stopped, S_FALSE, true},
        {"pause after stop keeps refusing", {kRun, kStop, kPause}, State_Paused, S_FALSE, true},
        {"run after stop takes samples again", {kRun, kStop, kRun}, State_Running, S_OK, true},
        {"pause from running", {kRun, kPause}, State_Paused, S_OK, false},
        {"run twice", {kRun, kRun}, State_Running, S_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh filter, pin and allocator for each case; Allocator() then creates a new one,
        // since TearDown released the old.
        TearDown();
        SetUp();
        ScriptedPin upstream;
        ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
        // The pin is given the fixture's allocator so the test can watch whether state changes
        // decommit it.
        ASSERT_EQ(mem_->NotifyAllocator(Allocator(), FALSE), S_OK);
        for (Call call : c.calls) {
            HRESULT hr = call == kStop    ? filter_->Stop()
                         : call == kPause ? filter_->Pause()
                                          : filter_->Run(12345);
            EXPECT_EQ(hr, S_OK);
        }
        // Preset to a value no case expects before any call, so GetState has to write the real
        // state; 1000 is the wait in milliseconds.
        FILTER_STATE state = State_Running;
        EXPECT_EQ(filter_->GetState(1000, &state), S_OK);
        EXPECT_EQ(state, c.state);
        // A decommitted allocator hands out no buffer until committed again; it stays the pin's.
        IMediaSample* probe = nullptr;
        HRESULT got = allocator_->GetBuffer(&probe, nullptr, nullptr, AM_GBF_NOWAIT);
        EXPECT_EQ(got, c.decommitted ? VFW_E_NOT_COMMITTED : S_OK);
        SafeRelease(probe);
        IMemAllocator* held = nullptr;
        ASSERT_EQ(mem_->GetAllocator(&held), S_OK);
        EXPECT_EQ(held, allocator_);
        SafeRelease(held);
        // Committed again whatever happened, so ReceiveOne can take a buffer even after a
        // decommit.
        allocator_->Commit();
        const std::size_t before = capture_->FrameCount();
        // 16 * 8 * 2 = 256 bytes: YUY2 carries two bytes per pixel, so this is exactly one 16x8
        // frame of the connection's format.
        EXPECT_EQ(ReceiveOne(16 * 8 * 2), c.receive);
        EXPECT_EQ(capture_->FrameCount(), before + (c.receive == S_OK ? 1 : 0));
        // Stopped again for the disconnection of the teardown.
        filter_->Stop();
        EXPECT_EQ(pin_->Disconnect(), S_OK);
    }
}

// ---- offered media types ------------------------------------------------------------------

struct OfferCase {
    const char* name;
    // Width, height, frame rate and format passed to RequestCapability before the enumerator is
    // made; the expected header width and height are taken from it as well.
    CaptureCapability requested;
    bool requested_at_all;
    // The subtypes in the order the enumerator hands them out: the requested one first, then the
    // rest in the base order I420, YUY2, RGB24, UYVY, MJPG.
    std::vector<GUID> order;
    // biSizeImage per entry, which is width times height times bits per pixel over 8; for 640x480,
    // YUY2 gives 640*480*2 = 614400, I420 at 12 bits gives 460800 and RGB24 gives 921600.
    std::vector<LONG> image_sizes;
    // AvgTimePerFrame in 100 ns units, 10,000,000 divided by the frame rate and truncated: 30 fps
    // gives 333333 and 7 fps gives 1428571; 0 fps gives 0.
    REFERENCE_TIME frame_time;
    // Whether making the enumerator logs one message, which happens for no request at all and for
    // formats not in the list.
    bool logs;
};

TEST_F(SinkFilterTest, OfferedMediaTypesFollowTheRequestedFormat) {
    const GUID Y = MEDIASUBTYPE_YUY2, I = MEDIASUBTYPE_I420, R = MEDIASUBTYPE_RGB24, U = MEDIASUBTYPE_UYVY,
               M = MEDIASUBTYPE_MJPG;
    const OfferCase cases[] = {
        {"nothing requested", {}, false, {I, Y, R, U, M}, {0, 0, 0, 0, 0}, 0, true},
        {"YUY2 640x480 at 30",
         {640, 480, 30, kYUY2, false},
         true,
         {Y, I, R, U, M},
         {614400, 460800, 921600, 614400, 460800},
         333333,
         false},
        {"MJPG 1280x720 at 60",
         {1280, 720, 60, kMJPG, false},
         true,
         {M, I, Y, R, U},
         {1382400, 1382400, 1843200, 2764800, 1843200},
         166666,
         false},
        {"I420 keeps the base order",
         {320, 240, 15, kI420, false},
         true,
         {I, Y, R, U, M},
         {115200, 153600, 230400, 153600, 115200},
         666666,
         false},
        {"UYVY at 0 fps",
         {160, 120, 0, kUYVY, false},
         true,
         {U, I, Y, R, M},
         {38400, 28800, 38400, 57600, 28800},
         0,
         false},
        {"top-down RGB24 keeps its sign",
         {320, -240, 7, kRGB24, false},
         true,
         {R, I, Y, U, M},
         {-230400, -115200, -153600, -153600, -115200},
         1428571,
         false},
        {"RGB565 is not offered",
         {640, 480, 30, kRGB565, false},
         true,
         {I, Y, R, U, M},
         {460800, 614400, 921600, 614400, 460800},
         333333,
         true},
        {"IYUV is not offered",
         {640, 480, 30, kIYUV, false},
         true,
         {I, Y, R, U, M},
         {460800, 614400, 921600, 614400, 460800},
         333333,
         true},
    };
    struct Layout {
        GUID subtype;
        DWORD compression;
        WORD bits;
    };
    // Compression code and bit count expected for each subtype; MJPG is described with 12 bits,
    // which is why its image size equals I420's.
    const Layout layouts[] = {{I, Code("I420"), 12},
                              {Y, Code("YUY2"), 16},
                              {R, BI_RGB, 24},
                              {U, Code("UYVY"), 16},
                              {M, Code("MJPG"), 12}};
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.requested_at_all) filter_->RequestCapability(c.requested);
        // Cleared after RequestCapability, so only what EnumMediaTypes logs is checked.
        ClearLog();
        IEnumMediaTypes* types = nullptr;
        ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
        auto log = CollectedLog();
        if (c.logs) {
            ASSERT_EQ(log.size(), 1u);
            // The record's source file, place in that file, severity, function and message are all
            // pinned exactly, so moving or rewording that logging call in the filter breaks this
            // case.
            EXPECT_TRUE(log[0].file.ends_with("src/windows/sink_filter_ds.cpp")) << log[0].file;
            EXPECT_EQ(log[0].line, 240);
            EXPECT_EQ(log[0].severity, 2);
            EXPECT_EQ(log[0].function, "orvane::`anonymous-namespace'::MediaTypesEnum::MediaTypesEnum");
            EXPECT_EQ(log[0].message, "Unsupported video type: ");
        } else {
            EXPECT_TRUE(log.empty());
        }
        AM_MEDIA_TYPE* got[6] = {};
        ULONG fetched = 0;
        // Six asked for, five available: the enumerator answers S_FALSE, reports five and writes
        // null into the sixth slot.
        EXPECT_EQ(types->Next(6, got, &fetched), S_FALSE);
        ASSERT_EQ(fetched, 5u);
        EXPECT_EQ(got[5], nullptr);
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const AM_MEDIA_TYPE& mt = *got[i];
            EXPECT_TRUE(IsEqualGUID(mt.subtype, c.order[i]));
            EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Video));
            EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_VideoInfo));
            EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
            EXPECT_EQ(mt.bTemporalCompression, FALSE);
            EXPECT_EQ(mt.pUnk, nullptr);
            // 88 bytes is sizeof(VIDEOINFOHEADER): two 16-byte RECTs, two DWORDs, an 8-byte
            // REFERENCE_TIME and the 40-byte BITMAPINFOHEADER.
            ASSERT_EQ(mt.cbFormat, 88u);
            VIDEOINFOHEADER vih;
            // The format block is copied out before reading, so no alignment is assumed for
            // pbFormat.
            std::memcpy(&vih, mt.pbFormat, sizeof(vih));
            // The OR of all four edges is zero only when every edge is zero, i.e. both rectangles
            // are left empty.
            EXPECT_EQ(vih.rcSource.left | vih.rcSource.top | vih.rcSource.right | vih.rcSource.bottom, 0);
            EXPECT_EQ(vih.rcTarget.left | vih.rcTarget.top | vih.rcTarget.right | vih.rcTarget.bottom, 0);
            EXPECT_EQ(vih.dwBitRate, 0u);
            EXPECT_EQ(vih.AvgTimePerFrame, c.frame_time);
            EXPECT_EQ(vih.bmiHeader.biSize, 40u);
            EXPECT_EQ(vih.bmiHeader.biPlanes, 1);
            EXPECT_EQ(vih.bmiHeader.biWidth, c.requested.width);
            EXPECT_EQ(vih.bmiHeader.biHeight, c.requested.height);
            for (const Layout& l : layouts) {
                if (!IsEqualGUID(l.subtype, mt.subtype)) continue;
                EXPECT_EQ(vih.bmiHeader.biCompression, l.compression);
                EXPECT_EQ(vih.bmiHeader.biBitCount, l.bits);
            }
            EXPECT_EQ(vih.bmiHeader.biSizeImage, static_cast<DWORD>(c.image_sizes[i]));
            EXPECT_EQ(mt.lSampleSize, static_cast<ULONG>(c.image_sizes[i]));
            // Each type and its format block were allocated by the enumerator for the caller, who
            // has to free both.
            DestroyMediaType(got[i]);
        }
        EXPECT_EQ(types->Release(), 0u);
    }
}

TEST_F(SinkFilterTest, MediaTypeEnumeratorCountsAndAnswers) {
    filter_->RequestCapability({64, 48, 30, kYUY2, false});
    const long blocks = platform::OutstandingTaskMemBlocks();
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
    // The enumerator keeps the format of its creation.
    filter_->RequestCapability({8, 8, 5, kMJPG, false});

    AM_MEDIA_TYPE* got[5] = {};
    ULONG fetched = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The last of the five types comes with S_FALSE even though one was fetched, which tells
        // the caller that the list is exhausted; Connect depends on this, as
        // ConnectTriesThePeersTypesThenItsOwnInOrder shows.
        EXPECT_EQ(types->Next(1, got, &fetched), i < 4 ? S_OK : S_FALSE);
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(HeaderOf(*got[0]).biWidth, 64);
        if (i == 0) {
            EXPECT_TRUE(IsEqualGUID(got[0]->subtype, MEDIASUBTYPE_YUY2));
        }
        DestroyMediaType(got[0]);
    }
    got[0] = nullptr;
    EXPECT_EQ(types->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(got[0], nullptr);

    EXPECT_EQ(types->Reset(), S_OK);
    // After Reset, three come with S_OK and the remaining two with S_FALSE, together filling all
    // five slots.
    EXPECT_EQ(types->Next(3, got, nullptr), S_OK);
    EXPECT_EQ(types->Next(3, got + 3, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    for (AM_MEDIA_TYPE* mt : got) DestroyMediaType(mt);

    EXPECT_EQ(types->Skip(1), E_NOTIMPL);
    IEnumMediaTypes* clone = nullptr;
    EXPECT_EQ(types->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(types->Release(), 0u);
    // Every block the enumerator allocated, for itself or for the types it returned, is back once
    // the types are destroyed and the enumerator released.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);
}

TEST_F(SinkFilterTest, QueryAcceptTranslatesIntoAScratchFormat) {
    EXPECT_EQ(pin_->QueryAccept(Yuy2(640, 480).get()), S_OK);
    // RGB565 is refused with S_FALSE, and a null type is refused the same way rather than with
    // E_POINTER.
    EXPECT_EQ(pin_->QueryAccept(Rgb565(640, 480).get()), S_FALSE);
    EXPECT_EQ(pin_->QueryAccept(nullptr), S_FALSE);
    // Asking changes nothing of the connection's format.
    ScriptedPin upstream;
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    // I420 32x32 is accepted, yet the sample below still comes out at the connection's 16x8:
    // QueryAccept only translates into a scratch format.
    EXPECT_EQ(pin_->QueryAccept(I420(32, 32).get()), S_OK);
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_OK);
    auto frames = capture_->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width(), 16);
    EXPECT_EQ(frames[0].height(), 8);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

// ---- connections from upstream ------------------------------------------------------------

TEST_F(SinkFilterTest, ReceiveConnectionAcceptsTranslatableTypesOnly) {
    struct Case {
        const char* name;
        VideoType type;
        HRESULT expected;
    };
    const Case cases[] = {
        {"YUY2", Yuy2(640, 480), S_OK},
        {"I420 v2", VideoType(MEDIASUBTYPE_I420, Code("I420"), 64, 48, FORMAT_VideoInfo2), S_OK},
        {"RGB565", Rgb565(640, 480), VFW_E_TYPE_NOT_ACCEPTED},
        {"MJPG marked YUY2", VideoType(MEDIASUBTYPE_MJPG, Code("YUY2"), 640, 480), VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPin upstream;
        EXPECT_EQ(pin_->ReceiveConnection(&upstream, c.type.get()), c.expected);
        // A non-null sentinel, so a refused connection must also write null into the out pointer.
        IPin* peer = reinterpret_cast<IPin*>(0x1);
        if (c.expected == S_OK) {
            ASSERT_EQ(pin_->ConnectedTo(&peer), S_OK);
            EXPECT_EQ(peer, &upstream);
            SafeRelease(peer);
            AM_MEDIA_TYPE mt{};
            ASSERT_EQ(pin_->ConnectionMediaType(&mt), S_OK);
            EXPECT_TRUE(IsEqualGUID(mt.subtype, c.type.mt.subtype));
            ASSERT_EQ(mt.cbFormat, c.type.mt.cbFormat);
            // The pin keeps its own copy of the format block, byte-equal to the one it was given,
            // so the caller's type may be freed.
            EXPECT_NE(mt.pbFormat, c.type.mt.pbFormat);  // a copy of its own
            EXPECT_EQ(std::memcmp(mt.pbFormat, c.type.mt.pbFormat, mt.cbFormat), 0);
            ClearMediaType(&mt);
            EXPECT_EQ(pin_->Disconnect(), S_OK);
        } else {
            EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
            EXPECT_EQ(peer, nullptr);
            AM_MEDIA_TYPE mt{};
            EXPECT_EQ(pin_->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
        }
        // No reference to the upstream pin stays behind, whether the connection was refused or was
        // accepted and then disconnected.
        EXPECT_EQ(upstream.refs.load(), 0);
    }
}

TEST_F(SinkFilterTest, ConnectionErrors) {
    ScriptedPin upstream, other;
    ScriptedPin input(PINDIR_INPUT);
    // From another input pin.
    EXPECT_EQ(pin_->ReceiveConnection(&input, Yuy2(16, 8).get()), VFW_E_INVALID_DIRECTION);
    IPin* peer = nullptr;
    EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // Another sink filter's pin is an input pin too.
    SinkFilterRef second(capture_.get());
    IPin* second_pin = InputPinOf(second.filter);
    EXPECT_EQ(pin_->ReceiveConnection(second_pin, Yuy2(16, 8).get()), VFW_E_INVALID_DIRECTION);
    SafeRelease(second_pin);

    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    EXPECT_EQ(pin_->ReceiveConnection(&other, Yuy2(16, 8).get()), VFW_E_ALREADY_CONNECTED);
    // The refused second connection took no reference on the other pin.
    EXPECT_EQ(other.refs.load(), 0);
    EXPECT_EQ(pin_->Connect(&other, Yuy2(16, 8).get()), VFW_E_ALREADY_CONNECTED);

    // Disconnect while paused or running; a second one when stopped answers S_FALSE.
    ASSERT_EQ(filter_->Run(0), S_OK);
    EXPECT_EQ(pin_->Disconnect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(filter_->Pause(), S_OK);
    EXPECT_EQ(pin_->Disconnect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(filter_->Stop(), S_OK);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
    EXPECT_EQ(upstream.refs.load(), 0);
    // With no connection left, Disconnect answers S_FALSE, not an error.
    EXPECT_EQ(pin_->Disconnect(), S_FALSE);
    EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);

    // A connection arriving while running is taken: the state is not consulted.
    ASSERT_EQ(filter_->Run(0), S_OK);
    EXPECT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    filter_->Stop();
    EXPECT_EQ(pin_->Disconnect(), S_OK);

    // Null arguments are refused with E_POINTER.
    EXPECT_EQ(pin_->ReceiveConnection(nullptr, Yuy2(16, 8).get()), E_POINTER);
    EXPECT_EQ(pin_->ReceiveConnection(&upstream, nullptr), E_POINTER);
}

TEST_F(SinkFilterTest, DisconnectKeepsTheFormatAndDropsAllocatorAndPeer) {
    ScriptedPin upstream;
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    ASSERT_EQ(mem_->NotifyAllocator(Allocator(), FALSE), S_OK);
    ASSERT_EQ(pin_->Disconnect(), S_OK);
    IMediaSample* probe = nullptr;
    // Disconnect decommitted the allocator the pin had been given.
    EXPECT_EQ(allocator_->GetBuffer(&probe, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED);
    // A new allocator on the next request: the old one was let go.
    IMemAllocator* next = nullptr;
    ASSERT_EQ(mem_->GetAllocator(&next), S_OK);
    EXPECT_NE(next, allocator_);
    SafeRelease(next);
    allocator_->Commit();
    // The translated format stays: a sample still comes out at 16x8.
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_OK);
    ASSERT_EQ(capture_->FrameCount(), 1u);
    EXPECT_EQ(capture_->Frames()[0].width(), 16);
    // RequestCapability forgets it: the same sample no longer makes a frame.
    filter_->RequestCapability({16, 8, 30, kYUY2, false});
    // The sample is still taken with S_OK, but with the format forgotten the capture object gets
    // no frame.
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_OK);
    EXPECT_EQ(capture_->FrameCount(), 1u);
}

TEST_F(SinkFilterTest, AllocatorOfThePin) {
    IMemAllocator* first = nullptr;
    IMemAllocator* again = nullptr;
    // With no allocator yet, the pin makes one and keeps it, and later calls return the same
    // object with a new reference.
    ASSERT_EQ(mem_->GetAllocator(&first), S_OK);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(mem_->GetAllocator(&again), S_OK);
    EXPECT_EQ(again, first);
    SafeRelease(again);
    // Another allocator replaces it; a null one leaves the pin without.
    ASSERT_EQ(mem_->NotifyAllocator(Allocator(), TRUE), S_OK);
    ASSERT_EQ(mem_->GetAllocator(&again), S_OK);
    EXPECT_EQ(again, allocator_);
    SafeRelease(again);
    // The pin made this allocator and gave it up when NotifyAllocator replaced it; only the test's
    // reference was left, so this Release answers zero.
    EXPECT_EQ(first->Release(), 0u);  // the pin let go of the one it had made
    ASSERT_EQ(mem_->NotifyAllocator(nullptr, FALSE), S_OK);
    // Creating one may fail: the failure comes back as it came.
    platform::SetCreateInstanceFailure(CLSID_MemoryAllocator, E_ACCESSDENIED);
    // A non-null sentinel, so a failure must write null into the out pointer.
    IMemAllocator* none = reinterpret_cast<IMemAllocator*>(0x1);
    EXPECT_EQ(mem_->GetAllocator(&none), E_ACCESSDENIED);
    EXPECT_EQ(none, nullptr);
    platform::SetCreateInstanceFailure(CLSID_MemoryAllocator, S_OK);
    ASSERT_EQ(mem_->GetAllocator(&again), S_OK);
    EXPECT_NE(again, nullptr);
    SafeRelease(again);
}

// ---- the pin initiating a connection ------------------------------------------------------

TEST_F(SinkFilterTest, ConnectChecksItsArgumentsAndState) {
    ScriptedPin receiver;
    EXPECT_EQ(pin_->Connect(nullptr, Yuy2(16, 8).get()), E_POINTER);
    EXPECT_EQ(pin_->Connect(&receiver, nullptr), E_POINTER);
    filter_->Pause();
    // Connect is refused while paused; the filter has to be stopped.
    EXPECT_EQ(pin_->Connect(&receiver, Yuy2(16, 8).get()), VFW_E_NOT_STOPPED);
    filter_->Stop();
    ScriptedPin input(PINDIR_INPUT);
    // An input pin is refused before any type is offered to it and without a reference being
    // taken.
    EXPECT_EQ(pin_->Connect(&input, Yuy2(16, 8).get()), VFW_E_INVALID_DIRECTION);
    EXPECT_TRUE(input.offered.empty());
    EXPECT_EQ(receiver.refs.load(), 0);
}

TEST_F(SinkFilterTest, ConnectWithAFullySpecifiedType) {
    {
        ScriptedPin receiver;
        ASSERT_EQ(pin_->Connect(&receiver, Yuy2(32, 16).get()), S_OK);
        ASSERT_EQ(receiver.offered.size(), 1u);
        // The receiving pin sees the pin's IPin face as the connector, not the IMemInputPin face.
        EXPECT_EQ(receiver.connector_seen, pin_);  // the IPin face connects
        IPin* peer = nullptr;
        ASSERT_EQ(pin_->ConnectedTo(&peer), S_OK);
        EXPECT_EQ(peer, &receiver);
        SafeRelease(peer);
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(pin_->ConnectionMediaType(&mt), S_OK);
        EXPECT_EQ(HeaderOf(mt).biWidth, 32);
        ClearMediaType(&mt);
        EXPECT_EQ(pin_->Disconnect(), S_OK);
    }
    {
        // Refused by the peer: its answer comes back and nothing stays connected.
        ScriptedPin receiver;
        // The peer refuses every type with E_FAIL, and Connect passes that result back unchanged.
        receiver.accept = [](const AM_MEDIA_TYPE&) { return false; };
        receiver.refusal = E_FAIL;
        EXPECT_EQ(pin_->Connect(&receiver, Yuy2(32, 16).get()), E_FAIL);
        IPin* peer = nullptr;
        EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(receiver.refs.load(), 0);
    }
    {
        // A type the pin cannot translate never reaches the peer, and costs the pin its allocator.
        ScriptedPin receiver;
        // The pin holds the fixture's allocator, so the test can see it decommitted and released
        // by the refused Connect.
        ASSERT_EQ(mem_->NotifyAllocator(Allocator(), FALSE), S_OK);
        EXPECT_EQ(pin_->Connect(&receiver, Rgb565(32, 16).get()), VFW_E_TYPE_NOT_ACCEPTED);
        EXPECT_TRUE(receiver.offered.empty());
        IMediaSample* probe = nullptr;
        EXPECT_EQ(allocator_->GetBuffer(&probe, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED);
        IMemAllocator* next = nullptr;
        ASSERT_EQ(mem_->GetAllocator(&next), S_OK);
        EXPECT_NE(next, allocator_);
        SafeRelease(next);
    }
}

TEST_F(SinkFilterTest, ConnectTriesThePeersTypesThenItsOwnInOrder) {
    // The pin's own types follow this request, 64x48 YUY2, in the order YUY2, I420, RGB24, UYVY,
    // MJPG.
    filter_->RequestCapability({64, 48, 30, kYUY2, false});
    struct Case {
        const char* name;
        AM_MEDIA_TYPE partial;
        std::function<bool(const AM_MEDIA_TYPE&)> accept;
        HRESULT expected;
        // Subtypes of the types offered to the peer's ReceiveConnection, in order.
        std::vector<GUID> tried;  // what reached the peer, in order
    };
    const VideoType uyvy = VideoType(MEDIASUBTYPE_UYVY, Code("UYVY"), 320, 240);
    // All-zero fields act as wildcards, so this partial type matches every candidate.
    AM_MEDIA_TYPE any{};
    AM_MEDIA_TYPE only_i420{};
    only_i420.subtype = MEDIASUBTYPE_I420;
    AM_MEDIA_TYPE only_audio{};
    only_audio.majortype = MEDIATYPE_Audio;
    // A format type with a block: only byte-equal blocks match.
    AM_MEDIA_TYPE exact_block = uyvy.mt;
    exact_block.majortype = GUID_NULL;
    exact_block.subtype = GUID_NULL;
    const auto subtype_is = [](GUID g) {
        return [g](const AM_MEDIA_TYPE& mt) { return IsEqualGUID(mt.subtype, g); };
    };
    const auto none = [](const AM_MEDIA_TYPE&) { return false; };
    // The pin keeps the format of a connection after it ends; each new one replaces it.
    ScriptedPin earlier;
    ASSERT_EQ(pin_->ReceiveConnection(&earlier, Yuy2(8, 8).get()), S_OK);
    ASSERT_EQ(pin_->Disconnect(), S_OK);
    // Case three traced: the peer's UYVY is refused, then YUY2, I420, RGB24 and UYVY of the pin's
    // own; MJPG arrives with the enumerator's S_FALSE, and Connect stops there without offering
    // it, so the result is VFW_E_NO_ACCEPTABLE_TYPES.
    const Case cases[] = {
        {"first candidate", any, {}, S_OK, {MEDIASUBTYPE_UYVY}},
        {"own types after the peer's",
         any,
         subtype_is(MEDIASUBTYPE_I420),
         S_OK,
         {MEDIASUBTYPE_UYVY, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_I420}},
        {"the type that comes with the last answer is never tried",
         any,
         subtype_is(MEDIASUBTYPE_MJPG),
         VFW_E_NO_ACCEPTABLE_TYPES,
         {MEDIASUBTYPE_UYVY, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_I420, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_UYVY}},
        {"partial subtype", only_i420, none, VFW_E_NO_ACCEPTABLE_TYPES, {MEDIASUBTYPE_I420}},
        {"partial major type", only_audio, {}, VFW_E_NO_ACCEPTABLE_TYPES, {}},
        {"partial format block", exact_block, none, VFW_E_NO_ACCEPTABLE_TYPES, {MEDIASUBTYPE_UYVY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long blocks = platform::OutstandingTaskMemBlocks();
        ScriptedPin receiver;
        // The peer lists an untranslatable type first: tried by the pin, refused before the peer.
        receiver.types = {Rgb565(320, 240), uyvy};
        receiver.accept = c.accept;
        EXPECT_EQ(pin_->Connect(&receiver, &c.partial), c.expected);
        ASSERT_EQ(receiver.offered.size(), c.tried.size());
        for (std::size_t i = 0; i < c.tried.size(); ++i)
            EXPECT_TRUE(IsEqualGUID(receiver.offered[i], c.tried[i])) << i;
        if (c.expected == S_OK) {
            AM_MEDIA_TYPE mt{};
            ASSERT_EQ(pin_->ConnectionMediaType(&mt), S_OK);
            EXPECT_TRUE(IsEqualGUID(mt.subtype, c.tried.back()));
            ClearMediaType(&mt);
            EXPECT_EQ(pin_->Disconnect(), S_OK);
        }
        EXPECT_EQ(receiver.refs.load(), 0);
        // Every candidate type, the peer's and the pin's own, was freed whether it was offered or
        // not.
        EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);  // every candidate was freed
    }
    // A peer without an enumeration contributes nothing; the pin's own types still come.
    ScriptedPin bare;
    bare.has_enumerator = false;
    EXPECT_EQ(pin_->Connect(&bare, &any), S_OK);
    ASSERT_EQ(bare.offered.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(bare.offered[0], MEDIASUBTYPE_YUY2));
    // The first of the pin's own types is offered with the requested width of 64, and the peer
    // takes it.
    EXPECT_EQ(bare.offered_headers[0].biWidth, 64);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

// ---- samples ------------------------------------------------------------------------------

TEST_F(SinkFilterTest, SamplesBecomeFramesOfTheConnectionFormat) {
    ScriptedPin upstream;
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_OK);
    // A sample of the wrong size is dropped by the capture object, unseen by the graph.
    EXPECT_EQ(ReceiveOne(16 * 8 * 2 - 1), S_OK);
    PlainSample plain(std::vector<BYTE>(16 * 8 * 2, 0x10));
    EXPECT_EQ(mem_->Receive(&plain), S_OK);
    // The pin asks each sample once whether it carries a new type.
    EXPECT_EQ(plain.media_type_calls, 1);
    auto frames = capture_->Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const VideoFrame& f : frames) {
        EXPECT_EQ(f.width(), 16);
        EXPECT_EQ(f.height(), 8);
        EXPECT_EQ(f.ntp_time_ms(), 0);  // no capture time
    }
    // The plain sample's luma came through: YUY2 bytes of 0x10 are luma 16.
    EXPECT_EQ(frames[1].video_frame_buffer()->GetI420()->data_y()[0], 0x10);
    EXPECT_EQ(frames[0].video_frame_buffer()->GetI420()->data_y()[0], 0x80);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

TEST_F(SinkFilterTest, FlushingRefusesSamplesUntilEndFlush) {
    ScriptedPin upstream;
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    ASSERT_EQ(pin_->BeginFlush(), S_OK);
    // While flushing, Receive refuses each sample with S_FALSE and nothing reaches the capture
    // object.
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_FALSE);
    EXPECT_EQ(capture_->FrameCount(), 0u);
    ASSERT_EQ(pin_->EndFlush(), S_OK);
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_OK);
    EXPECT_EQ(capture_->FrameCount(), 1u);
    // Flushing answers before a runtime error does.
    EXPECT_EQ(ReceiveOne(16 * 8 * 2, Rgb565(16, 8).get()), VFW_E_INVALIDMEDIATYPE);
    ASSERT_EQ(pin_->BeginFlush(), S_OK);
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), S_FALSE);
    // EndFlush also clears the error left by the refused change, so the teardown starts from a
    // clean pin.
    ASSERT_EQ(pin_->EndFlush(), S_OK);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

TEST_F(SinkFilterTest, TypeChangesCarriedBySamples) {
    enum Kind { kSample2, kPlain };
    for (Kind kind : {kSample2, kPlain}) {
        // Samples from the memory allocator cover the IMediaSample2 case, and PlainSample the case
        // of a sample with IMediaSample alone.
        SCOPED_TRACE(kind == kSample2 ? "IMediaSample2" : "IMediaSample");
        TearDown();
        SetUp();
        IGraphBuilder* graph = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
        // Added to a graph this time, so the error caused by a refused change reaches the graph's
        // event sink, where it can be read back.
        ASSERT_EQ(graph->AddFilter(filter_, L"SinkFilter"), S_OK);
        ScriptedPin upstream;
        ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
        ASSERT_EQ(filter_->Run(0), S_OK);
        // From here on, every type that GetMediaType hands out has to be freed, which brings the
        // block count back to this.
        const long blocks = platform::OutstandingTaskMemBlocks();

        auto receive = [&](LONG length, const AM_MEDIA_TYPE* change) {
            if (kind == kSample2) return ReceiveOne(length, change);
            PlainSample plain(std::vector<BYTE>(static_cast<std::size_t>(length), 0x80));
            if (change) plain.ChangeType(*change);
            return mem_->Receive(&plain);
        };
        // An accepted change applies from its own sample on.
        EXPECT_EQ(receive(8 * 4 * 3 / 2, I420(8, 4).get()), S_OK);
        EXPECT_EQ(receive(8 * 4 * 3 / 2, nullptr), S_OK);
        // One that cannot be translated stops the pin and tells the graph once.
        EXPECT_EQ(receive(8 * 4 * 2, Rgb565(8, 4).get()), VFW_E_INVALIDMEDIATYPE);
        EXPECT_EQ(receive(8 * 4 * 3 / 2, nullptr), VFW_E_RUNTIME_ERROR);
        // While in the error state even a translatable change is refused with VFW_E_RUNTIME_ERROR,
        // and no frame comes out.
        EXPECT_EQ(receive(8 * 4 * 3 / 2, I420(8, 4).get()), VFW_E_RUNTIME_ERROR);
        auto events = platform::dshow::RecordedGraphEvents(graph);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, EC_ERRORABORT);
        // Only one EC_ERRORABORT reached the graph, carrying VFW_E_TYPE_NOT_ACCEPTED and 0,
        // although three samples were refused.
        EXPECT_EQ(events[0].param1, VFW_E_TYPE_NOT_ACCEPTED);
        EXPECT_EQ(events[0].param2, 0);
        auto frames = capture_->Frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].width(), 8);
        EXPECT_EQ(frames[1].height(), 4);
        // EndFlush clears the error; the refused change left the last good format in place.
        ASSERT_EQ(pin_->EndFlush(), S_OK);
        // The refused RGB565 change did not replace the format: a 48-byte sample still makes an
        // 8x4 I420 frame.
        EXPECT_EQ(receive(8 * 4 * 3 / 2, nullptr), S_OK);
        EXPECT_EQ(capture_->FrameCount(), 3u);
        // So does Run; Pause does not.
        EXPECT_EQ(receive(8 * 4 * 2, Rgb565(8, 4).get()), VFW_E_INVALIDMEDIATYPE);
        EXPECT_EQ(receive(8 * 4 * 3 / 2, nullptr), VFW_E_RUNTIME_ERROR);
        ASSERT_EQ(filter_->Pause(), S_OK);
        EXPECT_EQ(receive(8 * 4 * 3 / 2, nullptr), VFW_E_RUNTIME_ERROR);
        ASSERT_EQ(filter_->Run(0), S_OK);
        EXPECT_EQ(receive(8 * 4 * 3 / 2, nullptr), S_OK);
        EXPECT_EQ(capture_->FrameCount(), 4u);
        // The second refused change, after the error was cleared, sent a second event.
        EXPECT_EQ(platform::dshow::RecordedGraphEvents(graph).size(), 2u);
        EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);  // types from GetMediaType were freed

        // Stopped so Disconnect succeeds, and the filter is removed so the graph's Release can
        // reach zero.
        filter_->Stop();
        EXPECT_EQ(pin_->Disconnect(), S_OK);
        ASSERT_EQ(graph->RemoveFilter(filter_), S_OK);
        EXPECT_EQ(graph->Release(), 0u);
    }
}

TEST_F(SinkFilterTest, AnUntranslatableChangeOutsideAGraphStillStopsThePin) {
    ScriptedPin upstream;
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    // With no graph joined there is no event sink to tell, yet the pin still goes into the error
    // state.
    EXPECT_EQ(ReceiveOne(16 * 8 * 2, Rgb565(16, 8).get()), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(ReceiveOne(16 * 8 * 2), VFW_E_RUNTIME_ERROR);
    EXPECT_EQ(capture_->FrameCount(), 0u);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

TEST_F(SinkFilterTest, ReceiveMultipleStopsAtTheFirstSampleNotTaken) {
    ScriptedPin upstream;
    ASSERT_EQ(pin_->ReceiveConnection(&upstream, Yuy2(16, 8).get()), S_OK);
    struct Case {
        const char* name;
        // Each sample is taken from the fixture's allocator, so a case may use at most four; all
        // are released at the end of the case.
        std::vector<bool> bad_change;  // per sample: carries an untranslatable type
        LONG count;                    // how many of them are passed
        bool flushing;
        HRESULT expected;
        LONG processed;
        std::size_t frames;
    };
    const Case cases[] = {
        {"none", {false}, 0, false, S_OK, 0, 0},
        {"negative count", {false}, -1, false, S_OK, 0, 0},
        {"three", {false, false, false}, 3, false, S_OK, 3, 3},
        {"stops at a refused change", {false, true, false}, 3, false, VFW_E_INVALIDMEDIATYPE, 1, 1},
        {"flushing", {false, false}, 2, true, S_FALSE, 0, 0},
    };
    const VideoType rgb565 = Rgb565(16, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EndFlush at the start of each case clears both the flushing and the error state left by
        // the case before it.
        pin_->EndFlush();
        if (c.flushing) pin_->BeginFlush();
        const std::size_t before = capture_->FrameCount();
        std::vector<IMediaSample*> samples;
        for (bool bad : c.bad_change) samples.push_back(Sample(16 * 8 * 2, bad ? rgb565.get() : nullptr));
        // A sentinel, so ReceiveMultiple must write the processed count in every case, zero
        // included.
        LONG processed = -5;
        EXPECT_EQ(mem_->ReceiveMultiple(samples.data(), c.count, &processed), c.expected);
        EXPECT_EQ(processed, c.processed);
        EXPECT_EQ(capture_->FrameCount() - before, c.frames);
        for (IMediaSample* s : samples) s->Release();
    }
    pin_->EndFlush();
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

}  // namespace
}  // namespace orvane

// ---- a lack of memory ---------------------------------------------------------------------

namespace orvane {
namespace {

// Clears the task-memory failures whatever way the test ends.
struct TaskMemFailures {
    // Makes the allocation numbered `nth` among task-memory allocations fail, `count` of them in a
    // row; the destructor lifts the failure even when an ASSERT leaves the test early.
    TaskMemFailures(int nth, int count = 1) { platform::FailTaskMemAllocations(nth, count); }
    ~TaskMemFailures() { platform::ClearTaskMemFailures(); }
};

TEST_F(SinkFilterTest, WithoutMemoryForItsPinTheFilterHasNone) {
    const long blocks = platform::OutstandingTaskMemBlocks();
    SinkFilter* filter = nullptr;
    {
        // Failing the second allocation leaves the filter built but without the pin it would have
        // made.
        TaskMemFailures fail(2);  // the filter is the first allocation, its pin the second
        filter = new (std::nothrow) ComObject<SinkFilter>(capture_.get());
    }
    ASSERT_NE(filter, nullptr);
    filter->AddRef();
    IEnumPins* pins = reinterpret_cast<IEnumPins*>(0x1);
    // Without a pin, EnumPins answers E_OUTOFMEMORY and writes null into the out pointer.
    EXPECT_EQ(filter->EnumPins(&pins), E_OUTOFMEMORY);
    EXPECT_EQ(pins, nullptr);
    EXPECT_EQ(FindFreeInputPin(filter), nullptr);  // what the capture object looks for
    // The rest of the filter works without it.
    filter->RequestCapability({640, 480, 30, kI420, false});
    EXPECT_EQ(filter->Run(0), S_OK);
    EXPECT_EQ(filter->Stop(), S_OK);
    EXPECT_EQ(filter->Release(), 0u);
    // The pinless filter frees everything it did allocate.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);

    TaskMemFailures fail(1);
    // When the very first allocation fails, no filter object is made and the nothrow new returns
    // null.
    EXPECT_EQ(new (std::nothrow) ComObject<SinkFilter>(capture_.get()), nullptr);
}

TEST_F(SinkFilterTest, ALackOfMemoryAnswersOutOfMemoryFromTheMethodConcerned) {
    ScriptedPin upstream;
    const VideoType yuy2 = Yuy2(16, 8);
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        // Where the call writes its result, if anywhere; it is set to a non-null sentinel
        // beforehand, so a failure must write null there.
        void** out;  // what the call hands out, when it does
    };
    IEnumPins* pins = nullptr;
    IEnumMediaTypes* types = nullptr;
    LPWSTR id = nullptr;
    AM_MEDIA_TYPE copy{};
    const Case cases[] = {
        {"EnumPins", [&] { return filter_->EnumPins(&pins); }, reinterpret_cast<void**>(&pins)},
        {"EnumMediaTypes", [&] { return pin_->EnumMediaTypes(&types); }, reinterpret_cast<void**>(&types)},
        {"QueryId", [&] { return pin_->QueryId(&id); }, reinterpret_cast<void**>(&id)},
        {"ReceiveConnection", [&] { return pin_->ReceiveConnection(&upstream, yuy2.get()); }, nullptr},
        {"Connect", [&] { return pin_->Connect(&upstream, yuy2.get()); }, nullptr},
    };
    const long blocks = platform::OutstandingTaskMemBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case fails the first task-memory allocation its call makes.
        if (c.out) *c.out = reinterpret_cast<void*>(0x1);
        {
            TaskMemFailures fail(1);
            EXPECT_EQ(c.call(), E_OUTOFMEMORY);
        }
        if (c.out) {
            EXPECT_EQ(*c.out, nullptr);
        }
        // No connection was made, and nothing was handed out or kept.
        IPin* peer = nullptr;
        EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        // In these cases the upstream pin was offered nothing and kept no reference from the pin.
        EXPECT_TRUE(upstream.offered.empty());
        EXPECT_EQ(upstream.refs.load(), 0);
        // Nothing allocated before the failure stays behind.
        EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);
    }

    ASSERT_EQ(pin_->ReceiveConnection(&upstream, yuy2.get()), S_OK);
    {
        TaskMemFailures fail(1);
        // Copying the connection's type needs task memory for the format block; when that fails,
        // pbFormat is left null rather than pointing at a half-made copy.
        EXPECT_EQ(pin_->ConnectionMediaType(&copy), E_OUTOFMEMORY);
    }
    EXPECT_EQ(copy.pbFormat, nullptr);
    EXPECT_EQ(pin_->Disconnect(), S_OK);
}

TEST_F(SinkFilterTest, MediaTypeEnumeratorWithoutMemoryKeepsItsPlace) {
    filter_->RequestCapability({64, 48, 30, kYUY2, false});
    const long blocks = platform::OutstandingTaskMemBlocks();
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
    struct Case {
        const char* name;
        // For the third type the allocations are the fifth and sixth, so failing the sixth leaves
        // two types delivered.
        int nth;  // the failing allocation: two per type, the type and then its format block
        ULONG fetched;
    };
    // Failing the first type or the first block leaves nothing delivered; failing the third block
    // delivers two.
    const Case cases[] = {{"the first type", 1, 0}, {"the first block", 2, 0}, {"the third block", 6, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(types->Reset(), S_OK);
        AM_MEDIA_TYPE* got[5] = {};
        ULONG fetched = 9;
        {
            TaskMemFailures fail(c.nth);
            // A failed allocation stops Next with E_OUTOFMEMORY and the types made so far; the
            // slots from the failed one on stay null.
            EXPECT_EQ(types->Next(5, got, &fetched), E_OUTOFMEMORY);
        }
        EXPECT_EQ(fetched, c.fetched);
        for (ULONG i = c.fetched; i < 5; ++i) EXPECT_EQ(got[i], nullptr);
        // The next call goes on with the type that could not be made.
        ULONG more = 0;
        // The next Next resumes at the type it failed to make and delivers the rest, ending with
        // S_FALSE at the last type.
        EXPECT_EQ(types->Next(5 - c.fetched, got + c.fetched, &more), S_FALSE);
        EXPECT_EQ(more, 5 - c.fetched);
        // The requested YUY2 comes first and the rest follow the base order, so a resumed Next
        // leaves the order unchanged.
        const GUID order[] = {MEDIASUBTYPE_YUY2, MEDIASUBTYPE_I420, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_UYVY,
                              MEDIASUBTYPE_MJPG};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(IsEqualGUID(got[i]->subtype, order[i])) << i;
            DestroyMediaType(got[i]);
        }
    }
    EXPECT_EQ(types->Release(), 0u);
    // Half-made types whose block could not be allocated were freed too, since the block count
    // returns to the baseline.
    EXPECT_EQ(platform::OutstandingTaskMemBlocks(), blocks);
}

}  // namespace
}  // namespace orvane
