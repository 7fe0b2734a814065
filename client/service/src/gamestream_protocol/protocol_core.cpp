/*
 * Answers NVHTTP requests from a normalised configuration, the session guard and the locked
 * session state. handle_request first ties a relayed request to its authenticated viewer and then
 * dispatches by endpoint: server information and cancel are handled, while launch and punch get a
 * setup-required error. Server information is given to any viewer that passes the relay check, but
 * its pair status and display size depend on whether the query holds a valid admission.
 */
#include "gamestream_protocol/protocol_core.hpp"

#include <fmt/format.h>

#include <variant>

#include "gamestream_protocol/xml_text.hpp"

namespace lumaris::service {

namespace {

using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

constexpr std::uint32_t kMaxLumaPixelsHevc = 8294400;

// Each codec has its own bit, so the flags can be combined with OR. All three together give 0x301,
// which the reply prints in decimal as 769.
std::uint32_t codec_mode_flag(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return 0x1;
        case GsVideoCodec::H265:
            return 0x100;
        case GsVideoCodec::AV1:
            return 0x200;
    }
    return 0;
}

}  // namespace

std::expected<std::shared_ptr<PortableGameStreamProtocolCore>, ProtocolError> PortableGameStreamProtocolCore::create(
    PortableGameStreamProtocolConfig config, std::shared_ptr<GameStreamSessionGuard> guard,
    std::shared_ptr<const Clock> clock) {
    // Only a normalised configuration reaches the constructor, so the other methods rely on its
    // ranges without checking them again. The guard must not be null, as
    // query_holds_valid_admission calls through it.
    auto normalized = normalize_protocol_config(std::move(config));
    if (!normalized) return std::unexpected(normalized.error());
    return std::shared_ptr<PortableGameStreamProtocolCore>(
        new PortableGameStreamProtocolCore(std::move(*normalized), std::move(guard), std::move(clock)));
}

std::expected<PoisoningLock<PortableGameStreamProtocolCore::ProtocolState>, ProtocolError>
PortableGameStreamProtocolCore::lock_state() {
    auto state = state_.lock();
    // A failed lock becomes StateUnavailable, which error_response turns into a 500.
    if (!state) return std::unexpected(ProtocolError::of(ProtocolKind::StateUnavailable));
    return std::move(*state);
}

PortableNvHttpResponse PortableGameStreamProtocolCore::handle_request(PortableNvHttpRequest request,
                                                                      const NvHttpRequestOrigin& origin) {
    // A relayed request must name the viewer that the service authenticated, or one viewer could
    // act under another's uniqueid. This comes before the dispatch so that it covers every
    // endpoint. A direct request has no such identity to compare and goes on.
    if (const auto* relay = std::get_if<NvHttpRelayOrigin>(&origin)) {
        const auto uniqueid = request.query.find("uniqueid");
        if (!uniqueid || *uniqueid != relay->viewer_id) return unauthorized_response(request.endpoint);
    }
    switch (request.endpoint) {
        case NvHttpEndpoint::ServerInfo:
            return server_information(request.query);
        case NvHttpEndpoint::Cancel: {
            const auto cancelled = cancel_active_session(request.query, origin);
            if (cancelled && cancelled->removed) return cancel_accepted_response();
            // A cancel that succeeded without removing a session gets the same 401 as one that was
            // not authorised. Other errors keep their own status.
            if (cancelled || cancelled.error().kind() == ProtocolKind::LaunchNotAuthorized) {
                return unauthorized_response(NvHttpEndpoint::Cancel);
            }
            return error_response(cancelled.error());
        }
        case NvHttpEndpoint::Launch:
        case NvHttpEndpoint::Punch:
            break;
    }
    // This kind has no launch-specific body, so launch and punch both get the generic 503 without
    // a gamesession or punch element.
    return launch_error_response(ProtocolError::of(ProtocolKind::RuntimeSetupRequired));
}

