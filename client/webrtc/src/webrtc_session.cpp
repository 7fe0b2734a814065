/*
 * Runs one peer connection on a GStreamer pipeline around a webrtcbin. create builds and starts
 * it; descriptions, candidates, data channels and send chains then go to webrtcbin, and its
 * promise replies come back as futures. Its signals arrive in static handlers that lock a weak
 * session pointer and post events to the owner through relay_. Section lists, channels and chains
 * are used from both sides, so mutex_ guards them. Closing takes two steps in this order:
 * stopEvents marks the session closed and ends its events, then shutDown drains the channels and
 * stops the pipeline.
 */
#include "webrtc_session.hpp"

#include "gst_runtime.hpp"
#include "gst_signal.hpp"
#include "promise_bridge.hpp"
#include "ready_future.hpp"
#include "sctp_senders.hpp"
#include "stats_conversion.hpp"
#include "webrtc_log.hpp"
#include "webrtcbin_enums.hpp"

#include <chrono>
#include <thread>

namespace lumaris::webrtc {
namespace {

using WeakSession = std::weak_ptr<WebRtcSession>;

// The jitter buffers hold packets this long before decoding: enough to reorder a LAN's
// packets, short enough for remote control.
constexpr guint kJitterBufferLatencyMs = 50;
// One deadline this far ahead covers all of shutDown's waits together: draining, idle SCTP senders
// and closing channels do not get a second each.
constexpr auto kChannelCloseLimit = std::chrono::milliseconds(1000);

Error closedError() {
    return Error{ErrorCode::Closed, {}};
}

// webrtcbin answers a failed operation with an "error" field.
std::optional<std::string> replyError(GstPromiseResult result, const GstStructure* reply) {
    // Any other result, interrupted or expired, brings no reply to look into, so it counts as a
    // failure by itself.
    if (result != GST_PROMISE_RESULT_REPLIED) return std::string("the peer connection was shut down");
    // A reply without a structure passes as success here; createDescription, which needs a field
    // from it, checks for null again.
    if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    // gst_structure_get hands out a copy of the error, which this owner frees.
    gst::ErrorRef error(raw);
    return std::string(error ? error->message : "unknown error");
}

gst::CapsRef receiveCaps(const std::string& media) {
    // Starts from empty caps, not from ANY: with no installed codec of this kind nothing is
    // acceptable, instead of everything.
    gst::CapsRef caps(gst_caps_new_empty());
    for (const ReceiveCodec& codec : installedReceiveCodecs()) {
        if (mediaKindName(codec.kind) != media) continue;
        // The caps take ownership of the new structure, so it is not freed here.
        gst_caps_append_structure(
            caps.get(), gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, media.c_str(), "encoding-name",
                                          G_TYPE_STRING, codec.encodingName.c_str(), "clock-rate", G_TYPE_INT,
                                          codec.clockRate, nullptr));
    }
    return caps;
}

// Looks the property up first because setting one that the installed libnice lacks raises a GLib
// warning; such an agent just keeps its default.
void setAgentFlag(GObject* agent, const char* name, gboolean value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), name) != nullptr) {
        g_object_set(agent, name, value, nullptr);
    }
}

void configureAgent(GstWebRTCICE* ice) {
    // An ICE implementation need not expose its agent; one that does not is left as it is.
    if (ice == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr) return;
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent == nullptr) return;
    // libnice would also ask the LAN's gateways for port mappings over UPnP; this engine
    // gathers host and STUN candidates only.
    setAgentFlag(agent, "upnp", FALSE);
    // Keepalives that need an answer: a path that dies (a NAT that changed its address) then
    // fails ICE, where unanswered indications would leave it "connected" for ever.
    setAgentFlag(agent, "keepalive-conncheck", TRUE);
    // g_object_get returned a reference of its own, which ends here.
    g_object_unref(agent);
}

// A sync handler runs on the thread that posts the message, so several threads may be in here at
// once; it keeps no state between calls.
GstBusSyncReply logBusMessage(GstBus*, GstMessage* message, gpointer) {
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
        GError* raw = nullptr;
        gchar* debug = nullptr;
        if (type == GST_MESSAGE_ERROR) {
            gst_message_parse_error(message, &raw, &debug);
        } else {
            gst_message_parse_warning(message, &raw, &debug);
        }
        // The parse calls allocate the error and the debug text for the caller; these two owners
        // free them.
        gst::ErrorRef error(raw);
        gst::StringRef details(debug);
        qCWarning(lcWebRtc) << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << (error ? error->message : "")
                            << (details ? details.get() : "");
    }
    // Nobody pops this bus: dropping every message keeps it from growing. A handler that drops a
    // message owns it; each one kept holds its source, and so the whole pipeline, alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace

