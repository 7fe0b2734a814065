#pragma once

// The GStreamer side of a peer connection: a pipeline around webrtcbin, the chains that
// send local tracks and decode received ones, and the data channels. webrtcbin's signals
// arrive on its own and on streaming threads; each is relayed to the owner's Qt thread
// through SessionEvents. Internal.

#include "data_channel_core.hpp"
#include "engine_options.hpp"
#include "gst_ref.hpp"
#include "owner_thread_relay.hpp"
#include "peer_connection_configuration.hpp"
#include "peer_connection_states.hpp"
#include "receive_chain.hpp"
#include "round_trip_probe.hpp"
#include "sdp_media_sections.hpp"
#include "send_chain.hpp"
#include "session_description.hpp"
#include "stats_conversion.hpp"
#include "stats_report.hpp"
#include "stun_server_memory.hpp"

#include <QFuture>
#include <QPromise>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace lumaris::webrtc {

// Runs on the owner's thread, each call in the order the engine reported the events.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void connectionState(PeerConnectionState state) = 0;
    virtual void iceConnectionState(IceConnectionState state) = 0;
    virtual void iceGatheringState(IceGatheringState state) = 0;
    virtual void iceCandidate(IceCandidate candidate) = 0;
    virtual void dataChannel(std::shared_ptr<DataChannelCore> channel) = 0;
    virtual void remoteTrack(std::shared_ptr<RemoteTrack> track, std::vector<std::string> streamIds) = 0;
};

class WebRtcSession : public std::enable_shared_from_this<WebRtcSession> {
public:
    static std::expected<std::shared_ptr<WebRtcSession>, Error> create(const IceSettings& settings,
                                                                       const EngineOptions& options,
                                                                       StunServerMemory& stunServers, QObject* owner,
                                                                       SessionEvents* events);
    ~WebRtcSession();

    QFuture<DescriptionResult> createDescription(SdpType type);
    QFuture<VoidResult> setDescription(bool local, const SessionDescription& description);
    VoidResult addIceCandidate(const IceCandidate& candidate);
    std::expected<std::shared_ptr<DataChannelCore>, Error> createDataChannel(const std::string& label,
                                                                             const DataChannelInit& init);
    std::expected<std::shared_ptr<SendChain>, Error> addSendChain(const std::shared_ptr<MediaStreamTrack>& track,
                                                                  const std::string& streamId);
    QFuture<StatsResult> getStats();

    std::shared_ptr<const std::atomic<bool>> closedFlag() const { return closed_; }
    // Owner thread.
    void prepareVideoDecoders();
    bool isClosed() const { return closed_->load(); }
    // Owner thread: from here on nothing is relayed and every operation fails as closed.
    void stopEvents();
    // Blocking and bounded, for a worker thread: closes the data channels so the peer sees
    // them go, then takes the pipeline down.
    void shutDown();

private:
    struct HeldDescription {
        bool local;
        SessionDescription description;
        std::shared_ptr<QPromise<VoidResult>> promise;
    };

    WebRtcSession(QObject* owner, SessionEvents* events, const EngineOptions& options);
    VoidResult start(const IceSettings& settings, StunServerMemory& stunServers);
    void chooseStunServer(const std::vector<StunServer>& servers, StunServerMemory& memory);
    void useStunServer(const StunServer& server);
    void onStunServersAnswered(const StunOutcome& outcome);
    QFuture<VoidResult> applyDescription(bool local, const SessionDescription& description);
    std::optional<double> timeSelectedPair(const SelectedPair& pair);
    void listen();
    // `remoteOffer`: the description applied was the remote peer's offer.
    void preferReceiveCodecs(bool remoteOffer);
    void watchDataTransport();
    void postIceConnectionState();

    static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data);
    static void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data);
    static void onDataIceState(GstWebRTCICETransport* transport, GParamSpec*, gpointer data);
    static void onIceGatheringState(GstElement* webrtc, GParamSpec*, gpointer data);
    static void onIceCandidate(GstElement* webrtc, guint mlineIndex, const gchar* candidate, gpointer data);
    static void onDataChannel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer data);
    static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);

    QObject* owner_;
    SessionEvents* events_;  // dereferenced only on the owner's thread
    const EngineOptions options_;
    std::shared_ptr<OwnerThreadRelay> relay_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    gst::Ref<GstElement> pipeline_;
    gst::Ref<GstElement> webrtc_;
    std::vector<gulong> handlers_;
    std::atomic<bool> down_{false};
    // Owner thread: the ICE agent takes its STUN server when the first description makes its
    // stream. It takes the one last known to answer; only while none is known yet does every
    // description wait, in order, for this connection's probe, within its limit.
    bool stunPending_ = false;
    bool descriptionApplied_ = false;
    std::vector<HeldDescription> heldDescriptions_;
    // webrtcbin sums up only the media transports' ICE states; a connection that carries
    // only data channels takes its state from the SCTP transport's ICE transport instead.
    std::atomic<IceConnectionState> mediaIceState_{IceConnectionState::New};
    std::atomic<IceConnectionState> dataIceState_{IceConnectionState::New};
    gst::Ref<GstWebRTCICETransport> dataIceTransport_;
    gulong dataIceHandler_ = 0;

    std::mutex mutex_;  // the members below are reached from GStreamer's threads too
    std::vector<SdpMediaSection> localSections_;
    std::vector<SdpMediaSection> remoteSections_;
    std::vector<gst::GRef<GstWebRTCDataChannel>> channels_;
    std::vector<std::shared_ptr<SendChain>> sendChains_;
    std::vector<std::shared_ptr<ReceiveChain>> receiveChains_;
    std::unique_ptr<RoundTripProbe> roundTripProbe_;  // made when the stats first need it
    std::unique_ptr<PreparedVideoDecoders> preparedDecoders_;
};

}  // namespace lumaris::webrtc
