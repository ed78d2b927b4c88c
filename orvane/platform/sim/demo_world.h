// A ready-made simulated world for hosts that cannot script one: the platform library fills it in
// when it loads and the environment variable ORVANE_SIM_WORLD says "demo" (unset or empty: the
// world starts empty, as tests want it).
#pragma once

namespace orvane::platform::sim {

// Adds three cameras: a webcam (YUY2 and I420, pan, tilt and zoom), a full-HD camera that sends
// MJPG (and YUY2 at 640x480) and a DV camcorder, each with image adjustments.
void AddDemoCameras();

}  // namespace orvane::platform::sim
