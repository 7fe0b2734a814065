/*
 * Keeps one pending connection and re-evaluates it on each state change of the two session ports,
 * until no connection overlay is left to show. The entry then moves into the stored recents and
 * the new list is announced. Starting a new watch drops the previous one, so an entry whose
 * picture never came is not stored.
 */
#include "ui/recent_connection_recorder.hpp"

#include "ui/remote_screen_rules.hpp"

namespace lumaris::app {

RecentConnectionRecorder::RecentConnectionRecorder(PreferenceStore& store,
                                                   std::function<RemoteSessionPorts(const QString&)> sessions,
                                                   QObject* parent)
    : QObject(parent), store_(store), sessions_(std::move(sessions)) {}

void RecentConnectionRecorder::recordOncePictureShown(const QString& sessionId, RecentConnection connection) {
    stopWatching();
    // Either port may be null; check() then uses a default-constructed state in its place.
    const RemoteSessionPorts session = sessions_(sessionId);
    viewer_ = session.viewer;
    connection_ = session.connection;
    pending_ = std::move(connection);
    // The states the session had before this connect are not its picture: only a change counts.
    if (viewer_)
        watches_ << connect(viewer_, &RemoteViewerSession::stateChanged, this, &RecentConnectionRecorder::check);
    if (connection_) {
        watches_ << connect(connection_, &RemoteConnectionSession::stateChanged, this,
                            &RecentConnectionRecorder::check);
    }
}

void RecentConnectionRecorder::check() {
    if (!pending_) return;
    const RemoteViewerState viewer = viewer_ ? viewer_->state() : RemoteViewerState{};
    const RemoteConnectionState connection = connection_ ? connection_->state() : RemoteConnectionState{};
    // The remote page shows the picture exactly when it shows no connection overlay.
    if (remoteConnectionOverlay(connection, viewer)) return;
    // Copied because stopWatching() resets pending_. Stopping before the list is stored and
    // announced also lets a slot of recorded() start a new watch without having it wiped here.
    const RecentConnection shown = *pending_;
    stopWatching();
    const QList<RecentConnection> recents =
        rememberRecentConnection(loadRecentConnections(store_), shown.accessId, shown.hostName);
    storeRecentConnections(store_, recents);
    Q_EMIT recorded(recents);
}

void RecentConnectionRecorder::stopWatching() {
    // The exchange leaves watches_ empty, so a second call disconnects nothing.
    for (const QMetaObject::Connection& watch : std::exchange(watches_, {})) disconnect(watch);
    viewer_.clear();
    connection_.clear();
    pending_.reset();
}

}  // namespace lumaris::app
