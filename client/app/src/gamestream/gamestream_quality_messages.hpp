#pragma once

#include <QByteArray>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

// Control plaintexts of quality and display requests, and the host's replies to them; integers
// little-endian after the type byte and the 32-bit sequence:
//   3 quality v1            bitrate kbps u32, fps u32                                   13 bytes
//   8 quality v2/v3         version u8, dimensions u8, kbps u32, fps u32, w u16, h u16  19 bytes
//   6 display modes         -                                                            5 bytes
//   7 display resolution    width u16, height u16                                        9 bytes
//   0x11 display modes      current w u16, h u16, count n u8, n × (w, h, refresh u16)   10 + 6n
//   0x12 display change     accepted u8, width u16, height u16                          10 bytes
//   0x13 quality commit     width u32, height u32 [, kbps u32, fps u32 under v3]        13 or 21

inline constexpr std::uint8_t kQualityRequestV1Type = 3;
inline constexpr std::uint8_t kDisplayModesRequestType = 6;
inline constexpr std::uint8_t kDisplayResolutionRequestType = 7;
inline constexpr std::uint8_t kQualityRequestType = 8;
inline constexpr std::uint8_t kDisplayModesReplyType = 0x11;
inline constexpr std::uint8_t kDisplayChangeReplyType = 0x12;
inline constexpr std::uint8_t kQualityCommitReplyType = 0x13;

// What one quality request asks for; width and height are given together.
struct GsQualityRequestIntent {
    int bitrateKbps = 0;
    int fps = 0;
    std::optional<int> width;
    std::optional<int> height;

    bool operator==(const GsQualityRequestIntent&) const = default;
};

// What the host applied for one request: the size always, the rate and frame rate under quality
// protocol 3 only.
struct GsQualityCommit {
    std::uint32_t sequence = 0;
    int width = 0;
    int height = 0;
    std::optional<int> bitrateKbps;
    std::optional<int> fps;

    static std::expected<GsQualityCommit, GameStreamError> fromPacket(const QByteArray& plaintext);
    bool operator==(const GsQualityCommit&) const = default;
};

// The outcome of one quality request; `notSent()` for a request that never reached the wire.
struct GsQualityRequestResult {
    bool acknowledged = false;
    std::uint32_t sequence = 0;
    std::optional<GsQualityCommit> commit;
    GsQualityRequestIntent intent;

    static GsQualityRequestResult notSent() { return {}; }
    bool operator==(const GsQualityRequestResult&) const = default;
};

// A mode of the host's display; the current mode carries no refresh rate (0).
struct GsHostDisplayMode {
    int width = 0;
    int height = 0;
    int refreshRate = 0;

    bool operator==(const GsHostDisplayMode&) const = default;
};

struct GsHostDisplayModes {
    std::uint32_t sequence = 0;
    // Modes with a width and a height, in reply order.
    std::vector<GsHostDisplayMode> modes;
    std::optional<GsHostDisplayMode> current;
};

struct GsHostDisplayChange {
    std::uint32_t sequence = 0;
    bool accepted = false;
    int width = 0;
    int height = 0;
};

// The sequence of any control plaintext (bytes 1..4); nothing when it is shorter than 5 bytes.
std::optional<std::uint32_t> controlSequenceOf(const QByteArray& plaintext);

// Whether `a` is newer than `b` in the 32-bit wrap order.
bool isNewerGameStreamSequence(std::uint32_t a, std::uint32_t b);

std::expected<QByteArray, GameStreamError> encodeGameStreamQualityV2Request(int bitrateKbps, int fps,
                                                                            std::optional<int> width,
                                                                            std::optional<int> height,
                                                                            int protocolVersion, std::int64_t sequence);
QByteArray encodeGameStreamQualityV1Request(int bitrateKbps, int fps, std::uint32_t sequence);
QByteArray encodeGameStreamDisplayResolutionRequest(int width, int height, std::uint32_t sequence);

std::expected<GsHostDisplayModes, GameStreamError> parseGameStreamDisplayModes(const QByteArray& plaintext);
std::expected<GsHostDisplayChange, GameStreamError> parseGameStreamDisplayChange(const QByteArray& plaintext);

// The clean-link bitrate limit of a stream over the public internet: a base of 30000 (H.264),
// 20000 (H.265) or 16000 (AV1) kbps at 1080p60, scaled by pixels per second, held within
// 8000..80000; the requested rate held within 1..that limit.
int effectiveAndroidGameStreamCodecBitrateKbps(GsVideoCodec codec, int width, int height, int fps, int requestedKbps);

}  // namespace lumaris::app
