#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/value.hpp"
#include "gamestream_video_codec.hpp"

namespace lumaris::program {

// Any number of the standard codec through its integer value (a double truncated towards zero);
// nothing for another value or a double beyond 64 bits.
std::optional<std::int64_t> integerValue(const engine::Value& value);

struct InitializeArguments {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int32_t fps = 0;
};

// `width` and `height` above 0 and `fps` within 1..240; nothing otherwise.
std::optional<InitializeArguments> readInitializeArguments(const engine::Value& arguments);

struct SubmitArguments {
    const engine::ByteList* data = nullptr;
    GameStreamVideoCodec codec = GameStreamVideoCodec::h264;
    std::string codecAsSent;
    std::int64_t frameIndex = 0;
    bool isKeyframe = false;
    bool display = true;
};

// 1 B to 16 MiB of `data`, a codec named h264 or h265 in any letter case, a 32-bit unsigned
// `frameIndex`, a numeric `timestamp` and a boolean `isKeyframe`; `display` true unless it is
// false. Nothing otherwise. The result refers to the bytes inside `arguments`.
std::optional<SubmitArguments> readSubmitArguments(const engine::Value& arguments);

}  // namespace lumaris::program
