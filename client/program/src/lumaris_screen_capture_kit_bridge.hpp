#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumaris_screen_capture_kit_capturer.hpp"
#include "media_stream_track.hpp"
#include "webrtc_plugin.hpp"

namespace lumaris::program {

// A screen track of the bridge: it owns its capturer, answers the capturer's settings and stops it
// when it stops.
class LumarisCaptureTrack final : public webrtc::MediaStreamTrack {
public:
    LumarisCaptureTrack(std::string id, std::shared_ptr<webrtc::VideoTrackSource> source,
                        std::shared_ptr<LumarisScreenCaptureKitCapturer> capturer);

    std::optional<webrtc::TrackSettings> settings() const override { return capturer_->trackSettings(); }
    const std::shared_ptr<LumarisScreenCaptureKitCapturer>& capturer() const { return capturer_; }

private:
    const std::shared_ptr<LumarisScreenCaptureKitCapturer> capturer_;
};

// The program's extension of the WebRTC plugin: a display-media request marked with
// `video.mandatory.lumarisUseScreenCaptureKit` true is served by the program's own capturer, a
// source listing of screens only comes from the display list, and `lumarisGetCaptureSettings`
// {"trackId"} answers a screen track's capture settings. Everything else is the plugin's.
// Main thread.
class LumarisScreenCaptureKitBridge final : public webrtc::WebRtcPluginExtension,
                                            public std::enable_shared_from_this<LumarisScreenCaptureKitBridge> {
public:
    // Made on the first request that needs it.
    using EnvironmentProvider = std::function<LumarisCaptureEnvironment()>;
    // The name the desktop gives the screen at these bounds; none or empty when it has none.
    using ScreenNamer = std::function<std::optional<std::string>(const platform::Rect& bounds)>;

    LumarisScreenCaptureKitBridge(EnvironmentProvider environment, ScreenNamer screenNamer);

    std::optional<QFuture<webrtc::DisplayMediaResult>> getDisplayMedia(
        const webrtc::DisplayMediaConstraints& constraints) override;
    std::optional<QFuture<webrtc::DesktopSourcesResult>> getDesktopSources(
        const std::vector<std::string>& types) override;
    bool handleMethodCall(webrtc::WebRtcPlugin& plugin, const engine::MethodCall& call,
                          engine::MethodReply& reply) override;

private:
    const LumarisCaptureEnvironment& environment();
    void publish(std::shared_ptr<LumarisCaptureTrack> track, std::shared_ptr<webrtc::MediaStream> stream,
                 std::optional<platform::CaptureError> error,
                 const std::shared_ptr<QPromise<webrtc::DisplayMediaResult>>& promise);

    EnvironmentProvider provider_;
    ScreenNamer screenNamer_;
    std::optional<LumarisCaptureEnvironment> environment_;
    // Start completions come from the capture queues and are answered through it on the main thread.
    QObject context_;
};

// The names of the screens Qt knows, matched to displays by their bounds.
std::optional<std::string> desktopScreenName(const platform::Rect& bounds);

}  // namespace lumaris::program
