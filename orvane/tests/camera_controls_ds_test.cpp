// Camera controls and image adjustments over a simulated camera's filter, checked on what the
// camera received. The two groups differ on purpose: in the flags a getter reports, in what a
// failed range read does, and in the answer to a value outside the range.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/src/windows/camera_controller_ds.h"
#include "orvane/src/windows/com_ptr.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/src/windows/video_processing_ds.h"

namespace orvane {

// For the checks below (found by argument-dependent lookup, so in the type's namespace).
bool operator==(const ControlRange& a, const ControlRange& b) {
    // Compares all six fields, so a check can fail on the flags alone, which is where the two
    // control groups differ.
    return a.min == b.min && a.max == b.max && a.value == b.value && a.step == b.step &&
           a.default_value == b.default_value && a.flags == b.flags;
}

// Lets gtest print both ranges field by field when a check fails.
std::ostream& operator<<(std::ostream& out, const ControlRange& r) {
    return out << "{min " << r.min << ", max " << r.max << ", value " << r.value << ", step " << r.step
               << ", default " << r.default_value << ", flags " << r.flags << "}";
}

namespace {

namespace sim = platform::sim;

// The device path each test uses to look up the filter after adding a simulated camera; every
// lookup here is expected to find it.
const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

class ControlsDSTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::RemoveAllCameras(); }
    // The control objects keep the filter without holding a reference, so they go before filter_,
    // and the filter goes before the device info that produced it.
    void TearDown() override {
        video_processing_.reset();
        camera_controller_.reset();
        filter_.Reset();
        info_.reset();
        sim::RemoveAllCameras();
    }

    // Binds the camera's filter and builds both control objects over it.
    void Bind(sim::CameraConfig config) {
        // An ASSERT failing below returns from Bind only; the calling test then goes on with
        // whatever members were already set.
        camera_ = sim::AddCamera(std::move(config));
        info_ = std::make_unique<DeviceInfoDS>();
        ASSERT_EQ(info_->Init(), 0);
        filter_ = ComPtr<IBaseFilter>(info_->GetDeviceFilter(kPath));
        ASSERT_TRUE(filter_);
        camera_controller_ = std::make_unique<CameraControllerDS>(filter_.get());
        ASSERT_TRUE(camera_controller_->Init());
        video_processing_ = std::make_unique<VideoProcessingDS>(filter_.get());
        ASSERT_TRUE(video_processing_->Init());
    }

    // The device calls that reached one property, in order.
    std::vector<sim::ControlQuery::Op> QueriesOf(bool proc_amp, LONG property) const {
        // Reads only control_queries, the range and value reads; writes are logged in
        // control_calls, which the tests count separately.
        std::vector<sim::ControlQuery::Op> ops;
        for (const sim::ControlQuery& q : camera_->control_queries())
            if (q.proc_amp == proc_amp && q.property == property) ops.push_back(q.op);
        return ops;
    }

    std::shared_ptr<sim::Camera> camera_;
    std::unique_ptr<DeviceInfoDS> info_;
    ComPtr<IBaseFilter> filter_;
    std::unique_ptr<CameraControllerDS> camera_controller_;
    std::unique_ptr<VideoProcessingDS> video_processing_;
};

// A control whose every field tells its property apart from the others.
sim::Control Distinct(LONG property) {
    // Shifted by one so that property 0 still gets non-zero fields. For property 2, p is 3, giving
    // min -30, max 300, step 3, default 6, capability flags 19, value 9 and mode 35, in the order
    // the expectations below read them.
    const LONG p = property + 1;
    return sim::Control{-10 * p, 100 * p, p, 2 * p, 16 + p, 3 * p, 32 + p};
}