std::expected<std::shared_ptr<WebRtcSession>, Error> WebRtcSession::create(const IceSettings& settings,
                                                                           const EngineOptions& options,
                                                                           StunServerMemory& stunServers,
                                                                           QObject* owner, SessionEvents* events) {
    ensureGstreamer();
    // start runs only once the shared pointer exists: listen calls weak_from_this, which would
    // still be empty inside the constructor. If start fails, the destructor takes down whatever
    // was built.
    std::shared_ptr<WebRtcSession> session(new WebRtcSession(owner, events, options));
    if (auto started = session->start(settings, stunServers); !started) return std::unexpected(started.error());
    return session;
}

WebRtcSession::WebRtcSession(QObject* owner, SessionEvents* events, const EngineOptions& options)
    : owner_(owner),
      events_(events),
      options_(options),
      relay_(std::make_shared<OwnerThreadRelay>(
          owner, ReceiveQueue::Limits{options.dataChannelReceiveLimit, options.connectionReceiveLimit})) {}

// Undoes only what is still in place, since a session can also end after a failed start or without
// shutDown. Handler ids already disconnected by stopEvents are gone from handlers_ and
// dataIceHandler_, and down_ marks a pipeline that is already stopped. GStreamer wants elements in
// the NULL state before their last reference goes.
WebRtcSession::~WebRtcSession() {
    for (const gulong handler : handlers_) g_signal_handler_disconnect(webrtc_.get(), handler);
    if (dataIceHandler_ != 0) g_signal_handler_disconnect(dataIceTransport_.get(), dataIceHandler_);
    if (pipeline_ && !down_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

VoidResult WebRtcSession::start(const IceSettings& settings, StunServerMemory& stunServers) {
    pipeline_ = gst::retain(gst_pipeline_new(nullptr));
    webrtc_ = gst::makeElement("webrtcbin");
    if (!webrtc_) return std::unexpected(Error{ErrorCode::MissingElement, "webrtcbin"});
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get());

    g_object_set(webrtc_.get(), "bundle-policy", bundlePolicy(settings.bundlePolicy), "latency", kJitterBufferLatencyMs,
                 nullptr);
    // A single server needs no choosing and is set at once. With two or more, chooseStunServer
    // decides, and it alone can make descriptions wait.
    if (settings.stunServers.size() == 1) {
        useStunServer(settings.stunServers.front());
    } else if (settings.stunServers.size() > 1) {
        chooseStunServer(settings.stunServers, stunServers);
    }
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
    gst::Ref<GstWebRTCICE> agent(ice);
    configureAgent(agent.get());
    // Without any address added, the agent gathers on all local ones; with some added, it keeps to
    // those.
    for (const std::string& address : settings.localAddresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(agent.get(), "add-local-ip-address", address.c_str(), &added);
        // A refused address fails the whole start. If it were skipped and no other was accepted,
        // gathering would spread to addresses that were not asked for.
        if (!added) return std::unexpected(Error{ErrorCode::InvalidConfiguration, "cannot use " + address});
    }

    gst::Ref<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    // Set before the pipeline starts, so that errors during start-up are logged too.
    gst_bus_set_sync_handler(bus.get(), &logBusMessage, nullptr, nullptr);
    // The signals are connected before the change to PLAYING, so none from the running pipeline is
    // missed.
    listen();
    // Only FAILURE is an error; a change that goes on asynchronously is reported differently and
    // is fine here.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return std::unexpected(Error{ErrorCode::MissingElement, "webrtcbin did not start"});
    }
    return {};
}

// The handlers hold a weak pointer, so a connected signal does not keep the session alive and a
// late one finds nothing to lock. The ids are kept for stopEvents or the destructor to disconnect.
void WebRtcSession::listen() {
    const WeakSession self = weak_from_this();
    GstElement* webrtc = webrtc_.get();
    handlers_ = {
        gst::connectHeld(webrtc, "notify::connection-state", G_CALLBACK(&WebRtcSession::onConnectionState), self),
        gst::connectHeld(webrtc, "notify::ice-connection-state", G_CALLBACK(&WebRtcSession::onIceConnectionState),
                         self),
        gst::connectHeld(webrtc, "notify::ice-gathering-state", G_CALLBACK(&WebRtcSession::onIceGatheringState), self),
        gst::connectHeld(webrtc, "on-ice-candidate", G_CALLBACK(&WebRtcSession::onIceCandidate), self),
        gst::connectHeld(webrtc, "on-data-channel", G_CALLBACK(&WebRtcSession::onDataChannel), self),
        gst::connectHeld(webrtc, "pad-added", G_CALLBACK(&WebRtcSession::onPadAdded), self),
    };
}

