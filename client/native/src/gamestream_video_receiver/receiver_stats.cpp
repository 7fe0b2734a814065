/*
 * Converts a ReceiverStats into JSON text or into the flat LumarisGsReceiverStats record, and IPv4
 * socket addresses to and from text. The stats hold the reflexive address as text, so the JSON
 * copies it, while the record parses it back into numbers. Nothing here locks, so the caller must
 * pass stats that no other thread is changing.
 */
#include "gamestream_video_receiver/receiver_stats.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace lumaris::native {

namespace {

// An absent text becomes JSON null, so its key is still written.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string snapshot_json(const ReceiverStats& stats) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json document;
    document["packetsReceived"] = stats.packets_received;
    document["packetsLost"] = stats.packets_lost;
    document["incompleteFrames"] = stats.incomplete_frames;
    document["fecRecovered"] = stats.fec_recovered;
    document["datagramsSeen"] = stats.datagrams_seen;
    document["decryptFailures"] = stats.decrypt_failures;
    document["droppedFrames"] = stats.dropped_frames;
    document["framesReceived"] = stats.frames_received;
    document["lastFrameIndex"] = stats.last_frame_index;
    document["lastKeyframeIndex"] = stats.last_keyframe_index;
    document["idrSerial"] = stats.idr_serial;
    document["awaitingKeyframe"] = stats.awaiting_keyframe;
    document["queuedFrames"] = stats.queued_frames;
    document["queuedBytes"] = stats.queued_bytes;
    document["reflexiveAddress"] = optional_text(stats.reflexive_address);
    document["stunComplete"] = stats.stun_complete;
    document["stunRequestId"] = stats.stun_request_id;
    document["stopped"] = stats.stopped;
    document["error"] = optional_text(stats.error);
    document["localPort"] = stats.local_port;
    return document.dump();
}

ReceiverStats stopped_receiver_stats() {
    // The other fields keep their defaults, such as -1 for both frame indexes and true for
    // awaiting_keyframe.
    ReceiverStats stats;
    stats.stopped = true;
    stats.error = std::string(kReceiverStoppedError);
    return stats;
}

LumarisGsReceiverStats stats_record(const ReceiverStats& stats) {
    // An address that is absent or does not parse ends up as address 0 and port 0 in the record.
    // The record also carries only whether there is an error, not its text.
    const auto reflexive = stats.reflexive_address ? parse_ipv4_socket_address(*stats.reflexive_address) : std::nullopt;
    return {
        .packets_received = stats.packets_received,
        .packets_lost = stats.packets_lost,
        .incomplete_frames = stats.incomplete_frames,
        .fec_recovered = stats.fec_recovered,
        .datagrams_seen = stats.datagrams_seen,
        .decrypt_failures = stats.decrypt_failures,
        .dropped_frames = stats.dropped_frames,
        .frames_received = stats.frames_received,
        .idr_serial = stats.idr_serial,
        .last_frame_index = stats.last_frame_index,
        .last_keyframe_index = stats.last_keyframe_index,
        .queued_frames = stats.queued_frames,
        .queued_bytes = stats.queued_bytes,
        .reflexive_ipv4 = reflexive ? reflexive->first : 0,
        .reflexive_port = reflexive ? reflexive->second : std::uint16_t{0},
        .local_port = stats.local_port,
        .awaiting_keyframe = stats.awaiting_keyframe,
        .stun_complete = stats.stun_complete,
        .stopped = stats.stopped,
        .has_error = stats.error.has_value(),
        .stun_request_id = stats.stun_request_id,
    };
}

std::optional<std::pair<Ipv4, std::uint16_t>> parse_ipv4_socket_address(std::string_view text) {
    // Splits at the last colon, so any earlier one stays in the address part for parse_ipv4 to
    // judge.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = parse_ipv4(text.substr(0, colon));
    const auto port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    // from_chars takes no sign or leading space for an unsigned type. It reports 65536 as out of
    // range for 16 bits, and for "80x" it stops before the x, which the end check below refuses.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!address || port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) {
        return std::nullopt;
    }
    return std::pair{*address, port};
}

std::string format_ipv4_socket_address(Ipv4 address, std::uint16_t port) {
    return fmt::format("{}.{}.{}.{}:{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff,
                       port);
}

}  // namespace lumaris::native
