/*
 * Answers three requests: a captured screen as a media stream, the list of screens, and the
 * current settings of a capture track. For a capture it joins a capturer, a video source and a
 * track, so that frames flow from the capturer into the source, while the start's outcome is
 * queued to the bridge's context object and settles the future there. An empty optional, or false
 * from handleMethodCall, tells the caller that the request is not one for this class. The capture
 * environment is built on first use and shared by later calls.
 */
#include "lumaris_screen_capture_kit_bridge.hpp"

#include <QGuiApplication>
#include <QPromise>
#include <QScreen>
#include <QUuid>

#include <algorithm>

#include "lumaris_capture_errors.hpp"
#include "ready_future.hpp"

namespace lumaris::program {
namespace {

using webrtc::ConstraintValue;

// CoreGraphics' generic failure, which a display list without a session answers.
constexpr std::int64_t kDisplayEnumerationFailure = 1000;
constexpr std::size_t kMaxListedDisplays = 32;
constexpr std::int64_t kDefaultFrameRate = 30;

// A value of another type counts as absent, so callers fall back to their defaults as if the key
// were missing.
template <typename T>
std::optional<T> mandatory(const webrtc::DisplayMediaConstraints& constraints, const char* key) {
    const auto found = constraints.mandatory.find(key);
    if (found == constraints.mandatory.end()) return std::nullopt;
    if (const auto* value = std::get_if<T>(&found->second)) return *value;
    return std::nullopt;
}

std::int64_t requestedFrameRate(const webrtc::DisplayMediaConstraints& constraints) {
    if (const auto integer = mandatory<std::int64_t>(constraints, "frameRate")) return *integer;
    // The fraction is cut off: 29.97 becomes 29.
    if (const auto number = mandatory<double>(constraints, "frameRate")) return static_cast<std::int64_t>(*number);
    return kDefaultFrameRate;
}

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

}  // namespace

LumarisCaptureTrack::LumarisCaptureTrack(std::string id, std::shared_ptr<webrtc::VideoTrackSource> source,
                                         std::shared_ptr<LumarisScreenCaptureKitCapturer> capturer)
    : MediaStreamTrack(std::move(id), webrtc::MediaKind::Video, std::move(source), nullptr),
      capturer_(std::move(capturer)) {
    // Captures the capturer and not the track, so the handler the track stores does not keep the
    // track itself alive.
    setStopHandler([capturer = capturer_] { capturer->stopCapture({}); });
}

LumarisScreenCaptureKitBridge::LumarisScreenCaptureKitBridge(EnvironmentProvider environment, ScreenNamer screenNamer)
    : provider_(std::move(environment)), screenNamer_(std::move(screenNamer)) {}

const LumarisCaptureEnvironment& LumarisScreenCaptureKitBridge::environment() {
    if (!environment_) environment_ = provider_();
    return *environment_;
}

std::optional<QFuture<webrtc::DisplayMediaResult>> LumarisScreenCaptureKitBridge::getDisplayMedia(
    const webrtc::DisplayMediaConstraints& constraints) {
    // Capture here is opt-in: a flag that is missing, false or not a bool declines the request.
    if (!mandatory<bool>(constraints, "lumarisUseScreenCaptureKit").value_or(false)) return std::nullopt;
    // A rate of 0 becomes 1 and 144 becomes 60.
    const auto fps = std::clamp<std::int64_t>(requestedFrameRate(constraints), 1, 60);
    const bool showsCursor = mandatory<bool>(constraints, "lumarisShowsCursor").value_or(true);

    auto source = std::make_shared<webrtc::VideoTrackSource>(static_cast<int>(fps));
    auto capturer = LumarisScreenCaptureKitCapturer::create(
        environment(), [source](webrtc::I420Buffer frame) { source->pushFrame(std::move(frame)); });
    auto track = std::make_shared<LumarisCaptureTrack>(newUuid(), source, capturer);
    auto stream = std::make_shared<webrtc::MediaStream>(newUuid());
    stream->addTrack(track);

    auto promise = std::make_shared<QPromise<webrtc::DisplayMediaResult>>();
    promise->start();
    // The callback's captures keep the bridge, track, stream and promise alive until the start
    // answers, even if the caller has dropped them.
    capturer->startCapture(
        fps, constraints.deviceId, showsCursor, [self = shared_from_this(), track, stream, promise](auto error) {
            // Moves publishing to the thread of context_. Being queued, it runs from the event
            // loop, not inside startCapture, even when the answer comes at once on that same
            // thread.
            QMetaObject::invokeMethod(
                &self->context_,
                [self, track, stream, promise, error] { self->publish(track, stream, error, promise); },
                Qt::QueuedConnection);
        });
    return promise->future();
}

void LumarisScreenCaptureKitBridge::publish(std::shared_ptr<LumarisCaptureTrack> track,
                                            std::shared_ptr<webrtc::MediaStream> stream,
                                            std::optional<platform::CaptureError> error,
                                            const std::shared_ptr<QPromise<webrtc::DisplayMediaResult>>& promise) {
    // The capture may have ended between the start's answer and this queued call. A track without
    // settings is then reported as stopped instead of being published.
    if (!error && !track->settings()) {
        error = platform::CaptureError{kLumarisCaptureErrorDomain, lumaris_capture_error::kStopped,
                                       "Screen capture stopped before track publication"};
    }
    if (error) {
        // The caller gets an error and no stream, so it could not stop the track itself.
        track->stop();
        promise->addResult(
            std::unexpected(webrtc::MediaDevicesError{"ScreenCaptureKitStartFailed", error->description, error->code}));
    } else {
        promise->addResult(std::move(stream));
    }
    promise->finish();
}

std::optional<QFuture<webrtc::DesktopSourcesResult>> LumarisScreenCaptureKitBridge::getDesktopSources(
    const std::vector<std::string>& types) {
    // A mixed list such as "screen" and "window" is declined whole, since this answer could cover
    // only part of it.
    if (types.empty() || std::ranges::any_of(types, [](const std::string& type) { return type != "screen"; })) {
        return std::nullopt;
    }
    auto& displays = *environment().displays;
    if (environment().displaysUnavailable) {
        return webrtc::readyFuture<webrtc::DesktopSourcesResult>(std::unexpected(
            webrtc::MediaDevicesError{"DisplayEnumerationFailed", "CoreGraphics could not enumerate active displays",
                                      kDisplayEnumerationFailure}));
    }
    auto ids = displays.displays();
    if (ids.size() > kMaxListedDisplays) ids.resize(kMaxListedDisplays);
    const auto main = displays.main_display();
    // Puts the main display first and keeps the others in order: 5, 3, 9 with main 3 becomes 3, 5,
    // 9.
    std::ranges::stable_partition(ids, [main](std::uint32_t id) { return id == main; });
    std::vector<webrtc::DesktopSource> sources;
    for (const auto id : ids) {
        auto name = screenNamer_ ? screenNamer_(displays.bounds(id)) : std::nullopt;
        // Also replaces an empty name from the namer; display 7, when it is not the main one,
        // becomes "Screen 7".
        if (!name || name->empty()) name = id == main ? std::string("Main Screen") : "Screen " + std::to_string(id);
        sources.push_back({std::to_string(id), std::move(*name), "screen"});
    }
    return webrtc::readyFuture<webrtc::DesktopSourcesResult>(std::move(sources));
}

bool LumarisScreenCaptureKitBridge::handleMethodCall(webrtc::WebRtcPlugin& plugin, const engine::MethodCall& call,
                                                     engine::MethodReply& reply) {
    if (call.method != "lumarisGetCaptureSettings") return false;
    const auto* trackId = call.arguments.isMap() ? call.arguments.get("trackId").asString() : nullptr;
    // A missing id and a track of another class both end as null here.
    const auto track =
        std::dynamic_pointer_cast<LumarisCaptureTrack>(trackId != nullptr ? plugin.localTrack(*trackId) : nullptr);
    const auto settings = track ? track->capturer()->trackSettings() : std::nullopt;
    if (!settings) {
        // Having no settings is a normal answer without a value, not an error; the call still
        // counts as handled.
        reply.success();
        return true;
    }
    reply.success(
        engine::ValueMap{{"width", settings->width}, {"height", settings->height}, {"frameRate", settings->frameRate}});
    return true;
}

std::optional<std::string> desktopScreenName(const platform::Rect& bounds) {
    // Screens are matched by position and size, so of two with the same geometry the first in Qt's
    // list gives the name.
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect geometry = screen->geometry();
        if (geometry.x() == bounds.x && geometry.y() == bounds.y && geometry.width() == bounds.width &&
            geometry.height() == bounds.height) {
            return screen->name().toStdString();
        }
    }
    return std::nullopt;
}

}  // namespace lumaris::program
