/*
 * Builds the JSON objects that answer the host's methods from the records handed in. Apart from
 * the probe reply, which reports through ready and error, each builder gives its fields to
 * success() to gain the success flag. Socket addresses pass through one formatter, so the lists in
 * a start reply share the same text form.
 */
#include "gamestream_host_ffi/host_command_replies.hpp"

#include <algorithm>

namespace lumaris::native {

namespace {

using nlohmann::json;

json success(json reply) {
    reply["success"] = true;
    return reply;
}

}  // namespace

std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v4()) return address.to_v4().to_string() + ":" + std::to_string(port);
    auto v6 = address.to_v6();
    const auto scope = v6.scope_id();
    // Boost's own text for a scoped address already carries the scope, so it is cleared first and
    // then added once, as a number: scope 4 and port 5000 end the text with %4]:5000.
    v6.scope_id(0);
    std::string text = "[" + v6.to_string();
    if (scope != 0) text += "%" + std::to_string(scope);
    return text + "]:" + std::to_string(port);
}

json start_info_response(const service::PortableGameStreamHostStartInfo& info) {
    return success({
        {"running", true},
        {"local_ip", info.local_ip.to_string()},
        {"port", info.port},
        {"certificate_sha256", info.certificate_sha256},
        {"addresses", socket_addresses_to_strings(info.addresses)},
        {"udp_candidates",
         {{"video", socket_addresses_to_strings(info.video_candidates)},
          {"audio", socket_addresses_to_strings(info.audio_candidates)},
          {"control", socket_addresses_to_strings(info.control_candidates)}}},
        {"registration_generation", info.registration_generation},
    });
}

json probe_response(const HostProbeFacts& facts) {
    const auto& codecs = facts.capabilities.codecs;
    const bool h264 = std::ranges::find(codecs, service::GsVideoCodec::H264) != codecs.end();
    const bool audio = facts.capabilities.system_audio;
    const bool session = !facts.session_unavailable;
    // Only the answer 1 counts as granted, and without a usable session neither grant counts.
    const bool capture = session && facts.capture_authorized == 1;
    const bool input = session && facts.input_trusted == 1;
    const bool permitted = capture && input;
    // The first obstacle in this order is reported: session, permissions, then codec or audio. The
    // error stays null exactly when ready is true.
    json error = nullptr;
    if (!session) {
        error = *facts.session_unavailable;
    } else if (!permitted) {
        error = "Screen capture and input injection are not allowed on this computer";
    } else if (!h264 || !audio) {
        error = "H.264 capture or system audio (PulseAudio) is unavailable";
    }
    // With capture granted but input not, h264_capture can still be true while ready is false and
    // the permission error is set.
    return json{
        {"abi_version", 2},
        {"ready", permitted && h264 && audio},
        {"protected_control_plane", true},
        {"h264_capture", h264 && capture},
        {"video_udp", true},
        {"audio_udp", true},
        {"control_udp", true},
        {"input_injection", input},
        {"system_audio", audio},
        {"lifecycle_cleanup", true},
        {"error", std::move(error)},
    };
}

json authorize_response(const service::PortableGameStreamLaunchGrantWire& grant) {
    // The token is copied into an ordinary JSON string here, so the reply itself needs
    // wipe_json_strings once it is no longer used.
    return success({{"launch_token", std::string(grant.launch_token.view())},
                    {"expires_at_ms", grant.expires_at_ms},
                    {"host_id", grant.host_id}});
}

json control_response(const service::PortableNvHttpResponse& response) {
    // The success flag means the call was answered, whatever the status code. A body that is not
    // valid UTF-8 makes write_host_reply use its fixed fallback.
    return success({{"status_code", response.status_code()}, {"body", std::string(response.body())}});
}

json display_response(const service::GameStreamDisplaySelection& selection) {
    return success({{"restarted", selection.restarted},
                    {"display_id", selection.display_id},
                    {"width", selection.width},
                    {"height", selection.height}});
}

json session_snapshot_response(const std::vector<std::string>& viewers) {
    return success({{"paired_clients", viewers}});
}

json stopped_response() {
    return success({{"running", false}});
}

json success_response() {
    return success(json::object());
}

}  // namespace lumaris::native
