#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "core/preference_store.hpp"
#include "ui/home_recents.hpp"
#include "ui/remote_session_ports.hpp"

namespace lumaris::app {

// Puts a connection first among the stored recent connections once its session has shown the
// remote picture: an attempt that failed, or that was left before a picture, is not offered again.
// One connection is watched at a time. Lives on the UI thread.
class RecentConnectionRecorder final : public QObject {
    Q_OBJECT

public:
    RecentConnectionRecorder(PreferenceStore& store, std::function<RemoteSessionPorts(const QString&)> sessions,
                             QObject* parent = nullptr);

    // Watches the session `sessionId` in place of the one watched so far.
    void recordOncePictureShown(const QString& sessionId, RecentConnection connection);

Q_SIGNALS:
    // The stored list, which now starts with the connection.
    void recorded(const QList<RecentConnection>& recents);

private:
    void check();
    void stopWatching();

    PreferenceStore& store_;
    std::function<RemoteSessionPorts(const QString&)> sessions_;
    // The ports may go before this recorder does.
    QPointer<RemoteViewerSession> viewer_;
    QPointer<RemoteConnectionSession> connection_;
    std::optional<RecentConnection> pending_;
    QList<QMetaObject::Connection> watches_;
};

}  // namespace lumaris::app
