/*
 * Keeps, per GameStream viewer, a monitor index and the display selection last confirmed by the
 * native host. A switch asks the native host first and stores the selection after a usable answer,
 * so a failed switch leaves the earlier selection in place.
 */
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"

// The display each GameStream viewer watches, and its switch in the native host.
namespace lumaris::app {

int HostViewerService::gameStreamMonitorIndex(const QString& viewerId) const {
    const auto found = monitorIndices_.find(viewerId);
    return found == monitorIndices_.end() ? 0 : found->second;
}

std::optional<GameStreamDisplaySelection> HostViewerService::gameStreamDisplaySelection(const QString& viewerId) const {
    const auto found = gameStreamDisplaySelections_.find(viewerId);
    if (found == gameStreamDisplaySelections_.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<bool> HostViewerService::switchGameStreamDisplay(QString viewerId, std::int64_t displayId,
                                                             std::optional<QString> launchToken) {
    // With no GameStream host there is nothing to switch: this counts as success, but no selection
    // is stored.
    if (!gameStream_) co_return true;
    const CaptureResponse answer = co_await gameStream_->setDisplay(viewerId, displayId, std::move(launchToken));
    if (!answer.success) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("GameStream display switch failed: ") + answer.error.value_or(QString());
        co_return false;
    }
    // The viewer may have left during the wait; storing now would bring back an entry that its
    // departure had erased.
    if (!isGameStreamViewer(viewerId)) co_return false;
    if (!answer.width || *answer.width < 1 || !answer.height || *answer.height < 1) {
        qCWarning(hostServiceLog) << "GameStream display switch omitted backing-pixel dimensions";
        co_return false;
    }
    gameStreamDisplaySelections_[viewerId] = {.displayId = displayId, .width = *answer.width, .height = *answer.height};
    co_return true;
}

}  // namespace lumaris::app