TEST_F(ControlsDSTest, EachOperationDrivesItsOwnProperty) {
    sim::CameraConfig config;
    // Every camera control up to 6 and every proc amp property up to 13 is filled. A kind mapped
    // to the wrong property still reads a range, but with another property's values, and the check
    // catches it.
    for (LONG p = 0; p <= 6; ++p) config.camera_controls[p] = Distinct(p);
    for (LONG p = 0; p <= 13; ++p) config.proc_amp[p] = Distinct(p);
    Bind(config);
    CameraControllerInterface* cc = camera_controller_.get();
    VideoProcessingInterface* vp = video_processing_.get();

    struct Case {
        const char* name;
        bool proc_amp;
        LONG property;
        std::function<bool(int32_t)> set;
        std::function<ControlRange()> get;
    };
    // Image adjustment properties are given here as plain numbers, apart from the kind table,
    // whose order differs: the table lists saturation third while hue has property 2. A table
    // indexed by property number would therefore fail the hue and saturation cases.
    const Case cases[] = {
        {"pan", false, CameraControl_Pan, [&](int32_t v) { return cc->SetPan(v); },
         [&] { return cc->GetPan(); }},
        {"tilt", false, CameraControl_Tilt, [&](int32_t v) { return cc->SetTilt(v); },
         [&] { return cc->GetTilt(); }},
        {"zoom", false, CameraControl_Zoom, [&](int32_t v) { return cc->SetZoom(v); },
         [&] { return cc->GetZoom(); }},
        {"brightness", true, 0, [&](int32_t v) { return vp->SetBrightness(v); },
         [&] { return vp->GetBrightness(); }},
        {"contrast", true, 1, [&](int32_t v) { return vp->SetContrast(v); },
         [&] { return vp->GetContrast(); }},
        {"hue", true, 2, [&](int32_t v) { return vp->SetHue(v); }, [&] { return vp->GetHue(); }},
        {"saturation", true, 3, [&](int32_t v) { return vp->SetSaturation(v); },
         [&] { return vp->GetSaturation(); }},
        {"sharpness", true, 4, [&](int32_t v) { return vp->SetSharpness(v); },
         [&] { return vp->GetSharpness(); }},
        {"power-line frequency", true, 13, [&](int32_t v) { return vp->SetPowerlineFrequency(v); },
         [&] { return vp->GetPowerlineFrequency(); }},
    };
    for (const Case& c : cases) {
        // Same shift as Distinct. For brightness, property 0 and p 1, the expected range is {-10,
        // 100, 3, 1, 2, 33}.
        const LONG p = c.property + 1;
        // Camera controls report the range's capability flags, image adjustments the current mode.
        const ControlRange expected{-10 * p, 100 * p, 3 * p, p, 2 * p, c.proc_amp ? 32 + p : 16 + p};
        EXPECT_EQ(c.get(), expected) << c.name;

        // Counted before the set so that only this one write is checked; earlier cases' writes
        // stay in the log.
        const std::size_t calls_before = camera_->control_calls().size();
        EXPECT_TRUE(c.set(100 * p)) << c.name;  // the maximum itself is in range
        const auto calls = camera_->control_calls();
        // Each set must reach the device exactly once; an ASSERT failure here ends the whole test,
        // not just this case.
        ASSERT_EQ(calls.size(), calls_before + 1) << c.name;
        EXPECT_EQ(calls.back().proc_amp, c.proc_amp) << c.name;
        EXPECT_EQ(calls.back().property, c.property) << c.name;
        EXPECT_EQ(calls.back().value, 100 * p) << c.name;
        EXPECT_EQ(calls.back().flags, 16 + p) << c.name;  // the capability flags go with every value
    }
}

