/*
 * Lets a test talk to the video plugin as App does, through the method channel of an engine host,
 * with real decoding behind it. Calls go out through call(), which waits for the reply, or through
 * send(), which returns at once and files the reply under a slot. Events from the plugin come back
 * on the same channel and are kept by name. Replies arrive asynchronously, so a test that uses
 * send() waits with waitForReplies() before it reads them.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_host.hpp"
#include "engine/method_channel.hpp"
#include "macos_gamestream_video_plugin.hpp"
#include "video_decoder_fixture.hpp"

namespace lumaris::program::testing {

// The arguments of `submit` for one unit.
inline engine::Value submitArguments(const std::vector<std::uint8_t>& bytes, std::string codec, std::int64_t frameIndex,
                                     bool keyframe) {
    // The timestamp is in seconds at a fixed 30 fps, so frame 15 is sent with 0.5.
    return engine::ValueMap{{"data", engine::ByteList(bytes)},
                            {"codec", std::move(codec)},
                            {"frameIndex", frameIndex},
                            {"timestamp", static_cast<double>(frameIndex) / 30},
                            {"isKeyframe", keyframe}};
}

inline engine::MethodResult errorReply(const GameStreamVideoError& error) {
    return engine::MethodResult::error({error.code, error.message, {}});
}

// The video plugin registered with an engine on the real decoding platform, and App's side of
// its channel, which records the events the plugin sends.
class VideoChannelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app.setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
            // Only the event's name is kept; its arguments are dropped.
            events.push_back(call.method);
            reply.success();
        });
    }

    void TearDown() override {
        // Output that a test held back is let go first, while the plugin still exists.
        decompression->release_outputs();
        plugin.reset();
    }

    // The reply to one call, awaited.
    engine::MethodResult call(std::string method, engine::Value arguments = {}) {
        auto result = app::testing::waitWithin(app.invoke(std::move(method), std::move(arguments)));
        EXPECT_TRUE(result.has_value()) << "no reply";
        return result ? std::move(*result) : engine::MethodResult::notImplemented();
    }

    // Sends the call; its reply lands in `replies` under the returned slot.
    std::size_t send(std::string method, engine::Value arguments) {
        const auto slot = replies.size();
        // The slot exists before the call goes out, so even a reply given during invokeMethod()
        // has a place to land.
        replies.emplace_back();
        app.invokeMethod(std::move(method), std::move(arguments), [this, slot](engine::MethodResult result) {
            EXPECT_FALSE(replies[slot].has_value()) << "call " << slot << " answered twice";
            replies[slot] = std::move(result);
        });
        return slot;
    }

    bool replied(std::size_t slot) const { return replies[slot].has_value(); }

    bool waitForReplies() {
        // An error reply counts as a reply too, and with no calls sent this is true at once.
        return app::testing::waitUntil(
            [this] { return std::ranges::all_of(replies, [](const auto& reply) { return reply.has_value(); }); });
    }

    // The texture id of a decoder initialized at 320 x 240 and 30 fps.
    std::int64_t initialize() {
        const auto reply = call("initialize", engine::ValueMap{{"width", 320}, {"height", 240}, {"fps", 30}});
        EXPECT_TRUE(reply.isSuccess());
        // Gives 0 when the reply holds no integer texture id.
        return reply.value().get("textureId").asInt64().value_or(0);
    }

    // Member order matters: the plugin and the channel are built from the host, and the plugin
    // from the decompression too, so both must come later and are destroyed earlier.
    engine::EngineHost host{engine::EngineProject()};
    std::shared_ptr<platform::AvcodecVideoDecompression> decompression =
        std::make_shared<platform::AvcodecVideoDecompression>();
    std::unique_ptr<MacOSGameStreamVideoPlugin> plugin = MacOSGameStreamVideoPlugin::registerWith(
        host.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin"), testVideoPlatform(decompression));
    engine::MethodChannel app{"lumaris_remote/gamestream_video", host.appMessenger()};
    std::deque<std::optional<engine::MethodResult>> replies;
    std::vector<std::string> events;
};

}  // namespace lumaris::program::testing
