/*
 * Checks a session description against fixed limits and for the lines it must contain. The length
 * test comes first, so the split and the loop work on text of bounded size.
 */
#include "session/remote_sdp_validation.hpp"

#include <QList>
#include <QStringView>

namespace lumaris::app {

std::expected<void, QString> validateRemoteSdpForNative(const QString& sdp) {
    if (sdp.isEmpty() || sdp.size() > kMaximumRemoteSdpLength) {
        return std::unexpected(QStringLiteral("Remote SDP size is outside the safe limit"));
    }
    if (sdp.contains(QChar(u'\0'))) return std::unexpected(QStringLiteral("Remote SDP contains a NUL byte"));
    // Text that ends in a line feed yields an empty last part, which counts as a line too:
    // "a\nb\n" gives three.
    const auto lines = QStringView(sdp).split(u'\n');
    if (lines.size() > kMaximumRemoteSdpLines) return std::unexpected(QStringLiteral("Remote SDP has too many lines"));
    bool version = false;
    int mediaSections = 0;
    for (QStringView line : lines) {
        // Dropping the carriage return lets "v=0" match with either line ending and keeps it out
        // of the line length.
        if (line.endsWith(u'\r')) line.chop(1);
        if (line.size() > kMaximumRemoteSdpLineLength) {
            return std::unexpected(QStringLiteral("Remote SDP line is too long"));
        }
        version = version || line == u"v=0";
        if (line.startsWith(u"m=")) ++mediaSections;
    }
    if (!version || mediaSections == 0) {
        return std::unexpected(QStringLiteral("Remote SDP is missing required sections"));
    }
    if (mediaSections > kMaximumRemoteSdpMediaSections) {
        return std::unexpected(QStringLiteral("Remote SDP has too many media sections"));
    }
    return {};
}

// Applies no limits itself; empty text gives 0.
int countRemoteSdpMediaSections(const QString& sdp) {
    int count = 0;
    for (const QStringView line : QStringView(sdp).split(u'\n')) {
        if (line.startsWith(u"m=")) ++count;
    }
    return count;
}

}  // namespace lumaris::app
