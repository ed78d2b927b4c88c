// The library's comparison of capture formats: every field counts, each on its own.
#include "orvane/src/capture_capability_compare.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(CaptureCapabilityCompareTest, FormatsAreEqualOnlyWhenEveryFieldIs) {
    const CaptureCapability base{640, 480, 30, kYUY2, false};
    EXPECT_TRUE(base == (CaptureCapability{640, 480, 30, kYUY2, false}));
    EXPECT_FALSE(base != (CaptureCapability{640, 480, 30, kYUY2, false}));

    struct Case {
        const char* name;
        CaptureCapability other;
    };
    // Each case differs from base in one field only, so a failure names the single field that the
    // comparison ignored; the negative height is a different value from 480, not the same size
    // stored upside down.
    const Case cases[] = {
        {"width", {641, 480, 30, kYUY2, false}},
        {"height", {640, 481, 30, kYUY2, false}},
        {"height bottom-up", {640, -480, 30, kYUY2, false}},
        {"frame rate", {640, 480, 29, kYUY2, false}},
        {"pixel format", {640, 480, 30, kI420, false}},
        {"interlaced", {640, 480, 30, kYUY2, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(base == c.other);
        // Both operand orders are checked, so the comparison must not depend on which side holds
        // base.
        EXPECT_FALSE(c.other == base);
        EXPECT_TRUE(base != c.other);
    }
}

}  // namespace
}  // namespace orvane
