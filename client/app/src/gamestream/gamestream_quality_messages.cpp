/*
 * Builds the byte strings for quality and display requests and turns the host's replies back into
 * checked values. The encoders start from one shared header of type byte and sequence, then append
 * their fields in wire order. The parsers settle the packet's length before they read past it and
 * hand back a bad packet as an error value. Nothing is kept between calls, so matching a reply to
 * its request by sequence is left to the caller.
 */
#include "gamestream/gamestream_quality_messages.hpp"

#include <QtEndian>

#include <algorithm>
#include <cmath>

#include "gamestream/gamestream_connect_request.hpp"

namespace lumaris::app {
namespace {

constexpr int kMaxDimension = 65535;
// Tighter than the 16-bit limit for requests: a commit of 7680 by 4320 passes, one that is 7681
// wide is refused.
constexpr int kMaxCommittedWidth = 7680;
constexpr int kMaxCommittedHeight = 4320;

// The type of the argument sets how many bytes go out, so callers cast to the exact wire type; a
// plain int passed for a 16-bit field would shift everything after it.
template <typename T>
void append(QByteArray& bytes, T value) {
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    bytes.append(raw, sizeof(T));
}

// Does no bounds check: the caller must already know that offset plus the size of T lies within
// the bytes.
template <typename T>
T read(const QByteArray& bytes, qsizetype offset) {
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

QByteArray header(std::uint8_t type, std::uint32_t sequence) {
    QByteArray bytes(1, static_cast<char>(type));
    append(bytes, sequence);
    return bytes;
}

GameStreamError valueError(const char* name, std::int64_t value,
                           const QString& rule = QStringLiteral("Invalid value")) {
    return GameStreamError::argument(QLatin1StringView(name), rule, QString::number(value));
}

}  // namespace

std::optional<std::uint32_t> controlSequenceOf(const QByteArray& plaintext) {
    if (plaintext.size() < 5) return std::nullopt;
    return read<std::uint32_t>(plaintext, 1);
}

// The unsigned subtraction wraps, so order survives the counter's overflow: 2 against 0xFFFFFFFF
// gives 3 and counts as newer. Equal values give 0 and are not newer, and two values exactly
// 0x80000000 apart are not newer than each other either way.
bool isNewerGameStreamSequence(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t difference = a - b;
    return difference >= 1 && difference <= 0x7FFFFFFFu;
}

std::expected<QByteArray, GameStreamError> encodeGameStreamQualityV2Request(int bitrateKbps, int fps,
                                                                            std::optional<int> width,
                                                                            std::optional<int> height,
                                                                            int protocolVersion,
                                                                            std::int64_t sequence) {
    // The sequence arrives as 64 bits so that a counter past 0xFFFFFFFF is refused here instead of
    // being cut to 32 bits by the cast below.
    if (sequence < 0 || sequence > 0xFFFFFFFFll) return std::unexpected(valueError("sequence", sequence));
    if (bitrateKbps < 1 || bitrateKbps > kMaxGameStreamBitrateKbps) {
        return std::unexpected(valueError("bitrateKbps", bitrateKbps));
    }
    if (fps < 1 || fps > kMaxGameStreamFps) return std::unexpected(valueError("fps", fps));
    const auto fitsU16 = [](const std::optional<int>& value) {
        return !value || (*value >= 1 && *value <= kMaxDimension);
    };
    // Both absent passes, since an empty value counts as fitting; one without the other is
    // refused.
    if (width.has_value() != height.has_value() || !fitsU16(width) || !fitsU16(height)) {
        return std::unexpected(GameStreamError{GameStreamErrorKind::Argument,
                                               QStringLiteral("Output dimensions must fit positive u16 values")});
    }
    if (protocolVersion != 2 && protocolVersion != 3) {
        return std::unexpected(valueError("protocolVersion", protocolVersion, QStringLiteral("must be 2 or 3")));
    }
    QByteArray bytes = header(kQualityRequestType, static_cast<std::uint32_t>(sequence));
    bytes.append(static_cast<char>(protocolVersion));
    // Without dimensions the flag is 0 and the two size fields still go out as zeros, which keeps
    // the packet at 19 bytes in both cases.
    bytes.append(static_cast<char>(width ? 1 : 0));
    append(bytes, static_cast<std::uint32_t>(bitrateKbps));
    append(bytes, static_cast<std::uint32_t>(fps));
    append(bytes, static_cast<std::uint16_t>(width.value_or(0)));
    append(bytes, static_cast<std::uint16_t>(height.value_or(0)));
    return bytes;
}

// Unlike the v2 encoder this one has no error path, so the caller answers for the range of both
// values.
QByteArray encodeGameStreamQualityV1Request(int bitrateKbps, int fps, std::uint32_t sequence) {
    QByteArray bytes = header(kQualityRequestV1Type, sequence);
    append(bytes, static_cast<std::uint32_t>(bitrateKbps));
    append(bytes, static_cast<std::uint32_t>(fps));
    return bytes;
}

QByteArray encodeGameStreamDisplayResolutionRequest(int width, int height, std::uint32_t sequence) {
    QByteArray bytes = header(kDisplayResolutionRequestType, sequence);
    append(bytes, static_cast<std::uint16_t>(width));
    append(bytes, static_cast<std::uint16_t>(height));
    return bytes;
}

std::expected<GsQualityCommit, GameStreamError> GsQualityCommit::fromPacket(const QByteArray& plaintext) {
    // 13 bytes are the 5-byte header and two 32-bit sizes; 21 add rate and frame rate. The size
    // test comes first, so front() is not reached for an empty packet.
    if ((plaintext.size() != 13 && plaintext.size() != 21) ||
        static_cast<std::uint8_t>(plaintext.front()) != kQualityCommitReplyType) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Invalid quality commit response")));
    }
    GsQualityCommit commit{.sequence = read<std::uint32_t>(plaintext, 1)};
    const std::uint32_t width = read<std::uint32_t>(plaintext, 5);
    const std::uint32_t height = read<std::uint32_t>(plaintext, 9);
    // Checked while still unsigned: 0xFFFFFFFF is refused as too large, where it would turn
    // negative after the cast to int.
    if (width < 1 || width > kMaxCommittedWidth || height < 1 || height > kMaxCommittedHeight) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Invalid committed stream dimensions")));
    }
    commit.width = static_cast<int>(width);
    commit.height = static_cast<int>(height);
    // In the short form both optionals stay empty, which tells the caller that the host confirmed
    // only the size.
    if (plaintext.size() == 21) {
        const std::uint32_t kbps = read<std::uint32_t>(plaintext, 13);
        const std::uint32_t fps = read<std::uint32_t>(plaintext, 17);
        if (kbps < 1 || kbps > kMaxGameStreamBitrateKbps || fps < 1 || fps > kMaxGameStreamFps) {
            return std::unexpected(GameStreamError::format(QStringLiteral("Invalid committed stream quality")));
        }
        commit.bitrateKbps = static_cast<int>(kbps);
        commit.fps = static_cast<int>(fps);
    }
    return commit;
}

