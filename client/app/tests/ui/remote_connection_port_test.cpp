/*
 * Checks remoteConnectionState, which turns the connection manager's ConnectionState into the
 * smaller state the remote page reads. One test goes through pairs of mode and phase. The other
 * fills in a connected GameStream session and follows its surface, size and media labels into the
 * result, then takes the size away. No connection is made: the states are plain values built in
 * the tests.
 */
#include <gtest/gtest.h>

#include "qt_printers.hpp"
#include "ui/remote_connection_port.hpp"

// What the remote page shows of the connection manager's state.
namespace lumaris::app {
namespace {

TEST(RemoteConnectionPortTest, EachPhaseAndModeReadsAsThePageKnowsThem) {
    // Several phases fold into one. Both connected phases read Connected, and the mode tells them
    // apart; recovering signaling and the fallback to WebRTC both read Other. Failed keeps the
    // mode it failed in.
    const struct {
        ConnectionMode mode;
        ConnectionPhase phase;
        RemoteTransportMode shownMode;
        RemoteConnectionPhase shownPhase;
    } cases[] = {
        {ConnectionMode::Unknown, ConnectionPhase::Idle, RemoteTransportMode::Unknown, RemoteConnectionPhase::Idle},
        {ConnectionMode::GameStreamDirect, ConnectionPhase::GameStreamConnecting, RemoteTransportMode::GameStreamDirect,
         RemoteConnectionPhase::GameStreamConnecting},
        {ConnectionMode::GameStreamDirect, ConnectionPhase::GameStreamConnected, RemoteTransportMode::GameStreamDirect,
         RemoteConnectionPhase::Connected},
        {ConnectionMode::GameStreamDirect, ConnectionPhase::GameStreamSignalingRecovering,
         RemoteTransportMode::GameStreamDirect, RemoteConnectionPhase::Other},
        {ConnectionMode::WebRtcP2P, ConnectionPhase::WebRtcFallbackConnecting, RemoteTransportMode::WebRtc,
         RemoteConnectionPhase::Other},
        {ConnectionMode::WebRtcP2P, ConnectionPhase::WebRtcConnected, RemoteTransportMode::WebRtc,
         RemoteConnectionPhase::Connected},
        {ConnectionMode::WebRtcP2P, ConnectionPhase::Failed, RemoteTransportMode::WebRtc,
         RemoteConnectionPhase::Failed},
    };
    for (const auto& c : cases) {
        // Mode and phase alone are set, so the result cannot lean on any other field.
        const RemoteConnectionState shown = remoteConnectionState({.mode = c.mode, .phase = c.phase});
        EXPECT_EQ(shown.mode, c.shownMode) << toString(c.phase).toStdString();
        EXPECT_EQ(shown.phase, c.shownPhase) << toString(c.phase).toStdString();
    }
}

TEST(RemoteConnectionPortTest, ACommittedGameStreamShowsItsTextureAtTheStreamsSizeWithItsLabels) {
    const ConnectionState committed{
        .mode = ConnectionMode::GameStreamDirect,
        .phase = ConnectionPhase::GameStreamConnected,
        .isConnected = true,
        .videoSurface = VideoSurfaceHandle{7},
        .gameStreamMedia = GameStreamMediaInfo{.codec = GsVideoCodec::H265,
                                               .encoderName = QStringLiteral("x265"),
                                               .decoderName = QStringLiteral("Apple VideoToolbox"),
                                               .hardwareAccelerated = true,
                                               .cursorEmbeddedInVideo = false},
        .gameStreamVideoDimensions = GameStreamVideoDimensions{854, 480},
        .gameStreamUsesStunP2P = true,
    };
    const RemoteConnectionState shown = remoteConnectionState(committed);
    EXPECT_TRUE(shown.isConnected);
    // The surface joins two fields: handle 7 from videoSurface and 854 by 480 from the stream's
    // dimensions.
    EXPECT_EQ(shown.videoSurface, (RemoteVideoSurface{7, 854, 480}));
    EXPECT_EQ(shown.gameStreamMediaLabel, "H265 / Apple VideoToolbox (HW)");
    EXPECT_EQ(shown.videoDimensionsLabel, "854x480");
    EXPECT_EQ(shown.gameStreamEncoder, "x265");
    // The host's false must arrive as false, not as an absent value.
    EXPECT_EQ(shown.gameStreamCursorEmbedded, false);
    EXPECT_TRUE(shown.gameStreamUsesStunP2P);

    // A copy, so that committed keeps its H265 media for the case below.
    GameStreamMediaInfo software = *committed.gameStreamMedia;
    software.codec = GsVideoCodec::Av1;
    software.hardwareAccelerated = false;
    EXPECT_EQ(software.label(), "AV1 / Apple VideoToolbox (SW)");

    // Without the stream's size the texture is not drawn.
    ConnectionState sizeless = committed;
    // The handle 7 is still there, but without dimensions both the surface and the size label are
    // left out.
    sizeless.gameStreamVideoDimensions.reset();
    EXPECT_FALSE(remoteConnectionState(sizeless).videoSurface.has_value());
    EXPECT_FALSE(remoteConnectionState(sizeless).videoDimensionsLabel.has_value());
}

}  // namespace
}  // namespace lumaris::app