// Returns at once. The first lambda runs when webrtcbin answers the promise and turns the reply
// into a result: an error field fails it, otherwise the description is read from the field named
// after the type, "offer" or "answer".
QFuture<DescriptionResult> WebRtcSession::createDescription(SdpType type) {
    if (isClosed()) return readyFuture<DescriptionResult>(std::unexpected(closedError()));
    const char* field = type == SdpType::Offer ? "offer" : "answer";
    auto [promise, future] = gst::PromiseBridge<DescriptionResult>::make(
        [type, field](GstPromiseResult result, const GstStructure* reply) -> DescriptionResult {
            if (auto error = replyError(result, reply)) {
                return std::unexpected(Error{ErrorCode::NegotiationFailed, *error});
            }
            GstWebRTCSessionDescription* raw = nullptr;
            // A reply may carry no error and still no description, so the field and its pointer
            // are checked as well.
            if (reply == nullptr ||
                !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) || !raw) {
                return std::unexpected(Error{ErrorCode::NegotiationFailed, std::string("no ") + field + " was made"});
            }
            // The structure gives out a copy of the description, which this owner frees; the SDP
            // text is a separate allocation that takeString takes over.
            gst::SessionDescriptionRef description(raw);
            return SessionDescription{type, gst::takeString(gst_sdp_message_as_text(description->sdp))};
        },
        [] { return DescriptionResult(std::unexpected(closedError())); });
    g_signal_emit_by_name(webrtc_.get(), type == SdpType::Offer ? "create-offer" : "create-answer", nullptr, promise);
    // webrtcbin holds a reference of its own until it has replied; this drops the caller's.
    gst_promise_unref(promise);
    return future;
}

// Repeated calls keep the first set of decoders. onPadAdded uses it for streams that arrive after
// this call; earlier ones are attached without it.
void WebRtcSession::prepareVideoDecoders() {
    std::lock_guard lock(mutex_);
    if (!preparedDecoders_) preparedDecoders_ = std::make_unique<PreparedVideoDecoders>();
}

void WebRtcSession::useStunServer(const StunServer& server) {
    // An IPv6 address contains colons, so it goes into square brackets; otherwise the colon before
    // the port could not be told from the rest. Host names and IPv4 addresses stay as they are.
    const std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    const std::string uri = "stun://" + host + ":" + std::to_string(server.port);
    g_object_set(webrtc_.get(), "stun-server", uri.c_str(), nullptr);
}

void WebRtcSession::chooseStunServer(const std::vector<StunServer>& servers, StunServerMemory& memory) {
    const std::optional<StunOutcome> known = memory.known(servers);
    // There are three cases. A remembered server is set at once; a remembered outcome without a
    // server lets the connection go on with none; and if nothing is remembered, stunPending_ makes
    // setDescription hold descriptions until the answer comes.
    if (known && *known) useStunServer(**known);
    stunPending_ = !known;
    // Asked again for every connection: what answers changes with the network.
    memory.ask(servers, [relay = relay_, self = weak_from_this()](const StunOutcome& outcome) {
        // Goes through the relay like the events do, because the held descriptions and
        // stunPending_ are not guarded by mutex_. The weak pointer covers a session that is gone
        // by the time of the answer.
        relay->post([self, outcome] {
            if (auto session = self.lock()) session->onStunServersAnswered(outcome);
        });
    });
}

// A fresh answer still reaches this connection's agent until its stream is made; a server that
// no longer answers costs it nothing but the reflexive candidate that it cannot give.
void WebRtcSession::onStunServersAnswered(const StunOutcome& outcome) {
    // Returning here strands no held description: while any is held none has been applied, and for
    // a closed session stopEvents has answered them.
    if (isClosed() || descriptionApplied_) return;
    if (outcome) useStunServer(*outcome);
    // Cleared before the loop, so a description set from now on is applied directly and not queued
    // behind a list that nobody would work off again.
    if (!std::exchange(stunPending_, false)) return;
    // Handed on in the order they came, since an answer only makes sense after its offer.
    for (HeldDescription& held : std::exchange(heldDescriptions_, {})) {
        // The caller already has the future of held.promise, so the result of the real operation
        // is passed on into it.
        applyDescription(held.local, held.description).then([promise = held.promise](VoidResult result) {
            promise->addResult(std::move(result));
            promise->finish();
        });
    }
}

// While the STUN choice is pending, the description is copied and the caller gets a future that
// finishes later: with the real result from onStunServersAnswered, or with Closed from stopEvents.
QFuture<VoidResult> WebRtcSession::setDescription(bool local, const SessionDescription& description) {
    if (isClosed()) return readyFuture<VoidResult>(std::unexpected(closedError()));
    if (stunPending_) {
        auto promise = std::make_shared<QPromise<VoidResult>>();
        promise->start();
        heldDescriptions_.push_back(HeldDescription{local, description, promise});
        return promise->future();
    }
    return applyDescription(local, description);
}

