/*
 * Registers the screen-capture bridge with the WebRTC plugin and installs the H.264 encoder
 * safety. The bridge receives a provider instead of a finished environment, so services, queues
 * and the wake watcher are built only when it is called. The health binding is made at
 * installation and shared with the environment built later.
 */
#include "lumaris_webrtc_extensions.hpp"

#include <memory>
#include <mutex>

#include "linux_wake_watcher.hpp"
#include "lumaris_capture_log.hpp"
#include "lumaris_h264_video_encoder.hpp"
#include "lumaris_screen_capture_kit_bridge.hpp"
#include "platform_services.hpp"

namespace lumaris::program {
namespace {

// The platform's capture facilities, made on the first capture request (on the main thread),
// with the wake watcher that feeds the capturers' wake notifications.
LumarisScreenCaptureKitBridge::EnvironmentProvider captureEnvironment(
    std::shared_ptr<LumarisCaptureHealthBinding> health) {
    // The extra shared pointer lets the lambda, which is not mutable, store the watcher and stay
    // copyable; the watcher then lives as long as the provider does.
    auto watcher = std::make_shared<std::unique_ptr<LinuxWakeWatcher>>();
    return [health = std::move(health), watcher] {
        auto services = platform::make_default_platform();
        // Watcher and environment must share this one center. The watcher takes it first, since
        // the environment moves it away.
        auto wake = std::make_shared<WakeNotificationCenter>();
        *watcher = std::make_unique<LinuxWakeWatcher>(wake, services.displays);
        return LumarisCaptureEnvironment{
            .capture = services.screen_capture,
            .displays = services.displays,
            .displaysUnavailable = services.session_unavailable.has_value(),
            .dispatch = services.dispatch,
            .clock = services.clock,
            .mainQueue = services.dispatch->make_queue("com.kestrix.lumarisRemote.screencapturekit.main"),
            .utilityQueue = services.dispatch->make_queue("com.kestrix.lumarisRemote.screencapturekit.utility"),
            .health = health,
            .wake = std::move(wake),
        };
    };
}

}  // namespace

void installLumarisWebRtcExtensions(const QString& frameworksDirectory) {
    static std::once_flag once;
    // Only the first caller's directory is used. Capturing it by reference is fine because
    // call_once runs the lambda before returning.
    std::call_once(once, [&frameworksDirectory] {
        auto health = std::make_shared<LumarisCaptureHealthBinding>(frameworksDirectory);
        webrtc::WebRtcPlugin::installExtension(
            std::make_shared<LumarisScreenCaptureKitBridge>(captureEnvironment(std::move(health)), desktopScreenName));
        logScreenCapture(QStringLiteral("ScreenCaptureKit screen bridge installed"));
        logScreenCapture(QStringLiteral("screen-only source enumeration bridge installed"));
        installLumarisH264EncoderSafety();
    });
}

}  // namespace lumaris::program
