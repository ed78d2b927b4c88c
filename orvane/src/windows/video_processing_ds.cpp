/*
 * Reads and writes a capture filter's image adjustments through its IAMVideoProcAmp, finding each
 * VideoProcessingKind's property in kVideoProcAmpProperties. Init must find that interface before
 * Get or Set does anything. Both read the property's range first. Set then sends the capability
 * flags from that read along with the value, while Get reports the mode returned by the value
 * read.
 */
#include "orvane/src/windows/video_processing_ds.h"

#include <iterator>

namespace orvane {
namespace {

// Accepts only indexes into the six-entry table, 0 through 5. A negative or larger kind is turned
// away before the table is read, and gets the same answer as a missing interface.
bool KnownKind(VideoProcessingKind kind) {
    return kind >= 0 && static_cast<std::size_t>(kind) < std::size(kVideoProcAmpProperties);
}

}  // namespace

VideoProcessingDS::VideoProcessingDS(IBaseFilter* filter) : filter(filter) {}

VideoProcessingDS::~VideoProcessingDS() = default;

bool VideoProcessingDS::Init() {
    if (filter == nullptr) return false;
    return SUCCEEDED(filter->QueryInterface(IID_IAMVideoProcAmp, amp.Receive()));
}

ControlRange VideoProcessingDS::Get(VideoProcessingKind kind) {
    if (!amp || !KnownKind(kind)) return ControlRange{};
    const LONG property = kVideoProcAmpProperties[kind];
    LONG min = 0, max = 0, step = 0, default_value = 0, flags = 0;
    if (FAILED(amp->GetRange(property, &min, &max, &step, &default_value, &flags))) return ControlRange{};
    // Get's result is not looked at; the mode it reports replaces the capability flags.
    LONG value = 0;
    amp->Get(property, &value, &flags);
    return ControlRange{min, max, value, step, default_value, flags};
}

bool VideoProcessingDS::Set(VideoProcessingKind kind, int32_t value) {
    if (!amp || !KnownKind(kind)) return false;
    const LONG property = kVideoProcAmpProperties[kind];
    LONG min = 0, max = 0, step = 0, default_value = 0, caps = 0;
    if (FAILED(amp->GetRange(property, &min, &max, &step, &default_value, &caps))) return false;
    // Out of range: not sent, and the answer is still true.
    if (value < min || value > max) return true;
    return SUCCEEDED(amp->Set(property, value, caps));
}

}  // namespace orvane
