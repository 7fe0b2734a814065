/*
 * Offers each capture request to the installed handler and answers itself when there is none or it
 * declines: display media then fails with NotSupportedError, while the source listing succeeds
 * with an empty list.
 */
#include "media_devices.hpp"

#include "ready_future.hpp"

namespace lumaris::webrtc {
QFuture<DisplayMediaResult> MediaDevices::getDisplayMedia(const DisplayMediaConstraints& constraints) {
    if (handler_) {
        if (auto taken = handler_->getDisplayMedia(constraints)) return *taken;
    }
    return readyFuture<DisplayMediaResult>(
        std::unexpected(MediaDevicesError{"NotSupportedError", "No screen capturer is installed", std::nullopt}));
}

QFuture<DesktopSourcesResult> MediaDevices::getDesktopSources(const std::vector<std::string>& types) {
    if (handler_) {
        if (auto taken = handler_->getDesktopSources(types)) return *taken;
    }
    return readyFuture<DesktopSourcesResult>(std::vector<DesktopSource>{});
}

}  // namespace lumaris::webrtc
