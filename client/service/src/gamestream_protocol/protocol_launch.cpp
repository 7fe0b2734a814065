/*
 * Turns a launch query into checked stream parameters and, once the session is committed, writes
 * the XML reply that carries its keys. parse_launch is strict about identifiers, token, mode,
 * bitrate and codec, but lenient about the optional features, which stay off when their values are
 * unusable. commit_launch comes between the two methods and produces the session that
 * publish_launch consumes. Both methods read only config_ and their argument, so neither takes the
 * state lock.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "gamestream_protocol/decimal.hpp"
#include "gamestream_protocol/protocol_core.hpp"
#include "unicode_text.hpp"

namespace lumaris::service {

namespace {

using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

// Defaults are kept as text because they pass through the same parsing and range checks as values
// from the query.
constexpr std::string_view kDefaultMode = "1920x1080x60";
constexpr std::string_view kDefaultBitrate = "20000";
// These upper limits are inclusive, and the lower limit is 1 throughout: a width of 7680 is
// accepted, 7681 and 0 are refused.
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;
constexpr std::uint32_t kMaxFrameRate = 240;
constexpr std::uint32_t kMaxBitrateKbps = 200000;
constexpr std::uint16_t kRtspPort = 48010;

// Keeps empty parts, so the number of parts is always one more than the number of separators:
// "1920x1080x60" gives three, "1920x1080" two and an empty text one. The parts are views into the
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        parts.push_back(text.substr(start, found == std::string_view::npos ? found : found - start));
        if (found == std::string_view::npos) return parts;
        start = found + 1;
    }
}

// A missing codec means H.264, while an unknown name gives nullopt and fails the launch. Letters
// are lowered for ASCII only, so " HEVC " and "0X100" both select H.265.
std::optional<GsVideoCodec> parse_codec(std::optional<std::string_view> value) {
    if (!value) return GsVideoCodec::H264;
    std::string name(unicode::trim_white_space(*value));
    std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (name == "1" || name == "h264" || name == "0x01") return GsVideoCodec::H264;
    if (name == "256" || name == "h265" || name == "hevc" || name == "0x100") return GsVideoCodec::H265;
    if (name == "512" || name == "av1" || name == "0x200") return GsVideoCodec::AV1;
    return std::nullopt;
}

// Only "1", with or without white space around it, switches a feature on; a missing key, "true" or
// "01" gives 0 and no error.
std::uint8_t flag(const NvHttpQuery& query, std::string_view key) {
    const auto value = query.find(key);
    return value && unicode::trim_white_space(*value) == "1" ? 1 : 0;
}

std::string_view wire_codec_name(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return "h264";
        case GsVideoCodec::H265:
            return "h265";
        case GsVideoCodec::AV1:
            return "av1";
    }
    return "h264";
}

// Standard Base64 with padding of one 16-byte key: 24 characters and the terminating NUL.
class Base64Key {
public:
    explicit Base64Key(std::span<const std::uint8_t, 16> key) {
        // Sixteen bytes make five groups of three and one byte left over, so six groups of four
        // characters, 24 in all. EVP_EncodeBlock also writes a NUL, which is why the buffer has 25
        // bytes and view() leaves the last one out.
        EVP_EncodeBlock(text_.data(), key.data(), static_cast<int>(key.size()));
    }
    // A copy would be one more buffer holding key text, so each key has a single owner that wipes
    // it on destruction.
    Base64Key(const Base64Key&) = delete;
    Base64Key& operator=(const Base64Key&) = delete;
    ~Base64Key() { OPENSSL_cleanse(text_.data(), text_.size()); }

    std::string_view view() const { return {reinterpret_cast<const char*>(text_.data()), kLength}; }

private:
    static constexpr std::size_t kLength = 24;
    std::array<std::uint8_t, kLength + 1> text_{};
};

}  // namespace

std::expected<GameStreamLaunchParameters, ProtocolError> PortableGameStreamProtocolCore::parse_launch(
    NvHttpQuery query) const {
    auto token = query.take("launch_token");
    auto host_id = query.take("hostid");
    auto viewer_id = query.take("uniqueid");
    if (!token || !host_id || !viewer_id || !is_valid_gamestream_identifier(host_id->view()) ||
        !is_valid_gamestream_identifier(viewer_id->view()) || !is_well_formed_launch_token(token->view())) {
        return protocol_failure(ProtocolKind::InvalidLaunchRequest);
    }

    // The parts point into the query or into the constant default, both of which outlive the
    // parsing below.
    const auto mode = split(query.find("mode").value_or(kDefaultMode), 'x');
    if (mode.size() != 3) return protocol_failure(ProtocolKind::InvalidLaunchRequest);
    const auto width = parse_nvhttp_unsigned<std::uint32_t>(mode[0]);
    const auto height = parse_nvhttp_unsigned<std::uint32_t>(mode[1]);
    const auto frame_rate = parse_nvhttp_unsigned<std::uint32_t>(mode[2]);
    const auto bitrate = parse_nvhttp_unsigned<std::uint32_t>(query.find("bitrate").value_or(kDefaultBitrate));
    const auto codec = parse_codec(query.find("codec"));
    if (!width || !height || !frame_rate || !bitrate || !codec)
        return protocol_failure(ProtocolKind::InvalidLaunchRequest);
    if (*width < 1 || *width > kMaxWidth || *height < 1 || *height > kMaxHeight || *frame_rate < 1 ||
        *frame_rate > kMaxFrameRate || *bitrate < 1 || *bitrate > kMaxBitrateKbps) {
        return protocol_failure(ProtocolKind::InvalidLaunchRequest);
    }
    // A codec that is known by name must also be among those configured for this host.
    if (std::ranges::find(config_.codecs, *codec) == config_.codecs.end())
        return protocol_failure(ProtocolKind::InvalidLaunchRequest);

    GameStreamLaunchOptions options;
    if (const auto requested = query.find("qualityprotocol")) {
        const auto version = parse_nvhttp_unsigned<std::uint8_t>(unicode::trim_white_space(*requested));
        // An unusable version does not fail the launch; it leaves the quality options at their
        // defaults. There is no downgrade: when the configuration allows 2, a request for 3 is
        // ignored, not answered with 2.
        if (version && *version >= 2 && *version <= 3 && *version <= config_.quality_control_version) {
            options.quality_protocol = *version;
            if (*version == 2) {
                // Version 2 sets the dimensions flag without reading the query; version 3 needs
                // "qualitydimensions" to be "1" and a codec other than AV1.
                options.quality_dimensions = 1;
            } else {
                const auto dimensions = query.find("qualitydimensions");
                options.quality_dimensions =
                    dimensions && unicode::trim_white_space(*dimensions) == "1" && *codec != GsVideoCodec::AV1 ? 1 : 0;
            }
        }
    }
    options.fec = flag(query, "fec");
    options.fec_multi_block = flag(query, "fecmb");
    options.cursor_protocol = flag(query, "cursorprotocol");
    options.local_cursor = flag(query, "localcursor");

    return GameStreamLaunchParameters{
        .host_id = std::string(host_id->view()),
        .viewer_id = std::string(viewer_id->view()),
        .launch_token = std::move(*token),
        .stream =
            {.width = *width, .height = *height, .frame_rate = *frame_rate, .bitrate_kbps = *bitrate, .codec = *codec},
        .options = options,
    };
}

std::pair<RuntimeSessionMaterial, PortableNvHttpResponse> PortableGameStreamProtocolCore::publish_launch(
    CommittedGameStreamSession session) const {
    // These encoded copies live until the method returns and are then wiped by their destructors.
    const Base64Key video_key(session.secrets->video_key.span());
    const Base64Key audio_key(session.secrets->audio_key.span());
    const Base64Key iv(session.secrets->iv.span());
    const auto& stream = session.stream;

    SecretString document;
    // Enough for the largest reply, so that no copy of the keys is left behind by a regrowth.
    document.reserve(1024);
    document.append(fmt::format("<root status_code=\"200\">\n    <sessionUrl>rtsp://{}:{}/stream</sessionUrl>\n",
                                config_.local_ip.to_string(), kRtspPort));
    document.append(fmt::format("    <gamesession>{}</gamesession>\n    <sessionkey>", session.session_id));
    // Keys are appended directly and not through fmt::format, which would leave their text in an
    // ordinary temporary string.
    document.append(video_key.view());
    document.append("</sessionkey>\n    <audiokey>");
    document.append(audio_key.view());
    document.append("</audiokey>\n    <iv>");
    document.append(iv.view());
    document.append("</iv>\n");
    document.append(
        fmt::format("    <codec>{}</codec>\n    <width>{}</width>\n    <height>{}</height>\n    <fps>{}</fps>\n"
                    "    <bitrate>{}</bitrate>\n    <cursorinvideo>{}</cursorinvideo>\n",
                    wire_codec_name(stream.codec), stream.width, stream.height, stream.frame_rate, stream.bitrate_kbps,
                    session.cursor_in_video));
    if (session.options.quality_protocol >= 2) {
        document.append(fmt::format("    <qualityprotocol>{}</qualityprotocol>\n", session.options.quality_protocol));
    }
    document.append("</root>");
    auto reply = xml_response_owned(200, std::move(document));
    // The session is moved out last because stream refers into it and the document above reads its
    // fields.
    return {std::move(session), std::move(reply)};
}

}  // namespace lumaris::service
