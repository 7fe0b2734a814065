#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "gamestream_video_receiver/strict_json.hpp"
#include "secret_bytes.hpp"

// The JSON documents a caller hands the receiver: its configuration at start and its commands.
namespace lumaris::native {

inline constexpr std::size_t kMaxConfigDocument = 4096;
inline constexpr std::size_t kMaxCommandDocument = 512;

inline constexpr std::uint64_t kMaxPacketsPerFrameLimit = 16384;
inline constexpr std::uint64_t kMaxBufferedFramesLimit = 8;
inline constexpr std::uint64_t kMaxBufferedVideoBytesLimit = 32u << 20;
inline constexpr std::uint64_t kMaxReceiveBufferBytes = 16u << 20;

// An IPv4 address with its first octet in the most significant byte.
using Ipv4 = std::uint32_t;

struct ReceiverConfig {
    service::SecretBytes<16> video_key;
    service::SecretBytes<16> iv;  // bytes 0..5 start every video nonce
    Ipv4 host_ip = 0;             // the only accepted source, and the punch target
    std::uint16_t host_port = 0;
    std::optional<std::uint32_t> session_id;  // carried in punches when present and not 0
    std::uint64_t receive_buffer_bytes = 0;
    std::uint64_t max_packets_per_frame = 0;
    std::uint64_t max_buffered_frames = 0;       // frames in assembly, and the reordering window
    std::uint64_t max_buffered_video_bytes = 0;  // shared by frames in assembly and queued frames
};

struct PunchCommand {};
struct RecoverCommand {};
struct StunCommand {
    Ipv4 host = 0;
    std::uint16_t port = 0;
    std::uint64_t request_id = 0;
};
using ReceiverCommand = std::variant<PunchCommand, RecoverCommand, StunCommand>;

// The configuration as an object of its nine camelCase keys (sessionId optional), or their
// values as an array in that order, with every value in its range. No size limit is applied.
std::expected<ReceiverConfig, DocumentError> parse_receiver_config(std::string_view text);

// {"command": "punch" | "recover" | "stun", ...}: punch and recover ignore other keys; stun
// takes host, port and an optional requestId and nothing else.
std::expected<ReceiverCommand, DocumentError> parse_receiver_command(std::string_view text);

// A dotted IPv4 address, four decimal octets.
std::optional<Ipv4> parse_ipv4(std::string_view text);

}  // namespace lumaris::native
