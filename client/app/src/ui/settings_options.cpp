/*
 * Holds the tables behind the codec and connection mode pickers and turns stored values into the
 * short texts shown for them. Stored values are matched exactly, letter case included, and one
 * outside the known set reads as the automatic choice.
 */
#include "ui/settings_options.hpp"

namespace lumaris::app {

const QList<SettingsOption>& codecOptions() {
    // Built on the first call and kept for the rest of the program, so the returned reference and
    // pointers into the list stay valid.
    static const QList<SettingsOption> options{
        {QStringLiteral("auto"), QStringLiteral("Auto (H.264)"),
         QStringLiteral("Safest — hardware-decoded everywhere")},
        {QStringLiteral("h264"), QStringLiteral("H.264"), QStringLiteral("Universal compatibility")},
        {QStringLiteral("h265"), QStringLiteral("H.265 (HEVC)"),
         QStringLiteral("Better quality/bitrate — needs HEVC decode on this device")},
        {QStringLiteral("av1"), QStringLiteral("AV1"),
         QStringLiteral("Best compression — needs AV1 decode on this device")},
    };
    return options;
}

const QList<SettingsOption>& connectionModeOptions() {
    static const QList<SettingsOption> options{
        {QStringLiteral("auto"), QStringLiteral("Auto"), QStringLiteral("Try GameStream first, fall back to WebRTC")},
        {QStringLiteral("gamestream"), QStringLiteral("GameStream only"),
         QStringLiteral("Lowest latency; shows an error if it can't connect")},
        {QStringLiteral("webrtc"), QStringLiteral("WebRTC only"), QStringLiteral("Most compatible; software decode")},
    };
    return options;
}

QString codecLabel(const QString& codec) {
    for (const SettingsOption& option : codecOptions()) {
        if (option.value == codec) return option.label;
    }
    // The fallback is whatever comes first in the table, so the "auto" entry has to keep that
    // place.
    return codecOptions().front().label;
}

QString connectionModeSummary(const QString& mode) {
    if (mode == u"gamestream") return QStringLiteral("GameStream only · error if it can't connect");
    if (mode == u"webrtc") return QStringLiteral("WebRTC only · most compatible");
    return QStringLiteral("Auto · GameStream, then WebRTC");
}

bool deleteAccountConfirmed(const QString& typed, const QString& email) {
    // Both sides get the same treatment: " ANN " typed against "Ann" compares "ann" with "ann" and
    // matches.
    return typed.trimmed().toLower() == email.trimmed().toLower();
}

}  // namespace lumaris::app
