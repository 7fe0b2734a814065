/*
 * Checks loosely typed channel arguments and turns them into plain structs, giving nothing as soon
 * as one required value is missing, of the wrong type or out of range.
 */
#include "gamestream_video_arguments.hpp"

#include <QString>

#include <cmath>

#include "annex_b_conversion.hpp"

namespace lumaris::program {
namespace {

constexpr std::int64_t kMaxFrameIndex = 4'294'967'295;
constexpr std::int64_t kMaxFps = 240;

}  // namespace

std::optional<std::int64_t> integerValue(const engine::Value& value) {
    if (const auto integer = value.asInt64()) return integer;
    if (!value.isDouble()) return std::nullopt;
    // Truncation comes before the range checks of the callers, so 2.9 counts as 2 and -0.5 as 0.
    const auto number = std::trunc(*value.asNumber());
    // 2^63 is the first double past the signed 64-bit range.
    if (!std::isfinite(number) || number < -9.223372036854775808e18 || number >= 9.223372036854775808e18) {
        // Converting NaN, an infinity or a number out of range to an integer would be undefined
        // behaviour.
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

std::optional<InitializeArguments> readInitializeArguments(const engine::Value& arguments) {
    const auto width = integerValue(arguments.get("width"));
    const auto height = integerValue(arguments.get("height"));
    const auto fps = integerValue(arguments.get("fps"));
    // The upper bound on fps also keeps the narrowing to 32 bits below lossless.
    if (!width || !height || !fps || *width < 1 || *height < 1 || *fps < 1 || *fps > kMaxFps) return std::nullopt;
    return InitializeArguments{*width, *height, static_cast<std::int32_t>(*fps)};
}

std::optional<SubmitArguments> readSubmitArguments(const engine::Value& arguments) {
    SubmitArguments read;
    read.data = arguments.get("data").asBytes();
    if (read.data == nullptr || read.data->empty() || read.data->size() > kMaxAccessUnitBytes) return std::nullopt;
    const auto* codec = arguments.get("codec").asString();
    if (codec == nullptr) return std::nullopt;
    // Only the lookup uses the lowered name; "H264" is found as h264 while codecAsSent keeps
    // "H264".
    const auto lowered = QString::fromStdString(*codec).toLower().toStdString();
    const auto known = gameStreamVideoCodec(lowered);
    if (!known) return std::nullopt;
    read.codec = *known;
    read.codecAsSent = *codec;
    const auto frameIndex = integerValue(arguments.get("frameIndex"));
    // The decoder casts this index to 32 bits to compare frames, so a larger one would alias
    // another frame.
    if (!frameIndex || *frameIndex < 0 || *frameIndex > kMaxFrameIndex) return std::nullopt;
    read.frameIndex = *frameIndex;
    // Only the type is checked; the value is not kept.
    if (!arguments.get("timestamp").isNumber()) return std::nullopt;
    const auto isKeyframe = arguments.get("isKeyframe").asBool();
    if (!isKeyframe) return std::nullopt;
    read.isKeyframe = *isKeyframe;
    read.display = arguments.get("display").asBool().value_or(true);
    return read;
}

}  // namespace lumaris::program
