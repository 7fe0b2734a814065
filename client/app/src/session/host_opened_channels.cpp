/*
 * Counts the channels a host opens on one connection, closes those beyond the limit and reports
 * them to the refusal log under a shortened label.
 */
#include "session/host_opened_channels.hpp"

namespace lumaris::app {

QString loggedChannelLabel(const std::string& label) {
    const QString text = QString::fromStdString(label);
    if (text.size() <= HostOpenedChannels::kLoggedLabelLength) return text;
    return text.left(HostOpenedChannels::kLoggedLabelLength) + QStringLiteral("...");
}

HostOpenedChannels::Admission HostOpenedChannels::admit(webrtc::DataChannel& channel, PeerRefusalLog& log,
                                                        const QString& connection) {
    // Closed channels stay counted: arrivals 1 to 8 are taken, the 9th and later ones are closed.
    if (++opened_ <= kLimit) return Admission::Take;
    channel.close();
    static const QString kKind = QStringLiteral("Closing a data channel beyond those a host opens");
    log.refuse({}, kKind,
               QStringLiteral("Closing data channel %1 on the %2 connection: its host opened more than %3")
                   .arg(loggedChannelLabel(channel.label()), connection)
                   .arg(kLimit));
    // The test is for equality, so the 16th arrival alone asks for the ending and the owner is
    // told once.
    return opened_ == 2 * kLimit ? Admission::ClosedEndingConnection : Admission::Closed;
}

QString HostOpenedChannels::endingReason(const QString& connection) {
    return QStringLiteral("Ending the %1 connection: its host opened %2 data channels").arg(connection).arg(2 * kLimit);
}

}  // namespace lumaris::app
