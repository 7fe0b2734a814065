#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_pumps.hpp"
#include "memory_preference_store.hpp"
#include "peer_connection_factory.hpp"
#include "signaling/signaling_service.hpp"
#include "signaling_harness.hpp"

namespace lumaris::app::testing {

// A host as host mode would be, reduced to what a viewer session meets: it registers at the
// service double, accepts every viewer, offers a test picture (and a tone when asked) with the
// "input-reliable" and "input-realtime" channels, trickles its candidates, and answers the
// viewer's quality requests as told. Lives on the test's thread.
class TestWebRtcHost final : public QObject {
    Q_OBJECT

public:
    enum class QualityAnswer { Accept, Reject, Silent };

    struct Options {
        bool videoFlowing = true;
        bool audio = false;
        // Rejects the first quality request alone when the answer is Accept and this is set.
        bool rejectFirstQualityRequest = false;
        // Sends messages of up to this many bytes whatever the viewer announces, as a host that
        // ignores the announced size does.
        std::optional<std::size_t> messageSize;
    };

    TestWebRtcHost(SignalingHarness& harness, webrtc::PeerConnectionFactory& factory, Options options);
    ~TestWebRtcHost() override;

    // Connects and registers; false (and a test failure) otherwise.
    bool start();
    const QString& deviceId() const { return deviceId_; }
    QString clientId() const;

    // Starts or stops the test picture of this and later offers.
    void setVideoFlowing(bool flowing);
    void setQualityAnswer(QualityAnswer answer) { qualityAnswer_ = answer; }
    const QList<QJsonObject>& qualityRequests() const { return qualityRequests_; }
    // The texts the viewer wrote on each input channel, in arrival order (keepalives left out).
    const QStringList& reliableMessages() const { return reliableMessages_; }
    const QStringList& realtimeMessages() const { return realtimeMessages_; }
    // Writes a host message on the reliable input channel.
    bool sendToViewer(const QString& text);
    // Trickles `line` to the viewer through the service as a candidate of the main connection.
    bool sendIceCandidate(const QString& line);
    // What the reliable input channel holds for the transport; read without the event loop.
    std::uint64_t reliableBufferedAmount() const;
    bool reliableOpen() const;
    void closeReliable();
    int offersSent() const { return offersSent_; }
    webrtc::PeerConnection* peer() const { return peer_.get(); }
    bool connected() const;
    // How often the service said that the viewer left.
    int peerDisconnects() const { return peerDisconnects_; }

    // Goes away at once: the peer connection closes and the signaling connection ends.
    void kill();

private:
    void onMessage(const SignalingMessage& message);
    void offerTo(const QString& viewerId, const QString& sessionId);
    void onInputMessage(const QString& text);
    void closePeer();
    // `sdp` as this host applies it, with the message size it sends up to.
    std::string ownMessageSize(const std::string& sdp) const;

    SignalingHarness& harness_;
    webrtc::PeerConnectionFactory& factory_;
    Options options_;
    QualityAnswer qualityAnswer_ = QualityAnswer::Accept;
    MemoryPreferenceStore identity_;
    std::unique_ptr<SignalingService> signaling_;
    QString deviceId_;

    std::shared_ptr<webrtc::VideoTrackSource> video_ = std::make_shared<webrtc::VideoTrackSource>(30);
    std::unique_ptr<webrtc::testing::FramePump> pump_;
    std::shared_ptr<webrtc::AudioTrackSource> audio_ = std::make_shared<webrtc::AudioTrackSource>();
    std::unique_ptr<webrtc::testing::TonePump> tone_;

    std::unique_ptr<webrtc::PeerConnection> peer_;
    std::shared_ptr<webrtc::DataChannel> input_;
    std::shared_ptr<webrtc::DataChannel> realtime_;
    QString viewerId_;
    QString sessionId_;
    bool offerSent_ = false;
    bool answerApplied_ = false;
    std::vector<webrtc::IceCandidate> localCandidates_;
    std::vector<webrtc::IceCandidate> remoteCandidates_;
    QList<QJsonObject> qualityRequests_;
    QStringList reliableMessages_;
    QStringList realtimeMessages_;
    int offersSent_ = 0;
    int peerDisconnects_ = 0;
};

}  // namespace lumaris::app::testing
