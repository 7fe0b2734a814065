#pragma once

#include <QString>

#include <optional>

#include "session/session_state.hpp"

namespace lumaris::app {

// What the quality dialog says about the media path in use.
struct ActiveMediaDetails {
    QString encoding;
    QString decoding;
    QString transport;

    // From the codec label (codec and local decoder), the host-encoder label and the transport line.
    // A GameStream host names its encoder when the session starts, so an empty one is still being
    // detected; over WebRTC only a host that sends statistics names it, so none is awaited there.
    static ActiveMediaDetails fromLabels(const QString& codecLabel, const QString& encoderLabel,
                                         const QString& transportLabel, bool encoderAwaited);

    bool operator==(const ActiveMediaDetails&) const = default;
};

// The host offers Ctrl+Alt+Del and restart: a Windows host with the host-control capability.
bool supportsWindowsHostControls(const QString& platform, bool hostControlCapable);

// How the remote connection runs, as the toolbar's transport line tells it.
enum class RemoteTransportMode { GameStreamDirect, WebRtc, Unknown };

// A WebRTC line names the route of the candidate pair in use once the statistics tell it.
QString remoteTransportLine(RemoteTransportMode mode, bool gameStreamUsesStunP2P, bool sessionConnected,
                            WebRtcRoute webRtcRoute);
// The GameStream media's encoder when it names one, else the WebRTC statistics' host encoder.
QString remoteEncoderLine(const std::optional<QString>& gameStreamEncoder, const QString& statsEncoder);

// The height of a "<width>x<height>" label; none when it has no such form.
std::optional<int> resolutionHeightOf(const QString& label);
// The name a stream size is saved under: "Native", a preset's name, or "<width>x<height>";
// `fallback` when the size has no width and a height other than 0.
QString resolutionNameForTarget(std::optional<int> width, int height, const QString& fallback);

}  // namespace lumaris::app
