#pragma once

#include <cstdint>
#include <memory>

#include "engine/method_channel.hpp"
#include "engine/plugin_registry.hpp"
#include "gamestream_video_decoder.hpp"
#include "gamestream_video_platform.hpp"

namespace lumaris::program {

// The handler of "lumaris_remote/gamestream_video": App initializes one decoder with its
// texture, submits Annex-B access units to it or lets it run the native receiver, and disposes of
// it; the program sends back `firstFrameRendered` and `nativeVideoProgress`. Calls whose arguments are wrong change
// nothing. Main thread only.
class MacOSGameStreamVideoPlugin {
public:
    // Makes the channel on the registrar's messenger and handles it until the plugin is released.
    static std::unique_ptr<MacOSGameStreamVideoPlugin> registerWith(engine::PluginRegistrar& registrar,
                                                                    GameStreamVideoPlatform platform);
    ~MacOSGameStreamVideoPlugin();
    MacOSGameStreamVideoPlugin(const MacOSGameStreamVideoPlugin&) = delete;
    MacOSGameStreamVideoPlugin& operator=(const MacOSGameStreamVideoPlugin&) = delete;

    void handle(engine::MethodCall call, engine::MethodReply reply);

private:
    MacOSGameStreamVideoPlugin(engine::MethodChannel channel, engine::TextureRegistry& textures,
                               GameStreamVideoPlatform platform);

    void initialize(const engine::Value& arguments, engine::MethodReply& reply);
    void submit(const engine::Value& arguments, engine::MethodReply reply);
    void dispose();
    // The native receiver's methods, served by the decoder; `command` is what the receiver is sent.
    void receiverCall(const std::string& method, const engine::Value& arguments, engine::ValueMap command,
                      engine::MethodReply reply);
    bool supported(GameStreamVideoCodec codec) const;

    const engine::MethodChannel channel_;
    engine::TextureRegistry& textures_;
    const GameStreamVideoPlatform platform_;
    std::shared_ptr<GameStreamVideoDecoder> decoder_;
    std::int64_t textureId_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace lumaris::program
