#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avcodec_video_decompression.hpp"
#include "await_task.hpp"
#include "gamestream_video_decoder.hpp"
#include "timer_source.hpp"
#include "video_test_streams.hpp"

namespace lumaris::program::testing {

// The real decoding platform on libavcodec, with the process's main thread reached through Qt,
// and a session budget of the test's own.
inline GameStreamVideoPlatform testVideoPlatform(std::shared_ptr<platform::AvcodecVideoDecompression> decompression) {
    return {
        .decompression = std::move(decompression),
        .dispatch = std::make_shared<platform::Dispatch>(std::make_shared<platform::SystemTimerSource>()),
        .clock = std::make_shared<platform::SystemMonotonicClock>(),
        .budget = std::make_shared<GameStreamVideoSessionBudget>(),
        .postToMain = qtMainThreadPost(),
    };
}

// The value under `key` in a telemetry map; null for an error or a missing key.
inline engine::Value field(const GameStreamVideoResult& result, std::string_view key) {
    if (!result) return {};
    const auto* found = result->find(key);
    return found != nullptr ? *found : engine::Value();
}

inline std::optional<std::int64_t> integerField(const GameStreamVideoResult& result, std::string_view key) {
    return field(result, key).asInt64();
}

// A decoder on the real platform whose answers land in `results`, in admission order.
class VideoDecoderFixture : public ::testing::Test {
protected:
    void SetUp() override { decoder = makeDecoder(); }

    void TearDown() override {
        decompression->release_outputs();
        if (decoder) decoder->stop();
    }

    std::shared_ptr<GameStreamVideoDecoder> makeDecoder() {
        texture = std::make_shared<GameStreamPixelBufferTexture>(platform.clock);
        return GameStreamVideoDecoder::make(
            texture, 30, [this] { ++textureNotices; },
            [this](std::string name, engine::Value) { events.push_back(std::move(name)); }, platform);
    }

    // Admits `bytes`; returns the slot of its answer in `results`.
    std::size_t admit(const std::vector<std::uint8_t>& bytes, std::int64_t frameIndex, bool keyframe,
                      bool display = true) {
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(bytes);
        const auto slot = results.size();
        results.emplace_back();
        decoder->admit({std::span(*owned), owned, GameStreamVideoCodec::h264, frameIndex, keyframe, display},
                       [this, slot](GameStreamVideoResult result) {
                           EXPECT_FALSE(results[slot].has_value()) << "unit " << slot << " answered twice";
                           results[slot] = std::move(result);
                       });
        return slot;
    }

    std::size_t admit(const EncodedUnit& unit, std::int64_t frameIndex, bool display = true) {
        return admit(unit.bytes, frameIndex, unit.keyframe, display);
    }

    bool answered(std::size_t slot) const { return results[slot].has_value(); }

    // Waits until every unit admitted so far is answered.
    bool waitForAnswers() {
        return app::testing::waitUntil(
            [this] { return std::ranges::all_of(results, [](const auto& result) { return result.has_value(); }); });
    }

    std::shared_ptr<platform::AvcodecVideoDecompression> decompression =
        std::make_shared<platform::AvcodecVideoDecompression>();
    GameStreamVideoPlatform platform = testVideoPlatform(decompression);
    std::shared_ptr<GameStreamPixelBufferTexture> texture;
    std::shared_ptr<GameStreamVideoDecoder> decoder;
    std::deque<std::optional<GameStreamVideoResult>> results;
    int textureNotices = 0;
    std::vector<std::string> events;
};

}  // namespace lumaris::program::testing