QFuture<VoidResult> WebRtcSession::applyDescription(bool local, const SessionDescription& description) {
    descriptionApplied_ = true;
    auto message = parseSdp(description.sdp);
    if (!message) {
        return readyFuture<VoidResult>(
            std::unexpected(Error{ErrorCode::InvalidSessionDescription, "not a usable SDP"}));
    }
    // Read now, because message->release() below gives the parsed SDP away.
    auto sections = mediaSections(message->get());
    if (local) {
        // Candidates for this description may be reported before its promise is answered.
        std::lock_guard lock(mutex_);
        localSections_ = sections;
    }
    auto [promise, future] = gst::PromiseBridge<VoidResult>::make(
        [self = weak_from_this(), local, offer = description.type == SdpType::Offer, sections = std::move(sections)](
            GstPromiseResult result, const GstStructure* reply) mutable -> VoidResult {
            if (auto error = replyError(result, reply)) {
                return std::unexpected(Error{ErrorCode::NegotiationFailed, *error});
            }
            auto session = self.lock();
            // webrtcbin has applied the description even if the session is gone by now, so this is
            // not an error.
            if (!session) return {};
            // The remote sections change only after webrtcbin accepted the description: until then
            // addIceCandidate checks against the old ones, and a refused description leaves those
            // in place. The lock ends before preferReceiveCodecs, which takes it itself.
            if (!local) {
                {
                    std::lock_guard lock(session->mutex_);
                    session->remoteSections_ = std::move(sections);
                }
                session->preferReceiveCodecs(offer);
            }
            session->watchDataTransport();
            return {};
        },
        [] { return VoidResult(std::unexpected(closedError())); });
    // The new description takes ownership of the released SDP message and frees it along with
    // itself.
    GstWebRTCSessionDescription* gstDescription =
        gst_webrtc_session_description_new(gstSdpType(description.type), message->release());
    g_signal_emit_by_name(webrtc_.get(), local ? "set-local-description" : "set-remote-description", gstDescription,
                          promise);
    // The signal works on a copy, so the caller's description can be freed right after it.
    gst_webrtc_session_description_free(gstDescription);
    gst_promise_unref(promise);
    return future;
}

// A transceiver for a remote offer takes only what a local decoder can handle, so the answer
// never accepts a codec nothing here decodes.
void WebRtcSession::preferReceiveCodecs(bool remoteOffer) {
    // Copied so that mutex_ is not held during the calls into webrtcbin that follow.
    std::vector<SdpMediaSection> sections;
    {
        std::lock_guard lock(mutex_);
        sections = remoteSections_;
    }
    // False for data sections and for an index beyond the list, such as the G_MAXUINT of a
    // transceiver that has no section yet.
    const auto receives = [&sections](guint mline) {
        return mline < sections.size() && (sections[mline].media == "audio" || sections[mline].media == "video");
    };
    // Marks the sections that already have a transceiver. With audio, video and application
    // sections and a transceiver on section 0, the last loop makes one for section 1 only.
    std::vector<bool> covered(sections.size(), false);
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "get-transceivers", &transceivers);
    for (guint index = 0; transceivers != nullptr && index < transceivers->len; ++index) {
        auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, index);
        GstCaps* preferences = nullptr;
        guint mline = G_MAXUINT;
        g_object_get(transceiver, "codec-preferences", &preferences, "mlineindex", &mline, nullptr);
        gst::CapsRef existing(preferences);
        if (mline < covered.size()) covered[mline] = true;
        // Preferences already set stay: addSendChain limits its transceiver to what the chain
        // produces, and a wider list would let the peer choose a codec that the chain does not
        // send.
        if (existing || !receives(mline)) continue;
        const gst::CapsRef caps = receiveCaps(sections[mline].media);
        g_object_set(transceiver, "codec-preferences", caps.get(), nullptr);
    }
    if (transceivers != nullptr) g_array_unref(transceivers);
    // An answer covers sections that a local offer brought up, so only an offer can bring one
    // without a transceiver.
    if (!remoteOffer) return;
    // webrtcbin makes the transceivers of an offer's sections only as it answers, and then accepts
    // the offer's first codec, decodable or not; the answer takes one made here beforehand instead.
    for (guint mline = 0; mline < sections.size(); ++mline) {
        if (covered[mline] || !receives(mline)) continue;
        const gst::CapsRef caps = receiveCaps(sections[mline].media);
        GstWebRTCRTPTransceiver* made = nullptr;
        g_signal_emit_by_name(webrtc_.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                              caps.get(), &made);
        // The signal returns a reference for the caller, which is dropped at once; webrtcbin keeps
        // the transceiver.
        gst::Ref<GstWebRTCRTPTransceiver> owned(made);
    }
}

