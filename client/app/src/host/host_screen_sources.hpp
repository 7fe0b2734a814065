#pragma once

#include <QCoroTask>

#include <memory>
#include <vector>

#include "host/host_capture_wait.hpp"
#include "media_devices.hpp"

namespace lumaris::app {

// Wrapped: an expected of a bare shared pointer trips g++ 12 inside a coroutine's co_await.
struct HostCapturedStream {
    std::shared_ptr<webrtc::MediaStream> stream;
};

// The engine's screen sources, in its order; a monitor index is a position in this list.
QCoro::Task<HostCaptureResult<std::vector<webrtc::DesktopSource>>> listScreenSources(webrtc::MediaDevices& devices);
// One display-media request; its failure is the engine's text.
QCoro::Task<HostCaptureResult<HostCapturedStream>> requestScreenCapture(webrtc::MediaDevices& devices,
                                                                        webrtc::DisplayMediaConstraints constraints);
// Stops every track of a stream that is no longer wanted.
void disposeCapturedStream(const std::shared_ptr<webrtc::MediaStream>& stream);

}  // namespace lumaris::app
