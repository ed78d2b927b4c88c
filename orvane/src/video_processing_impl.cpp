/*
 * Routes each named image adjustment to the generic Set or Get with its VideoProcessingKind, so a
 * device layer implements only those two. The Set wrappers pass its bool through and the Get
 * wrappers its ControlRange unchanged.
 */
#include "orvane/src/video_processing_impl.h"

namespace orvane {

VideoProcessingImpl::~VideoProcessingImpl() = default;

bool VideoProcessingImpl::SetBrightness(int32_t value) { return Set(kBrightness, value); }
bool VideoProcessingImpl::SetContrast(int32_t value) { return Set(kContrast, value); }
bool VideoProcessingImpl::SetSaturation(int32_t value) { return Set(kSaturation, value); }
bool VideoProcessingImpl::SetSharpness(int32_t value) { return Set(kSharpness, value); }
bool VideoProcessingImpl::SetHue(int32_t value) { return Set(kHue, value); }
// Powerline frequency takes the same path as the picture adjustments, as kind 5.
bool VideoProcessingImpl::SetPowerlineFrequency(int32_t value) { return Set(kPowerlineFrequency, value); }
ControlRange VideoProcessingImpl::GetBrightness() { return Get(kBrightness); }
ControlRange VideoProcessingImpl::GetContrast() { return Get(kContrast); }
ControlRange VideoProcessingImpl::GetSaturation() { return Get(kSaturation); }
ControlRange VideoProcessingImpl::GetSharpness() { return Get(kSharpness); }
ControlRange VideoProcessingImpl::GetHue() { return Get(kHue); }
ControlRange VideoProcessingImpl::GetPowerlineFrequency() { return Get(kPowerlineFrequency); }

}  // namespace orvane
