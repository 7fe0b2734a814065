/*
 * Converts the home screen's recent connections between lists and their stored JSON, and maps host
 * status and retry attempts to the values the screen needs. Lists pass by value through these
 * functions and no list is held between calls, so remembering a connection takes a load,
 * rememberRecentConnection and a store of its result.
 */
#include "ui/home_recents.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace lumaris::app {
namespace {

const QString kRecentConnectionsKey = QStringLiteral("recent_remote_connections");

}  // namespace

QString compactAccessId(const QString& accessId) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s"));
    // QString::remove edits in place, so it works on a copy and the caller's id keeps its spaces.
    return QString(accessId).remove(whiteSpace);
}

QList<RecentConnection> parseRecentConnections(const QByteArray& json) {
    QList<RecentConnection> recents;
    // Malformed text yields a null document, whose array is empty just like that of a top-level
    // object, so the loop is skipped.
    const QJsonDocument document = QJsonDocument::fromJson(json);
    for (const QJsonValue& entry : document.array()) {
        if (!entry.isObject()) continue;
        const QJsonObject object = entry.toObject();
        RecentConnection recent{compactAccessId(object.value(u"accessId").toString()),
                                object.value(u"hostName").toString()};
        // Tested after compaction, so an id made only of spaces is dropped as well as a missing or
        // non-string one.
        if (recent.accessId.isEmpty()) continue;
        recents << recent;
        // Counts kept entries only, so dropped ones do not use up the five places.
        if (recents.size() == kMaxRecentConnections) break;
    }
    return recents;
}

QByteArray recentConnectionsJson(const QList<RecentConnection>& recents) {
    QJsonArray array;
    for (const RecentConnection& recent : recents)
        array.append(
            QJsonObject{{QStringLiteral("accessId"), recent.accessId}, {QStringLiteral("hostName"), recent.hostName}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<RecentConnection> loadRecentConnections(const PreferenceStore& store) {
    const auto stored = readString(store, kRecentConnectionsKey);
    if (!stored || !*stored) return {};
    return parseRecentConnections((*stored)->toUtf8());
}

void storeRecentConnections(PreferenceStore& store, const QList<RecentConnection>& recents) {
    (void)writePreference(store, kRecentConnectionsKey, QString::fromUtf8(recentConnectionsJson(recents)));
}

QList<RecentConnection> rememberRecentConnection(QList<RecentConnection> recents, const QString& accessId,
                                                 const QString& hostName) {
    const QString compact = compactAccessId(accessId);
    // Removing before prepending moves a known id to the front: B remembered in A, B, C gives B,
    // A, C. The match is exact, so it relies on the list holding compacted ids.
    recents.removeIf([&compact](const RecentConnection& recent) { return recent.accessId == compact; });
    recents.prepend({compact, hostName});
    if (recents.size() > kMaxRecentConnections) recents.resize(kMaxRecentConnections);
    return recents;
}

AlwaysOnStatus availabilityFor(HostStatus status, bool thisDeviceOnline) {
    switch (status) {
        case HostStatus::Idle:
            return thisDeviceOnline ? AlwaysOnStatus::Online : AlwaysOnStatus::Disabled;
        case HostStatus::Initializing:
        case HostStatus::Connecting:
            return AlwaysOnStatus::Connecting;
        case HostStatus::Waiting:
            return AlwaysOnStatus::Online;
        case HostStatus::Connected:
            return AlwaysOnStatus::InSession;
        case HostStatus::Error:
            return AlwaysOnStatus::Error;
    }
    return AlwaysOnStatus::Disabled;
}

std::chrono::seconds deviceListRetryDelay(int attempt) {
    // Clamped before the shift, since shifting by a negative or too large count is undefined.
    // Attempt 4 gives 16; attempt 5 and above give 32, cut to 30.
    const int exponent = std::clamp(attempt, 0, 5);
    return std::chrono::seconds(std::clamp(1 << exponent, 1, 30));
}

}  // namespace lumaris::app