// A value outside the range gets false from camera controls and true from image adjustments, and
// neither group sends it.
TEST_F(ControlsDSTest, SettersRefuseOrPassOverValuesOutsideTheRange) {
    enum Group { kCamera, kImage };
    struct Case {
        const char* name;
        Group group;
        std::function<void(sim::Control*)> control;  // null: the device lacks the property
        int32_t value;
        bool answer;
        bool sent;
    };
    // Gives the property only a range and manual capability flags; those capability flags are what
    // a sent call must carry.
    auto range = [](LONG min, LONG max) {
        return [=](sim::Control* c) { *c = sim::Control{min, max, 1, 0, CameraControl_Flags_Manual, 0, 0}; };
    };
    // The range is filled in yet reported as failed. The pan cases expect the filled range to be
    // used anyway, while the brightness case expects false and nothing sent.
    auto failing_range = [](sim::Control* c) {
        *c = sim::Control{-10, 10, 1, 0, 3, 0, 0};
        c->range_result = E_FAIL;  // filled in, then failed
    };
    auto refusing = [](sim::Control* c) {
        *c = sim::Control{0, 255, 1, 0, 3, 0, 0};
        c->set_result = E_FAIL;
    };
    // Without the property, the pan cases expect 0 to be sent and refused but 1 to be held back.
    // Brightness without the property is held back for any value and answers false.
    const Case cases[] = {
        {"pan 181 of -180..180", kCamera, range(-180, 180), 181, false, false},
        {"pan 180 of -180..180", kCamera, range(-180, 180), 180, true, true},
        {"pan -180 of -180..180", kCamera, range(-180, 180), -180, true, true},
        {"pan -181 of -180..180", kCamera, range(-180, 180), -181, false, false},
        {"pan 0 unsupported", kCamera, nullptr, 0, false, true},  // reaches the device, which refuses
        {"pan 1 unsupported", kCamera, nullptr, 1, false, false},
        {"pan refused by the device", kCamera, refusing, 7, false, true},
        {"pan after a failed range read", kCamera, failing_range, 5, true, true},
        {"pan 11 after a failed range read", kCamera, failing_range, 11, false, false},
        {"brightness 256 of 0..255", kImage, range(0, 255), 256, true, false},
        {"brightness -1 of 0..255", kImage, range(0, 255), -1, true, false},
        {"brightness 255 of 0..255", kImage, range(0, 255), 255, true, true},
        {"brightness 0 unsupported", kImage, nullptr, 0, false, false},
        {"brightness 5 unsupported", kImage, nullptr, 5, false, false},
        {"brightness refused by the device", kImage, refusing, 7, false, true},
        {"brightness after a failed range read", kImage, failing_range, 5, false, false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty camera list, so the call log holds only this case's set.
        sim::RemoveAllCameras();
        sim::CameraConfig config;
        const LONG property = c.group == kCamera ? CameraControl_Pan : VideoProcAmp_Brightness;
        auto& table = c.group == kCamera ? config.camera_controls : config.proc_amp;
        // A null case leaves the property out of the table, and the device answers it as
        // unsupported.
        if (c.control) c.control(&table[property]);
        Bind(config);
        const bool answer = c.group == kCamera ? camera_controller_->SetPan(c.value)
                                               : video_processing_->SetBrightness(c.value);
        EXPECT_EQ(answer, c.answer) << c.name;
        const auto calls = camera_->control_calls();
        ASSERT_EQ(calls.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            EXPECT_EQ(calls[0].property, property) << c.name;
            EXPECT_EQ(calls[0].value, c.value) << c.name;
            // Bind took its own copy of config, so table still refers to this loop's copy. The
            // count check keeps operator[] from adding an entry for an absent property, whose
            // expected flags are 0.
            EXPECT_EQ(calls[0].flags, table.count(property) ? table[property].caps_flags : 0) << c.name;
        }
    }
}

// On a failed range read, the camera getter keeps the filled-in range and still reads the value,
// while the image getter returns all zeros after the range read alone. On a failed value read, the
// camera getter reports value -1, and the image getter reports 0 with the capability flags left in
// place.
TEST_F(ControlsDSTest, GettersPresetsFlagsAndFailedReads) {
    using Op = sim::ControlQuery::Op;
    enum Group { kCamera, kImage };
    struct Case {
        const char* name;
        Group group;
        std::function<void(sim::Control*)> control;  // null: the device lacks the property
        ControlRange expected;
        std::vector<Op> queries;
    };
    // The expectations read these as min -180, max 180, step 5, default 20, capability flags 2,
    // value 10 and mode 1; pan reports flags 2 and brightness reports flags 1.
    auto plain = [](sim::Control* c) { *c = sim::Control{-180, 180, 5, 20, 2, 10, 1}; };
    auto failing_range = [](sim::Control* c) {
        *c = sim::Control{-180, 180, 5, 20, 2, 10, 1};
        c->range_result = E_FAIL;  // filled in, then failed
    };
    auto failing_get = [](sim::Control* c) {
        *c = sim::Control{-180, 180, 5, 20, 2, 10, 1};
        c->get_result = E_FAIL;  // nothing written
    };
    const Case cases[] = {
        {"pan", kCamera, plain, {-180, 180, 10, 5, 20, 2}, {Op::kGetRange, Op::kGet}},
        {"pan unsupported", kCamera, nullptr, {0, 0, -1, 0, 0, 0}, {Op::kGetRange, Op::kGet}},
        {"pan, range read failed",
         kCamera,
         failing_range,
         {-180, 180, 10, 5, 20, 2},
         {Op::kGetRange, Op::kGet}},
        {"pan, value read failed",
         kCamera,
         failing_get,
         {-180, 180, -1, 5, 20, 2},
         {Op::kGetRange, Op::kGet}},
        {"brightness", kImage, plain, {-180, 180, 10, 5, 20, 1}, {Op::kGetRange, Op::kGet}},
        {"brightness unsupported", kImage, nullptr, {0, 0, 0, 0, 0, 0}, {Op::kGetRange}},
        {"brightness, range read failed", kImage, failing_range, {0, 0, 0, 0, 0, 0}, {Op::kGetRange}},
        {"brightness, value read failed",
         kImage,
         failing_get,
         {-180, 180, 0, 5, 20, 2},
         {Op::kGetRange, Op::kGet}},
    };
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        sim::CameraConfig config;
        const bool proc_amp = c.group == kImage;
        const LONG property = proc_amp ? VideoProcAmp_Brightness : CameraControl_Pan;
        if (c.control) c.control(&(proc_amp ? config.proc_amp : config.camera_controls)[property]);
        Bind(config);
        EXPECT_EQ(proc_amp ? video_processing_->GetBrightness() : camera_controller_->GetPan(), c.expected)
            << c.name;
        EXPECT_EQ(QueriesOf(proc_amp, property), c.queries) << c.name;
        // Getters must only read: no set reaches the device in any case.
        EXPECT_TRUE(camera_->control_calls().empty()) << c.name;
    }
}

// Each control object needs only its own device interface. A missing one fails that object's Init
// alone, and a null filter fails both.
TEST_F(ControlsDSTest, InitNeedsTheDeviceInterface) {
    struct Case {
        const char* name;
        bool camera_control, proc_amp;
    };
    const Case cases[] = {
        {"both", true, true}, {"no camera control", false, true}, {"no proc amp", true, false}};
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        sim::CameraConfig config;
        config.has_camera_control = c.camera_control;
        config.has_proc_amp = c.proc_amp;
        camera_ = sim::AddCamera(config);
        DeviceInfoDS info;
        ASSERT_EQ(info.Init(), 0);
        ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>(info.GetDeviceFilter(kPath));
        ASSERT_TRUE(filter) << c.name;
        // Temporaries built and dropped within the expression; the filter they point at outlives
        // them.
        EXPECT_EQ(CameraControllerDS(filter.get()).Init(), c.camera_control) << c.name;
        EXPECT_EQ(VideoProcessingDS(filter.get()).Init(), c.proc_amp) << c.name;
    }
    EXPECT_FALSE(CameraControllerDS(nullptr).Init());
    EXPECT_FALSE(VideoProcessingDS(nullptr).Init());
}

}  // namespace
}  // namespace orvane
