// A capture object: streams one device's video into the host's sink.
#pragma once

#include <vector>

#include "orvane/camera_control.h"
#include "orvane/capture_capability.h"
#include "orvane/export.h"
#include "orvane/video_frame.h"

namespace orvane {

// Made by Factory::CreateVideoCapture; lives until its last shared handle is dropped. Dropping
// it on a host thread stops the stream and returns once the object is gone: its sink is never
// called again.
//
// OnVideoFrame runs on the object's streaming thread. From inside it, on the same object:
// - SetSink and ClearSink take effect for the next frame;
// - dropping the last handle lets go of the sink at once; the object is taken apart on a library
//   thread after OnVideoFrame has returned;
// - StopStreaming, and StartStreaming with a request other than the one last asked for, answer
//   false and change nothing: the stream goes on (stop or change it from another thread);
//   StartStreaming with the request last asked for changes nothing either and answers whether
//   the stream runs;
// - IsStreaming, GetCurrentCapability, GetCapabilities and the controls work as anywhere else,
//   and so does Factory::CreateVideoCapture, also while another thread drops this object.
// Dropping the last handle of ANOTHER capture object from inside OnVideoFrame does not wait for
// it: its stream is stopped and the object taken apart afterwards on library threads, and until
// that stop its sink may still be called, also after the drop has returned, with no sign of when
// the calls end. If that sink must not be called after the drop, clear it first: from a host
// thread, or with ClearSink from inside OnVideoFrame, which waits for a call of that sink under
// way (so that sink must not itself wait for this object meanwhile, e.g. through this object's
// SetSink, ClearSink or StopStreaming).
// Either teardown from inside OnVideoFrame is carried out by library threads; the end of the
// process and an unload of the library wait for one handed over before them. One that no library
// thread can take (the library's own end at exit has passed, or no thread can be started) is not
// carried out: the object is left as it is until the process ends, its stream running (into no
// sink after a drop inside its own OnVideoFrame, into its sink after a drop from another's).
//
// exit() called inside OnVideoFrame ends the process with the status given, wherever the host
// keeps its handles (statics, function-local statics, leaked ones). The host's statics then go on
// that streaming thread, inside the call. The object whose OnVideoFrame called exit() is not taken
// apart, as that would wait for the call to return: it is left as it is to the end of the process
// (its sink is not called again: its streaming thread is the one that exits). Another capture
// object whose last handle goes meanwhile is dropped as from inside any OnVideoFrame (above): the
// drop does not wait, and its sink may still be called afterwards, while the statics go. So before
// calling exit() there, call ClearSink of every other capture object whose sink is destroyed at
// exit (a static, or owned by one), with the care said above.
class ORVANE_EXPORT VideoCaptureInterface {
  public:
    VideoCaptureInterface();
    VideoCaptureInterface(const VideoCaptureInterface& other);
    VideoCaptureInterface& operator=(const VideoCaptureInterface& other);

    // The sink is not owned; keep it alive until ClearSink or the end of the capture object.
    virtual void SetSink(VideoSinkInterface<VideoFrame>* sink) = 0;
    // Waits for a call of the sink under way; once it returns, the old sink is never called again.
    virtual void ClearSink() = 0;
    // Reconnects first when the request differs from the one last asked for, then runs.
    virtual bool StartStreaming(const CaptureCapability& requested) = 0;
    // Pauses; waits for a call of the sink under way.
    virtual bool StopStreaming() = 0;
    virtual bool IsStreaming() = 0;
    // The format last asked for.
    virtual bool GetCurrentCapability(CaptureCapability* capability) = 0;
    virtual bool GetCapabilities(std::vector<CaptureCapability>* capabilities) = 0;
    // Owned by the capture object and valid as long as it lives.
    virtual CameraControllerInterface* camera_controller() = 0;
    virtual VideoProcessingInterface* video_processing() = 0;

  protected:
    virtual ~VideoCaptureInterface();
};

}  // namespace orvane