std::expected<GsHostDisplayModes, GameStreamError> parseGameStreamDisplayModes(const QByteArray& plaintext) {
    if (plaintext.size() < 10) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Display mode response is truncated")));
    }
    GsHostDisplayModes reply{.sequence = read<std::uint32_t>(plaintext, 1)};
    // The cast keeps a count above 127 positive where char is signed.
    const int count = static_cast<std::uint8_t>(plaintext.at(9));
    // The length must match exactly: three modes make 28 bytes, and a packet with bytes left over
    // is refused like a short one.
    if (plaintext.size() != 10 + 6 * count) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Display mode response has invalid length")));
    }
    for (int index = 0; index < count; ++index) {
        const qsizetype offset = 10 + 6 * index;
        const GsHostDisplayMode mode{read<std::uint16_t>(plaintext, offset), read<std::uint16_t>(plaintext, offset + 2),
                                     read<std::uint16_t>(plaintext, offset + 4)};
        // Entries lacking a width or height are dropped without failing the reply, so the list can
        // be shorter than the count.
        if (mode.width > 0 && mode.height > 0) reply.modes.push_back(mode);
    }
    const int width = read<std::uint16_t>(plaintext, 5);
    const int height = read<std::uint16_t>(plaintext, 7);
    if (width > 0 && height > 0) reply.current = GsHostDisplayMode{width, height, 0};
    return reply;
}

std::expected<GsHostDisplayChange, GameStreamError> parseGameStreamDisplayChange(const QByteArray& plaintext) {
    // The accepted byte must be 0 or 1; any other value makes the whole reply invalid.
    if (plaintext.size() != 10 || static_cast<std::uint8_t>(plaintext.at(5)) > 1) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Display change response is invalid")));
    }
    return GsHostDisplayChange{read<std::uint32_t>(plaintext, 1), plaintext.at(5) == 1,
                               read<std::uint16_t>(plaintext, 6), read<std::uint16_t>(plaintext, 8)};
}

// 124416000 is 1920 × 1080 × 60. H.265 at 2560 × 1440 and 60 fps gives 20000 × 1.778, a limit of
// 35556, so a request for 50000 is cut to that. AV1 at 1280 × 720 and 30 fps works out at 3556 and
// is raised to 8000.
int effectiveAndroidGameStreamCodecBitrateKbps(GsVideoCodec codec, int width, int height, int fps, int requestedKbps) {
    double base = 30000;
    if (codec == GsVideoCodec::H265) base = 20000;
    if (codec == GsVideoCodec::Av1) base = 16000;
    // The double stands first so the whole product is floating point; 7680 × 4320 × 120 alone
    // would overflow a 32-bit int.
    const auto limit = std::clamp<long long>(std::llround(base * width * height * fps / 124416000.0), 8000, 80000);
    return static_cast<int>(std::clamp<long long>(requestedKbps, 1, limit));
}

}  // namespace lumaris::app
