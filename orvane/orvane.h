// Everything a host uses of the library.
#pragma once

#include "orvane/camera_control.h"
#include "orvane/capture_capability.h"
#include "orvane/device_info.h"
#include "orvane/endpoint.h"
#include "orvane/export.h"
#include "orvane/factory.h"
#include "orvane/fireware.h"
#include "orvane/io_registry.h"
#include "orvane/log.h"
#include "orvane/scoped_refptr.h"
#include "orvane/usb_monitor.h"
#include "orvane/uvc_extension_units.h"
#include "orvane/video_capture.h"
#include "orvane/video_frame.h"
#include "orvane/video_frame_buffer.h"
