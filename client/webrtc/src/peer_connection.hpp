#pragma once

#include "data_channel.hpp"
#include "media_stream.hpp"
#include "peer_connection_states.hpp"
#include "rtp_sender.hpp"
#include "session_description.hpp"
#include "stats_report.hpp"
#include "webrtc_error.hpp"

#include <QFuture>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::webrtc {

class WebRtcSession;
class PeerConnectionFactory;
struct IceSettings;
struct EngineOptions;
class StunServerMemory;

struct TrackEvent {
    std::shared_ptr<MediaStreamTrack> track;
    std::vector<std::shared_ptr<MediaStream>> streams;
};

// One WebRTC peer connection on GStreamer's webrtcbin (unified plan). It lives on the Qt
// thread that created it: call it there, and its signals arrive there, in the order the
// engine reported the events. Asynchronous results always complete, also when the
// connection is closed meanwhile (with an error then).
class PeerConnection : public QObject {
    Q_OBJECT

public:
    ~PeerConnection() override;

    QFuture<DescriptionResult> createOffer();
    QFuture<DescriptionResult> createAnswer();
    QFuture<VoidResult> setLocalDescription(const SessionDescription& description);
    QFuture<VoidResult> setRemoteDescription(const SessionDescription& description);
    // Checks the candidate and hands it to the ICE agent.
    VoidResult addIceCandidate(const IceCandidate& candidate);

    std::expected<std::shared_ptr<DataChannel>, Error> createDataChannel(const std::string& label,
                                                                         const DataChannelInit& init = {});
    // Sends a local track (video in H.264, audio in Opus) under the given stream ids.
    std::expected<std::shared_ptr<RtpSender>, Error> addTrack(std::shared_ptr<MediaStreamTrack> track,
                                                              const std::vector<std::string>& streamIds);
    const std::vector<std::shared_ptr<RtpSender>>& senders() const { return senders_; }

    QFuture<StatsResult> getStats();
    // Makes the decoders for the video this connection will receive now, off this thread, so
    // that its first packet finds them ready.
    void prepareToReceiveVideo();

    // Ends the connection: no signal is emitted afterwards, the data channels are closed
    // (the peer sees them close) and the pipeline is taken down off this thread. The future
    // completes once it is down.
    QFuture<void> close();

    PeerConnectionState connectionState() const { return connectionState_; }
    IceConnectionState iceConnectionState() const { return iceConnectionState_; }
    IceGatheringState iceGatheringState() const { return iceGatheringState_; }

Q_SIGNALS:
    void connectionStateChanged(lumaris::webrtc::PeerConnectionState state);
    void iceConnectionStateChanged(lumaris::webrtc::IceConnectionState state);
    void iceGatheringStateChanged(lumaris::webrtc::IceGatheringState state);
    void iceCandidate(const lumaris::webrtc::IceCandidate& candidate);
    void dataChannelReceived(std::shared_ptr<lumaris::webrtc::DataChannel> channel);
    void trackReceived(const lumaris::webrtc::TrackEvent& event);
    // A remote stream seen for the first time, after its first track was added to it.
    void streamAdded(std::shared_ptr<lumaris::webrtc::MediaStream> stream);

private:
    friend class PeerConnectionFactory;
    class Events;

    explicit PeerConnection(std::function<void(std::function<void()>)> scheduleTeardown);
    VoidResult start(const IceSettings& settings, const EngineOptions& options, StunServerMemory& stunServers);
    void handleRemoteTrack(std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& streamIds);

    std::function<void(std::function<void()>)> scheduleTeardown_;
    std::unique_ptr<Events> events_;
    std::shared_ptr<WebRtcSession> session_;
    std::vector<std::shared_ptr<RtpSender>> senders_;
    std::vector<std::shared_ptr<MediaStream>> remoteStreams_;
    std::vector<std::shared_ptr<MediaStreamTrack>> remoteTracks_;
    PeerConnectionState connectionState_ = PeerConnectionState::New;
    IceConnectionState iceConnectionState_ = IceConnectionState::New;
    IceGatheringState iceGatheringState_ = IceGatheringState::New;
    std::optional<QFuture<void>> closing_;
};

}  // namespace lumaris::webrtc
