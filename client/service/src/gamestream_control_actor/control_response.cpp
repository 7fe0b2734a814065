/*
 * Turns the host runtime's typed answers into the plaintext bytes of a control response.
 * encode_response_plaintext picks the encoder for the answer held in the variant; each encoder
 * checks its values, writes the common header and appends its fields. Nothing here encrypts, sends
 * or keeps state, and a refused answer yields an error text instead of a partial message.
 */
#include "gamestream_control_actor/control_response.hpp"

#include <limits>

namespace lumaris::service {

namespace {

using Response = PortableGameStreamControlResponse;
using Encoded = std::expected<std::vector<std::uint8_t>, std::string_view>;

constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kDisplayModes = 0x11;
constexpr std::uint8_t kDisplayResolution = 0x12;
constexpr std::uint8_t kQuality = 0x13;
constexpr std::size_t kMaxDisplayModes = 255;
constexpr std::uint32_t kWireU16Max = std::numeric_limits<std::uint16_t>::max();

// Low byte first: 1920 is 0x0780 and goes out as 80 07. Bits above the sixteenth are dropped
// silently, so wider values need a range check before the call.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first, which together with put_u16 makes the whole number little-endian.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

// Reserves only the header's size; the vector grows when an encoder appends its fields.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t sequence) {
    std::vector<std::uint8_t> out;
    out.reserve(kControlHeaderSize);
    out.push_back(type);
    put_u32(out, sequence);
    return out;
}

Encoded encode(std::uint32_t sequence, const Response::GenericAck&) {
    return generic_ack_plaintext(sequence);
}

Encoded encode(std::uint32_t sequence, const Response::DisplayResolution& answer) {
    if (answer.width == 0 || answer.height == 0) return std::unexpected("display response dimensions must be positive");
    auto out = header(kDisplayResolution, sequence);
    out.push_back(answer.status);
    put_u16(out, answer.width);
    put_u16(out, answer.height);
    return out;
}

Encoded encode(std::uint32_t sequence, const Response::Quality& answer) {
    if (answer.width < 1 || answer.width > kMaxQualityWidth || answer.height < 1 || answer.height > kMaxQualityHeight) {
        return std::unexpected("quality dimensions are outside the protocol bounds");
    }
    // A v1 session has no quality answer to encode, so it is refused rather than sent in the v2
    // layout.
    if (answer.protocol == GameStreamQualityProtocol::V1) {
        return std::unexpected("quality commit is unavailable for protocol v1");
    }
    // Only v3 carries the rates, so only there are they checked; a v2 answer may leave them at 0.
    const bool with_rates = answer.protocol == GameStreamQualityProtocol::V3;
    if (with_rates && (answer.bitrate_kbps < 1 || answer.bitrate_kbps > kMaxQualityBitrateKbps ||
                       answer.frame_rate < 1 || answer.frame_rate > kMaxQualityFrameRate)) {
        return std::unexpected("quality bitrate or FPS is outside the protocol bounds");
    }
    auto out = header(kQuality, sequence);
    put_u32(out, answer.width);
    put_u32(out, answer.height);
    if (with_rates) {
        put_u32(out, answer.bitrate_kbps);
        put_u32(out, answer.frame_rate);
    }
    return out;
}

Encoded encode(std::uint32_t sequence, const Response::DisplayModes& answer) {
    // The count travels in one byte, so 256 modes would be written as 0.
    if (answer.modes.size() > kMaxDisplayModes) return std::unexpected("too many display modes");
    const auto current = answer.current.value_or(GameStreamDimensions{});
    // An unknown current mode is sent as 0, 0. A known one with a zero side is refused, so that
    // the receiver cannot mistake it for unknown.
    if (answer.current && (current.width == 0 || current.height == 0)) {
        return std::unexpected("current display dimensions must be positive");
    }
    auto out = header(kDisplayModes, sequence);
    put_u16(out, current.width);
    put_u16(out, current.height);
    out.push_back(static_cast<std::uint8_t>(answer.modes.size()));
    // A bad mode drops the whole answer, including the entries already written. Two good modes
    // give 10 + 2 x 6 = 22 bytes. A refresh of 0 is accepted, unlike a zero width or height.
    for (const auto& mode : answer.modes) {
        if (mode.width > kWireU16Max) return std::unexpected("display mode width does not fit the wire");
        if (mode.height > kWireU16Max) return std::unexpected("display mode height does not fit the wire");
        if (mode.refresh > kWireU16Max) return std::unexpected("display refresh does not fit the wire");
        if (mode.width == 0 || mode.height == 0) return std::unexpected("display mode dimensions must be positive");
        put_u16(out, mode.width);
        put_u16(out, mode.height);
        put_u16(out, mode.refresh);
    }
    return out;
}

}  // namespace

Encoded encode_response_plaintext(std::uint32_t sequence, const PortableGameStreamControlResponse& response) {
    // Overload resolution selects the encoder, so a new alternative in the variant does not
    // compile until it has an encode of its own.
    return std::visit([&](const auto& answer) { return encode(sequence, answer); }, response.response);
}

std::vector<std::uint8_t> generic_ack_plaintext(std::uint32_t sequence) {
    return header(kAck, sequence);
}

}  // namespace lumaris::service
