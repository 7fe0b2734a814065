/*
 * Turns the engine's futures for listing sources and capturing a display into coroutines. Each one
 * starts the request, awaits its future and returns either the value or the engine's error as
 * text, so callers need not handle the engine's error type.
 */
#include "host/host_screen_sources.hpp"

#include <QCoroFuture>

namespace lumaris::app {
namespace {

// The error code stands in when the engine gave no message.
QString mediaDevicesFailure(const webrtc::MediaDevicesError& error) {
    return QString::fromStdString(error.message.empty() ? error.code : error.message);
}

}  // namespace

QCoro::Task<HostCaptureResult<std::vector<webrtc::DesktopSource>>> listScreenSources(webrtc::MediaDevices& devices) {
    // Only sources of type "screen" are requested, so the list positions used as monitor indexes
    // count no windows.
    const std::vector<std::string> types{std::string("screen")};
    QFuture<webrtc::DesktopSourcesResult> listing = devices.getDesktopSources(types);
    const webrtc::DesktopSourcesResult sources = co_await listing;
    if (!sources) co_return std::unexpected(mediaDevicesFailure(sources.error()));
    std::vector<webrtc::DesktopSource> screens = *sources;
    co_return screens;
}

QCoro::Task<HostCaptureResult<HostCapturedStream>> requestScreenCapture(webrtc::MediaDevices& devices,
                                                                        webrtc::DisplayMediaConstraints constraints) {
    QFuture<webrtc::DisplayMediaResult> request = devices.getDisplayMedia(constraints);
    const webrtc::DisplayMediaResult stream = co_await request;
    if (!stream) co_return std::unexpected(mediaDevicesFailure(stream.error()));
    co_return HostCapturedStream{*stream};
}

// A null stream is accepted and ignored, so callers need not check first.
void disposeCapturedStream(const std::shared_ptr<webrtc::MediaStream>& stream) {
    if (stream) stream->dispose();
}

}  // namespace lumaris::app
