#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

#include "core/preference_store.hpp"
#include "host/always_on_state.hpp"
#include "host/host_state.hpp"

namespace lumaris::app {

// One entry of the home screen's recent connections.
struct RecentConnection {
    QString accessId;
    QString hostName;

    bool operator==(const RecentConnection&) const = default;
};

inline constexpr qsizetype kMaxRecentConnections = 5;

// The stored JSON array: objects only, access ids without white space, entries without an access
// id dropped, the first five kept. Unreadable data gives none.
QList<RecentConnection> parseRecentConnections(const QByteArray& json);
QByteArray recentConnectionsJson(const QList<RecentConnection>& recents);

// The list stored under "recent_remote_connections"; none when it is missing or unreadable.
QList<RecentConnection> loadRecentConnections(const PreferenceStore& store);
void storeRecentConnections(PreferenceStore& store, const QList<RecentConnection>& recents);

// `accessId` (white space removed) first with its host name, any other entry of it dropped, five kept.
QList<RecentConnection> rememberRecentConnection(QList<RecentConnection> recents, const QString& accessId,
                                                 const QString& hostName);

// The access id without any white space.
QString compactAccessId(const QString& accessId);

// From host mode's status; while idle, the service's online flag of this device decides.
AlwaysOnStatus availabilityFor(HostStatus status, bool thisDeviceOnline);

// The wait before retrying a failed device-list refresh: 1, 2, 4, 8, 16, then 30 s.
std::chrono::seconds deviceListRetryDelay(int attempt);

}  // namespace lumaris::app
