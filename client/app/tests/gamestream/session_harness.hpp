#pragma once

#include <QList>

#include <memory>

#include "fake_clock.hpp"
#include "gamestream/gamestream_session_notifier.hpp"
#include "nvhttp_tls_double.hpp"
#include "recording_session_media.hpp"

namespace lumaris::app::testing {

inline const QString kViewerId = QStringLiteral("viewer-1");
inline const QString kHostId = QStringLiteral("host-1");
inline const QString kLaunchToken = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFG");

// `/serverinfo` of a paired host that offers H.264 and H.265 and quality control 3.
QByteArray serverInfoReply(
    const QString& elements = QStringLiteral("<PairStatus>1</PairStatus>"
                                             "<ServerCodecModeSupport>257</ServerCodecModeSupport>"));
// `/launch` with the keys 'v', 'a' and 'i' repeated 16 times, and `elements`.
QByteArray launchReply(
    const QString& elements = QStringLiteral("<codec>h265</codec><width>2560</width><height>1440</height><fps>60</fps>"
                                             "<qualityprotocol>3</qualityprotocol><gamesession>77</gamesession>"));
GameStreamKey repeatedKey(char fill);
// Deletes what finished requests left to deleteLater and waits until their network managers'
// threads have ended, so that nothing of a test outlives it: a process that ends while such a
// thread still exits loses the thread's clean-up.
bool finishDeferredDeletions();

// 1920x1080 at 60 fps, 10000 kbps to start towards 20000, automatic codec, resizable output.
GameStreamConnectRequest connectRequest();

// A session to the TLS double of a host, as the connection manager sets it up: the endpoint
// installed and a decoder for H.264 and H.265 configured.
class SessionHarness {
public:
    explicit SessionHarness(FakeClock& clock) : clock_(clock) {}
    // Destroys the session, which cancels its stream, and waits until all of its work has ended.
    ~SessionHarness();

    // Starts the double (answering `/serverinfo`, `/launch` and `/cancel`) and makes the session.
    bool start(bool parityRepair = true);
    GameStreamAuthenticatedEndpoint endpoint() const;
    // Runs a connect to its end (10 s at most).
    std::optional<bool> connect(GameStreamConnectRequest request = connectRequest());

    NvHttpTlsDouble host;
    std::shared_ptr<RecordingSessionMedia> media = std::make_shared<RecordingSessionMedia>();
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    std::unique_ptr<GameStreamSessionNotifier> session;
    QList<GsSessionStatus> statuses;
    int relayed = 0;

private:
    FakeClock& clock_;
};

}  // namespace lumaris::app::testing
