/*
 * Gives the toolbar and quality dialog one interface over two sources: the connection manager for
 * GameStream and the session notifier for WebRTC. The manager side gathers a snapshot on request
 * and signals when it may have changed. The notifier side turns listener callbacks into Qt
 * signals, and its destructor removes those listeners again.
 */
#include "ui/remote_control_ports.hpp"

namespace lumaris::app {

ManagerConnectionControls::ManagerConnectionControls(ConnectionManagerNotifier& manager, QObject* parent)
    : RemoteConnectionControls(parent), manager_(manager) {
    // factsChanged is only a prompt: receivers call facts() for the values.
    QObject::connect(&manager_, &ConnectionManagerNotifier::stateChanged, this,
                     &RemoteConnectionControls::factsChanged);
}

RemoteConnectionFacts ManagerConnectionControls::facts() const {
    const ConnectionState& state = manager_.state();
    // The label is optional, so unknown dimensions stay distinct from an empty text.
    return {.gameStream = manager_.isGameStreamMode(),
            .videoDimensionsLabel = state.gameStreamVideoDimensions
                                        ? std::optional(state.gameStreamVideoDimensions->label())
                                        : std::nullopt,
            .gameStreamDisplayModes = state.gameStreamDisplayModes,
            .gameStreamCurrentDisplay = state.gameStreamCurrentDisplay,
            .monitorReconnectInProgress = manager_.monitorReconnectInProgress(),
            .gameStreamResolutionCeiling = manager_.gameStreamResolutionCeiling()};
}

// The request goes out when a GameStream session takes input; its answer arrives in the facts.
bool ManagerConnectionControls::requestHostDisplayModes() {
    if (!manager_.isGameStreamMode()) return false;
    manager_.requestHostDisplayModes();
    return true;
}

// True means the request was handed to the manager, not that the host changed its display; false
// means no GameStream mode, and nothing was sent.
bool ManagerConnectionControls::setGameStreamHostDisplayResolution(int width, int height) {
    if (!manager_.isGameStreamMode()) return false;
    manager_.setGameStreamHostDisplayResolution(width, height);
    return true;
}

NotifierViewerControls::NotifierViewerControls(RemoteSessionNotifier& notifier, QObject* parent)
    : RemoteViewerControls(parent), notifier_(notifier) {
    // The callback captures this, so it must not stay registered after this object is gone. The
    // modes are copied into a vector, which the signal's receivers can keep.
    notifier_.setDisplayModesListener([this](const QList<HostDisplayMode>& modes, const std::optional<QSize>& current) {
        Q_EMIT displayModesReceived(std::vector<HostDisplayMode>(modes.begin(), modes.end()), current);
    });
    notifier_.setMonitorInfoListener([this](int count, int index) { Q_EMIT monitorInfoReceived(count, index); });
}

NotifierViewerControls::~NotifierViewerControls() {
    // Empty functions replace the callbacks that hold this.
    notifier_.setDisplayModesListener({});
    notifier_.setMonitorInfoListener({});
}

std::optional<std::vector<HostDisplayMode>> NotifierViewerControls::cachedDisplayModes() const {
    const QList<HostDisplayMode>& modes = notifier_.hostDisplayModes();
    // An empty list counts as not known yet, so callers get nullopt and never an empty vector.
    if (modes.isEmpty()) return std::nullopt;
    return std::vector<HostDisplayMode>(modes.begin(), modes.end());
}

// The session can only stop its own quality steps; the dialog never turns them back on.
void NotifierViewerControls::setAdaptiveQuality(bool enabled) {
    if (!enabled) notifier_.setAdaptiveQuality();
}

// The parameter order differs from the notifier's, and all are ints, so a swap would still
// compile. For example, (8000, 60, 1080, nullopt) is forwarded as width 0, height 1080, bitrate
// 8000, fps 60.
QCoro::Task<bool> NotifierViewerControls::sendQualitySettings(int bitrateKbps, int fps, int height,
                                                              std::optional<int> width) {
    // A width of 0 asks the host for no width limit.
    return notifier_.sendQualitySettings(width.value_or(0), height, bitrateKbps, fps);
}

}  // namespace lumaris::app
