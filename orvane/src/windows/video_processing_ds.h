// Image adjustments over a capture filter's IAMVideoProcAmp.
#pragma once

#include <cstdint>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/video_processing_impl.h"
#include "orvane/src/windows/com_ptr.h"

namespace orvane {

// IAMVideoProcAmp property of each VideoProcessingKind, by kind.
inline constexpr LONG kVideoProcAmpProperties[] = {
    VideoProcAmp_Brightness,                     // kBrightness
    VideoProcAmp_Contrast,                       // kContrast
    VideoProcAmp_Saturation,                     // kSaturation
    VideoProcAmp_Sharpness,                      // kSharpness
    VideoProcAmp_Hue,                            // kHue
    KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY  // kPowerlineFrequency
};

class VideoProcessingDS : public VideoProcessingImpl {
  public:
    // The filter is neither owned nor referenced: the capture object holds it.
    explicit VideoProcessingDS(IBaseFilter* filter);
    ~VideoProcessingDS() override;
    VideoProcessingDS(const VideoProcessingDS&) = delete;
    VideoProcessingDS& operator=(const VideoProcessingDS&) = delete;

    // False when the filter has no video proc amp.
    bool Init();

    // False when the range cannot be read or the device refuses; a value outside the range
    // answers true and is not sent.
    bool Set(VideoProcessingKind kind, int32_t value) override;
    // flags: the property's current mode. All zero when the range cannot be read.
    ControlRange Get(VideoProcessingKind kind) override;

  private:
    IBaseFilter* filter;
    ComPtr<IAMVideoProcAmp> amp;
};

}  // namespace orvane
