#pragma once

#include <QString>

#include <string>

#include "core/peer_refusal_log.hpp"
#include "data_channel.hpp"

namespace lumaris::app {

// The channels a host opens on one of the viewer's connections. A host of this program opens three
// on the main connection and one on each side connection; webrtcbin gives each channel two threads
// while it is open and keeps one until the connection ends, however the channel was closed.
class HostOpenedChannels {
public:
    // Channels taken on one connection; one that carries nothing the viewer reads is taken too.
    static constexpr int kLimit = 8;
    // The label as the log shows it: a host chooses its labels.
    static constexpr qsizetype kLoggedLabelLength = 64;

    enum class Admission { Take, Closed, ClosedEndingConnection };

    // Beyond kLimit a channel is closed as it arrives, and logged and counted in `log` as a
    // refusal (`connection` names the connection); the kLimit-th closed one tells the owner to end
    // the connection, as closed channels still cost a thread each.
    Admission admit(webrtc::DataChannel& channel, PeerRefusalLog& log, const QString& connection);
    // Why the owner ends the connection.
    static QString endingReason(const QString& connection);

private:
    int opened_ = 0;
};

QString loggedChannelLabel(const std::string& label);

}  // namespace lumaris::app