// The three values must be present and well formed before the guard is asked, and the order of the
// tests keeps a missing one from being dereferenced. An error from the guard counts as no
// admission, so the caller sees only true or false.
bool PortableGameStreamProtocolCore::query_holds_valid_admission(const NvHttpQuery& query) {
    const auto host_id = query.find("hostid");
    const auto viewer_id = query.find("uniqueid");
    const auto token = query.find("launch_token");
    if (!host_id || !viewer_id || !token || !is_valid_gamestream_identifier(*host_id) ||
        !is_valid_gamestream_identifier(*viewer_id) || !is_well_formed_launch_token(*token)) {
        return false;
    }
    const auto valid = guard_->launch_admission_is_valid(*host_id, *viewer_id, *token);
    return valid && *valid;
}

PortableNvHttpResponse PortableGameStreamProtocolCore::server_information(const NvHttpQuery& query) {
    // The guard is asked before the state lock is taken, so the two are not held together here.
    const bool paired = query_holds_valid_admission(query);
    std::string_view state_text = "SUNSHINE_STATE_ERROR";
    // The lock lasts only for this block. If it can't be had, the error text stays and the reply
    // is still sent with status 200.
    if (auto state = state_.lock()) {
        state_text = (*state)->active_sessions.empty() ? "SUNSHINE_STATE_IDLE" : "SUNSHINE_STATE_BUSY";
    }
    std::uint32_t codec_modes = 0;
    bool hevc = false;
    for (const auto codec : config_.codecs) {
        codec_modes |= codec_mode_flag(codec);
        hevc = hevc || codec == GsVideoCodec::H265;
    }

    // The configured names are escaped because a valid hostname may contain "&" or "<". The
    // numbers and the fixed state text need no escaping.
    std::string document = fmt::format(
        "<root status_code=\"200\">\n"
        "    <hostname>{}</hostname>\n"
        "    <uniqueid>{}</uniqueid>\n"
        "    <PairStatus>{}</PairStatus>\n"
        "    <appversion>7.1.0</appversion>\n"
        "    <state>{}</state>\n"
        "    <currentgame>0</currentgame>\n"
        "    <ServerCodecModeSupport>{}</ServerCodecModeSupport>\n"
        "    <EncoderName>{}</EncoderName>\n",
        xml_escape(config_.hostname), xml_escape(config_.uniqueid), paired ? 1 : 0, state_text, codec_modes,
        xml_escape(config_.encoder_name));
    // Version 1 is expressed by leaving the element out; 2 and 3 are written as numbers.
    if (config_.quality_control_version >= 2) {
        document +=
            fmt::format("    <QualityControlVersion>{}</QualityControlVersion>\n", config_.quality_control_version);
    }
    // The display size is told only to a viewer with a valid admission. Normalisation leaves both
    // values set or both absent, and the test guards the dereferences below.
    if (paired && config_.display_width && config_.display_height) {
        document += fmt::format("    <DisplayWidth>{}</DisplayWidth>\n    <DisplayHeight>{}</DisplayHeight>\n",
                                *config_.display_width, *config_.display_height);
    }
    // The HEVC limit is 0 when H265 is not among the codecs, and both port elements carry the same
    // configured HTTPS port.
    document += fmt::format(
        "    <InputProtocolVersion>2</InputProtocolVersion>\n"
        "    <MaxLumaPixelsHEVC>{}</MaxLumaPixelsHEVC>\n"
        "    <HttpsPort>{}</HttpsPort>\n"
        "    <ExternalPort>{}</ExternalPort>\n"
        "    <mac>00:00:00:00:00:00</mac>\n"
        "    <LocalIP>{}</LocalIP>\n"
        "</root>",
        hevc ? kMaxLumaPixelsHevc : 0, config_.https_port, config_.https_port, config_.local_ip.to_string());
    return PortableNvHttpResponse::runtime_xml(200, document);
}

}  // namespace lumaris::service