// webrtcbin's thread, once a description is applied: the SCTP transport exists from then on.
void WebRtcSession::watchDataTransport() {
    // Pairs with stopEvents, which sets closed_ before it takes this lock. Either closed_ is seen
    // here and nothing is connected, or the handler id is stored in time for stopEvents to
    // disconnect it.
    std::lock_guard lock(mutex_);
    // This runs after each applied description; once the transport has been found, later runs stop
    // here.
    if (dataIceTransport_ || closed_->load()) return;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc_.get(), "sctp-transport", &sctp, nullptr);
    gst::Ref<GstWebRTCSCTPTransport> ownedSctp(sctp);
    // A missing link in the chain from SCTP over DTLS to ICE ends the attempt. dataIceTransport_
    // then stays empty, so the next description tries again.
    if (!sctp) return;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst::Ref<GstWebRTCDTLSTransport> ownedDtls(dtls);
    if (!dtls) return;
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    if (!ice) return;
    // Takes over the reference from g_object_get, which keeps the transport alive until its
    // handler has been disconnected.
    dataIceTransport_.reset(ice);
    dataIceHandler_ = gst::connectHeld(ice, "notify::state", G_CALLBACK(&WebRtcSession::onDataIceState),
                                       WeakSession(weak_from_this()));
}

// The media state wins as soon as it has left New; until then the data transport's state stands
// in. Media New with data Connected gives Connected, while media Checking with data Connected
// gives Checking. The same state can be posted twice in a row, because either side's change leads
// here.
void WebRtcSession::postIceConnectionState() {
    const IceConnectionState media = mediaIceState_.load();
    const IceConnectionState state = media != IceConnectionState::New ? media : dataIceState_.load();
    relay_->post([events = events_, state] { events->iceConnectionState(state); });
}

VoidResult WebRtcSession::addIceCandidate(const IceCandidate& candidate) {
    if (isClosed()) return std::unexpected(closedError());
    std::string_view line = candidate.candidate;
    // Accepts the SDP attribute form too: a=candidate:... is cut to candidate:... before the
    // checks.
    if (line.starts_with("a=")) line.remove_prefix(2);
    // A NUL would cut the C string short, and a line break would let one candidate carry further
    // lines. An empty candidate fails on the missing prefix.
    if (!line.starts_with("candidate:") || line.find('\0') != std::string_view::npos ||
        line.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(Error{ErrorCode::InvalidIceCandidate, "not a candidate line"});
    }
    std::optional<unsigned> index;
    {
        std::lock_guard lock(mutex_);
        // Looked up in the remote description applied last, so a candidate that comes before its
        // description has no section to go to.
        index = sectionIndex(remoteSections_, candidate.sdpMid, candidate.sdpMLineIndex);
    }
    if (!index) {
        return std::unexpected(
            Error{ErrorCode::InvalidIceCandidate, "no such media section in the remote description"});
    }
    const std::string text(line);
    g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", *index, text.c_str());
    // The signal gives no verdict: success means that the candidate was handed over, not that it
    // leads to a connection.
    return {};
}

std::expected<std::shared_ptr<DataChannelCore>, Error> WebRtcSession::createDataChannel(const std::string& label,
                                                                                        const DataChannelInit& init) {
    if (isClosed()) return std::unexpected(closedError());
    auto invalid = [](const char* detail) {
        return std::unexpected(Error{ErrorCode::InvalidDataChannelOptions, detail});
    };
    // The label's length travels in a 16-bit field when the channel is opened, hence the limit; a
    // NUL would end the C string early.
    if (label.size() > 65535 || label.find('\0') != std::string::npos) return invalid("label");
    if (init.maxRetransmits && init.maxPacketLifeTime) {
        return invalid("maxRetransmits and maxPacketLifeTime exclude each other");
    }
    // Zero is a valid limit and means no retransmission at all; an unset value leaves the option
    // out of the structure below.
    if (init.maxRetransmits && (*init.maxRetransmits < 0 || *init.maxRetransmits > 65535)) {
        return invalid("maxRetransmits");
    }
    if (init.maxPacketLifeTime && (*init.maxPacketLifeTime < 0 || *init.maxPacketLifeTime > 65535)) {
        return invalid("maxPacketLifeTime");
    }
    // Stream id 65535 is reserved, so 65534 is the last usable one. Unless the channel is
    // negotiated, an id in init is ignored and not passed on.
    if (init.negotiated && (!init.id || *init.id < 0 || *init.id > 65534)) {
        return invalid("a negotiated channel needs an id from 0 to 65534");
    }

    gst::StructureRef options(gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, init.ordered,
                                                "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated",
                                                G_TYPE_BOOLEAN, init.negotiated, nullptr));
    if (init.maxRetransmits)
        gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    if (init.maxPacketLifeTime) {
        gst_structure_set(options.get(), "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
    }
    if (init.negotiated) gst_structure_set(options.get(), "id", G_TYPE_INT, *init.id, nullptr);

    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options.get(), &raw);
    if (raw == nullptr) return invalid("webrtcbin refused the channel");
    // Takes over the reference that the signal returned. channels_ gets one of its own below, so
    // shutDown finds the channel whatever happens to its core.
    gst::GRef<GstWebRTCDataChannel> channel(raw);
    {
        std::lock_guard lock(mutex_);
        channels_.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(raw)));
    }
    return DataChannelCore::attach(channel.get(), pipeline_.get(), relay_);
}

