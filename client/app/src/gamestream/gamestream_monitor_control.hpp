#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "core/gamestream_monitor_control_authority.hpp"

namespace lumaris::app {

// The selection generation of one session object; it survives reconnects to one endpoint.
class GameStreamMonitorAuthoritySequence {
public:
    // A selection (`advance`) starts a new generation; a query reuses the current one.
    GameStreamMonitorControlAuthority reserve(qint64 gameSession, const QString& signalingEpoch, bool advance);
    bool isCurrent(const GameStreamMonitorControlAuthority& authority, qint64 gameSession,
                   const QString& signalingEpoch) const;
    void reset() { generation_ = 0; }

private:
    qint64 generation_ = 0;
};

// A `/monitors` reply, read with text patterns from its self-closing monitors element. Display id,
// width and height are there together or not at all.
struct GsMonitorsReply {
    qint64 count = 0;
    std::optional<qint64> displayId;
    std::optional<qint64> gameSession;
    std::optional<qint64> height;
    qint64 index = 0;
    qint64 protocol = 1;
    std::optional<qint64> selectionGeneration;
    std::optional<QString> signalingEpoch;
    std::optional<qint64> width;

    bool operator==(const GsMonitorsReply&) const = default;
};

// What a monitor request answers.
struct GsMonitorControlResult {
    qint64 count = 0;
    std::optional<qint64> displayId;
    std::optional<qint64> height;
    qint64 index = 0;
    std::optional<qint64> width;

    bool operator==(const GsMonitorControlResult&) const = default;
};

// None as well for a count above kMaxHostMonitors or an index at or beyond it.
std::optional<GsMonitorsReply> parseMonitorsControlResponse(const QString& xml);

// A reply of protocol 1 counts only until a reply of protocol 2 was seen (no downgrade); one of
// protocol 2 or more only with an authority whose three fields it repeats.
bool monitorControlAuthorityMatches(const GsMonitorsReply& reply,
                                    const std::optional<GameStreamMonitorControlAuthority>& authority,
                                    bool version2Seen);

}  // namespace lumaris::app
