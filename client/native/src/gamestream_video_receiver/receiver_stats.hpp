#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gamestream_video_receiver/receiver_documents.hpp"
#include "lumaris_native_gs_video_receiver.h"

namespace lumaris::native {

// A receiver's counters and state, kept under its lock.
struct ReceiverStats {
    std::uint64_t packets_received = 0;  // shards that decrypted and were new to their frame
    std::uint64_t packets_lost = 0;      // missing shards of frames given up
    std::uint64_t incomplete_frames = 0;
    std::uint64_t fec_recovered = 0;   // parity blocks repaired
    std::uint64_t datagrams_seen = 0;  // from the host after the first punch
    std::uint64_t decrypt_failures = 0;
    std::uint64_t dropped_frames = 0;   // assembled frames refused or flushed by the queue
    std::uint64_t frames_received = 0;  // assembled frames offered to the queue
    std::int64_t last_frame_index = -1;
    std::int64_t last_keyframe_index = -1;
    std::uint64_t idr_serial = 0;  // recovery episodes begun
    bool awaiting_keyframe = true;
    std::size_t queued_frames = 0;
    std::size_t queued_bytes = 0;
    std::optional<std::string> reflexive_address;  // "a.b.c.d:port"
    bool stun_complete = false;
    std::uint64_t stun_request_id = 0;
    bool stopped = false;
    std::optional<std::string> error;
    std::uint16_t local_port = 0;
};

inline constexpr std::string_view kReceiveFailedError = "video socket receive failed";
inline constexpr std::string_view kReceiverStoppedError = "receiver stopped";
// Answered when a snapshot cannot be written at all.
inline constexpr std::string_view kSnapshotFailedDocument = R"({"stopped":true,"error":"snapshot failed"})";

// Compact JSON with the keys in their fixed order. Throws only when memory runs out.
std::string snapshot_json(const ReceiverStats& stats);

// What an unknown or stopped handle reports.
ReceiverStats stopped_receiver_stats();

LumarisGsReceiverStats stats_record(const ReceiverStats& stats);

// "a.b.c.d:port" exactly, port 0..65535 in decimal; nothing for anything else.
std::optional<std::pair<Ipv4, std::uint16_t>> parse_ipv4_socket_address(std::string_view text);
std::string format_ipv4_socket_address(Ipv4 address, std::uint16_t port);

}  // namespace lumaris::native