std::expected<std::shared_ptr<SendChain>, Error> WebRtcSession::addSendChain(
    const std::shared_ptr<MediaStreamTrack>& track, const std::string& streamId) {
    if (isClosed()) return std::unexpected(closedError());
    auto created = SendChain::create(track->kind());
    if (!created) return std::unexpected(created.error());
    std::shared_ptr<SendChain> chain = std::move(*created);

    // webrtcbin numbers the pad itself and ties it to a transceiver, which is read back below.
    gst::Ref<GstPad> sink(gst_element_request_pad_simple(webrtc_.get(), "sink_%u"));
    if (!sink) return std::unexpected(Error{ErrorCode::NegotiationFailed, "webrtcbin gave no sink pad"});
    g_object_set(sink.get(), "msid", streamId.c_str(), nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    gst::Ref<GstWebRTCRTPTransceiver> owned(transceiver);
    const gst::CapsRef caps = chain->rtpCaps();
    // Offers only the format that this chain produces, and so must be set before a description is
    // made. It also makes preferReceiveCodecs leave this transceiver alone.
    g_object_set(transceiver, "codec-preferences", caps.get(), nullptr);

    // Pads link only between elements with a common parent, so the chain enters the pipeline
    // before it is linked.
    gst_bin_add(GST_BIN(pipeline_.get()), chain->bin());
    gst::Ref<GstPad> source(gst_element_get_static_pad(chain->bin(), "src"));
    // On failure both the chain and the requested pad go back, so webrtcbin is not left with a pad
    // that nothing feeds.
    if (gst_pad_link(source.get(), sink.get()) != GST_PAD_LINK_OK) {
        gst_bin_remove(GST_BIN(pipeline_.get()), chain->bin());
        gst_element_release_request_pad(webrtc_.get(), sink.get());
        return std::unexpected(Error{ErrorCode::NegotiationFailed, "could not link the track to webrtcbin"});
    }
    // The pipeline is already running, and an element added later does not follow its state by
    // itself.
    gst_element_sync_state_with_parent(chain->bin());
    // The track comes last, when the chain is linked and started and its media has somewhere to
    // go.
    chain->setTrack(track);
    std::lock_guard lock(mutex_);
    sendChains_.push_back(chain);
    return chain;
}

// Joins webrtcbin's reply with figures that the session counts itself. When the reply arrives, the
// receive chains' counters are collected, and convertStats merges both and asks timeSelectedPair
// for the round-trip time of the selected pair.
QFuture<StatsResult> WebRtcSession::getStats() {
    if (isClosed()) return readyFuture<StatsResult>(std::unexpected(closedError()));
    auto [promise, future] = gst::PromiseBridge<StatsResult>::make(
        [self = weak_from_this()](GstPromiseResult result, const GstStructure* reply) -> StatsResult {
            if (auto error = replyError(result, reply)) {
                return std::unexpected(Error{ErrorCode::StatsUnavailable, *error});
            }
            std::vector<ReceiverStats> receivers;
            // mutex_ is held in this block only, because convertStats calls back into
            // timeSelectedPair, which takes it again.
            if (auto session = self.lock()) {
                std::lock_guard lock(session->mutex_);
                // One point in time for all receivers, so that their frame rates refer to the same
                // moment.
                const auto now = ReceiveCounters::Clock::now();
                for (const auto& chain : session->receiveChains_) {
                    // Without an SSRC there is nothing to match the chain to webrtcbin's entries
                    // by, so it is left out.
                    if (!chain->ssrc()) continue;
                    ReceiveCounters& counters = chain->track()->counters();
                    receivers.push_back(ReceiverStats{
                        *chain->ssrc(), std::string(mediaKindName(chain->codec().kind)), chain->codec().mimeType,
                        counters.framesReceived(), counters.framesDecoded(), counters.framesPerSecond(now),
                        counters.width(), counters.height(), decoderImplementationName(chain->codec().decoder)});
                }
            }
            return convertStats(reply, receivers, [&](const SelectedPair& pair) -> std::optional<double> {
                auto session = self.lock();
                return session ? session->timeSelectedPair(pair) : std::nullopt;
            });
        },
        [] { return StatsResult(std::unexpected(closedError())); });
    g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    return future;
}

// webrtcbin's thread, while statistics are made.
std::optional<double> WebRtcSession::timeSelectedPair(const SelectedPair& pair) {
    const auto local = SocketAddress::fromText(pair.localAddress, 0);
    const auto remote = SocketAddress::fromText(pair.remoteAddress, static_cast<std::uint16_t>(pair.remotePort));
    if (!local || !remote) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Checked under the lock that shutDown resets the probe with; a request that comes late cannot
    // make a new probe after that.
    if (closed_->load()) return std::nullopt;
    // Made on the first request, so a connection whose statistics nobody asks for has no probe. It
    // is aimed anew each time because the selected pair can change.
    if (!roundTripProbe_) roundTripProbe_ = std::make_unique<RoundTripProbe>();
    roundTripProbe_->aim(*local, *remote);
    const auto latest = roundTripProbe_->latest();
    // As long as there is no measurement, the statistics go without this time.
    if (!latest) return std::nullopt;
    // In seconds: 12 ms gives 0.012.
    return std::chrono::duration<double>(*latest).count();
}

void WebRtcSession::stopEvents() {
    // Set first, so that new calls are refused and watchDataTransport connects nothing more while
    // the rest is taken down.
    closed_->store(true);
    relay_->close();
    // These futures have to be finished here, as onStunServersAnswered returns early for a closed
    // session.
    for (HeldDescription& held : std::exchange(heldDescriptions_, {})) {
        held.promise->addResult(std::unexpected(closedError()));
        held.promise->finish();
    }
    // Taking the ids out keeps the destructor from disconnecting them again. Disconnecting does
    // not wait for a handler that is already running; the shared pointer which that one locked
    // keeps the session alive until it returns.
    for (const gulong handler : std::exchange(handlers_, {})) g_signal_handler_disconnect(webrtc_.get(), handler);
    std::lock_guard lock(mutex_);
    if (dataIceHandler_ != 0) g_signal_handler_disconnect(dataIceTransport_.get(), std::exchange(dataIceHandler_, 0));
}

// Blocks its thread while it waits. It needs stopEvents to have run, since closed_ is what keeps
// the round-trip probe from being made again.
void WebRtcSession::shutDown() {
    // Bare pointers are enough here: channels_ holds a reference to each of them.
    std::vector<GstWebRTCDataChannel*> open;
    {
        std::lock_guard lock(mutex_);
        // Collected under the lock but waited for without it, so handlers that need mutex_ are not
        // held up by the sleeping below.
        for (const auto& channel : channels_) {
            if (readyState(channel.get()) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) open.push_back(channel.get());
        }
    }
    // What was sent last (a final answer before the session ends) reaches the association first.
    const auto deadline = std::chrono::steady_clock::now() + kChannelCloseLimit;
    for (GstWebRTCDataChannel* channel : open) {
        // Looked at every 5 ms. With a peer that has vanished the buffer may never empty, which is
        // why the deadline ends the wait.
        while (bufferedAmount(channel) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // An empty channel buffer only means that the data has moved on into the SCTP elements, so
    // those are waited for too, up to the same deadline.
    awaitSctpSendersIdle(GST_BIN(pipeline_.get()), deadline);
    std::vector<GstWebRTCDataChannel*> closing;
    {
        std::lock_guard lock(mutex_);
        // The states are read afresh, because the peer may have closed a channel during the waits.
        // One that is already closing is only waited for.
        for (const auto& channel : channels_) {
            const GstWebRTCDataChannelState current = readyState(channel.get());
            if (current == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(channel.get());
            if (current == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || current == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
                closing.push_back(channel.get());
            }
        }
    }
    // The close call only starts the closing, so the pipeline has to keep running until it is
    // done. If the deadline has passed already, this falls through at once.
    for (GstWebRTCDataChannel* channel : closing) {
        while (readyState(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    {
        // Under the lock, because timeSelectedPair may be using the probe on webrtcbin's thread at
        // this moment.
        std::lock_guard lock(mutex_);
        roundTripProbe_.reset();
    }
    // The change to NULL waits for the streaming threads, and a sender that is still blocked would
    // keep it from returning.
    releaseBlockedSctpSenders(GST_BIN(pipeline_.get()));
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    // Tells the destructor that the pipeline needs no further state change.
    down_ = true;
}

void WebRtcSession::onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    if (!self) return;
    GstWebRTCPeerConnectionState raw{};
    // The notification carries no value, so the state is read back. If it has changed again since,
    // the newer state is the one reported.
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    self->relay_->post([events = self->events_, state = connectionState(raw)] { events->connectionState(state); });
}

void WebRtcSession::onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    if (!self) return;
    GstWebRTCICEConnectionState raw{};
    g_object_get(webrtc, "ice-connection-state", &raw, nullptr);
    // Stored before the call, which combines it with the data transport's state.
    self->mediaIceState_ = iceConnectionState(raw);
    self->postIceConnectionState();
}

// Follows the transport under the data channels. Its state reaches the owner only while the media
// state is still New.
void WebRtcSession::onDataIceState(GstWebRTCICETransport* transport, GParamSpec*, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    if (!self) return;
    GstWebRTCICEConnectionState raw{};
    g_object_get(transport, "state", &raw, nullptr);
    self->dataIceState_ = iceConnectionState(raw);
    self->postIceConnectionState();
}

void WebRtcSession::onIceGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    if (!self) return;
    GstWebRTCICEGatheringState raw{};
    g_object_get(webrtc, "ice-gathering-state", &raw, nullptr);
    self->relay_->post([events = self->events_, state = iceGatheringState(raw)] { events->iceGatheringState(state); });
}

void WebRtcSession::onIceCandidate(GstElement*, guint mlineIndex, const gchar* candidate, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    // An empty candidate names no address and is not passed on.
    if (!self || candidate == nullptr || candidate[0] == '\0') return;
    IceCandidate event{candidate, std::nullopt, static_cast<int>(mlineIndex)};
    {
        std::lock_guard lock(self->mutex_);
        // applyDescription stores the local sections before webrtcbin gets the description, so
        // they are in place when its candidates arrive. A section without a mid leaves sdpMid
        // unset, and the index alone names it.
        if (mlineIndex < self->localSections_.size() && !self->localSections_[mlineIndex].mid.empty()) {
            event.sdpMid = self->localSections_[mlineIndex].mid;
        }
    }
    self->relay_->post([events = self->events_, event = std::move(event)] { events->iceCandidate(event); });
}

void WebRtcSession::onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    if (!self) return;
    {
        // Kept so that shutDown also drains and closes the channels that the peer opened.
        std::lock_guard lock(self->mutex_);
        self->channels_.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    }
    // Listening starts here, on the announcing thread, so no message that follows is missed.
    auto core = DataChannelCore::attach(channel, self->pipeline_.get(), self->relay_);
    self->relay_->post([events = self->events_, core = std::move(core)] { events->dataChannel(core); });
}

void WebRtcSession::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    const auto self = gst::held<WeakSession>(data).lock();
    // The sink pads that addSendChain requests are announced here as well; only source pads carry
    // received media.
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;

    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(pad, "transceiver", &raw, nullptr);
    gst::Ref<GstWebRTCRTPTransceiver> transceiver(raw);
    // Without a transceiver this stays beyond every section, and the default section with its
    // empty fields is used.
    guint mline = G_MAXUINT;
    if (transceiver) g_object_get(transceiver.get(), "mlineindex", &mline, nullptr);
    SdpMediaSection section;
    {
        std::lock_guard lock(self->mutex_);
        if (mline < self->remoteSections_.size()) section = self->remoteSections_[mline];
    }
    // A track that the SDP gives no id gets one from its kind and section: video in section 1
    // becomes remote-video-1.
    std::string trackId =
        !section.trackId.empty() ? section.trackId : "remote-" + section.media + "-" + std::to_string(mline);
    PreparedVideoDecoders* prepared = nullptr;
    {
        std::lock_guard lock(self->mutex_);
        // prepareVideoDecoders never replaces a set once made, so the pointer stays good after the
        // lock ends, and self keeps its owner alive.
        prepared = self->preparedDecoders_.get();
    }
    auto chain =
        ReceiveChain::attach(self->pipeline_.get(), pad, std::move(trackId), self->options_.audioOutput, prepared);
    // A stream that cannot be decoded is logged and yields no track; the connection and its other
    // streams go on.
    if (!chain) {
        qCWarning(lcWebRtc) << "received stream not decoded:" << chain.error().message().c_str();
        return;
    }
    std::vector<std::string> streamIds;
    // In an SDP a lone hyphen as the stream id means that the track belongs to no stream, so the
    // list stays empty.
    if (!section.streamId.empty() && section.streamId != "-") streamIds.push_back(section.streamId);
    {
        std::lock_guard lock(self->mutex_);
        // Stored before the event is posted, so getStats knows the receiver by the time the owner
        // learns of the track.
        self->receiveChains_.push_back(*chain);
    }
    self->relay_->post([events = self->events_, track = (*chain)->track(), streamIds = std::move(streamIds)] {
        events->remoteTrack(track, streamIds);
    });
}

}  // namespace lumaris::webrtc
