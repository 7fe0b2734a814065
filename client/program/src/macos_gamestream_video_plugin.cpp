/*
 * Answers the calls of the GameStream video channel, either at once or from a callback handed to
 * the decoder. Control enters through handle(), which picks the work by method name; until
 * initialize() has made a decoder, submit and receiver calls that get past argument checks end in
 * a notInitialized error. The decoder, its texture id and a generation counter are the shared
 * state. initialize() and dispose() both advance the counter, which cuts off notifications from a
 * decoder that was disposed of.
 */
#include "macos_gamestream_video_plugin.hpp"

#include "gamestream_video_arguments.hpp"

namespace lumaris::program {
namespace {

void replyError(engine::MethodReply& reply, const GameStreamVideoError& error) {
    reply.error(error.code, error.message);
}

}  // namespace

std::unique_ptr<MacOSGameStreamVideoPlugin> MacOSGameStreamVideoPlugin::registerWith(engine::PluginRegistrar& registrar,
                                                                                     GameStreamVideoPlatform platform) {
    // The constructor is private, so std::make_unique cannot reach it and the object is created
    // with new.
    std::unique_ptr<MacOSGameStreamVideoPlugin> plugin(
        new MacOSGameStreamVideoPlugin(engine::MethodChannel("lumaris_remote/gamestream_video", registrar.messenger()),
                                       registrar.textureRegistry(), std::move(platform)));
    // The handler keeps a raw pointer, which stays valid when the returned unique_ptr is moved,
    // since the object itself does not move. The destructor clears the handler before that pointer
    // dangles.
    plugin->channel_.setMethodCallHandler([raw = plugin.get()](engine::MethodCall call, engine::MethodReply reply) {
        raw->handle(std::move(call), std::move(reply));
    });
    return plugin;
}

MacOSGameStreamVideoPlugin::MacOSGameStreamVideoPlugin(engine::MethodChannel channel, engine::TextureRegistry& textures,
                                                       GameStreamVideoPlatform platform)
    : channel_(std::move(channel)), textures_(textures), platform_(std::move(platform)) {}

MacOSGameStreamVideoPlugin::~MacOSGameStreamVideoPlugin() {
    channel_.setMethodCallHandler({});
    if (decoder_) decoder_->stop();
}

void MacOSGameStreamVideoPlugin::handle(engine::MethodCall call, engine::MethodReply reply) {
    const auto& method = call.method;
    // initialize() answers before it returns, so it borrows the reply; submit() and receiverCall()
    // take it over because their answer may come from a callback.
    if (method == "initialize") return initialize(call.arguments, reply);
    if (method == "dispose") {
        dispose();
        return reply.success();
    }
    if (method == "submit") return submit(call.arguments, std::move(reply));
    if (method == "requestNativeReflexive") {
        const engine::Value& host = call.arguments.get("host");
        const engine::Value& port = call.arguments.get("port");
        // The address is checked before the decoder, so a host that is not a string gives
        // invalidStunAddress even when nothing is initialized.
        if (!host.isString() || !port.isNumber()) return replyError(reply, video_errors::invalidStunAddress());
        return receiverCall(method, call.arguments,
                            engine::ValueMap{{"command", "stun"}, {"host", host}, {"port", port}}, std::move(reply));
    }
    if (method == "punchNativeReceiver")
        return receiverCall(method, call.arguments, engine::ValueMap{{"command", "punch"}}, std::move(reply));
    if (method == "recoverNativeReceiver")
        return receiverCall(method, call.arguments, engine::ValueMap{{"command", "recover"}}, std::move(reply));
    // These carry an empty command because receiverCall() serves each through its own decoder
    // method and ignores the command.
    if (method == "startNativeReceiver" || method == "nativeReceiverSnapshot" || method == "updateNativeFrameRate" ||
        method == "stopNativeReceiver")
        return receiverCall(method, call.arguments, {}, std::move(reply));
    reply.notImplemented();
}

void MacOSGameStreamVideoPlugin::receiverCall(const std::string& method, const engine::Value& arguments,
                                              engine::ValueMap command, engine::MethodReply reply) {
    if (!decoder_) return replyError(reply, video_errors::notInitialized());
    const engine::Value& token = arguments.get("receiverToken");
    // Shared ownership lets the callback be copied and keeps the reply alive until the decoder
    // answers, after this function has returned.
    auto shared = std::make_shared<engine::MethodReply>(std::move(reply));
    auto answer = [shared](std::expected<engine::Value, GameStreamVideoError> result) {
        if (result) return shared->success(std::move(*result));
        replyError(*shared, result.error());
    };
    if (method == "startNativeReceiver") {
        // Arguments that are not a map become an empty map, leaving it to the decoder to judge
        // what is missing.
        const auto* map = arguments.asMap();
        return decoder_->startNative(map != nullptr ? *map : engine::ValueMap{}, std::move(answer));
    }
    if (method == "nativeReceiverSnapshot") return decoder_->snapshot(token, std::move(answer));
    // This call and stopNative() return their result directly, so the callback is run here instead
    // of being passed on.
    if (method == "updateNativeFrameRate") return answer(decoder_->updateFrameRate(token, arguments.get("fps")));
    if (method == "stopNativeReceiver") return answer(decoder_->stopNative(token));
    // Reached by the reflexive, punch and recover calls, the ones for which handle() fills in a
    // command.
    decoder_->nativeCommand(token, std::move(command), std::move(answer));
}

bool MacOSGameStreamVideoPlugin::supported(GameStreamVideoCodec codec) const {
    return platform_.decompression->is_hardware_decode_supported(codecType(codec));
}

void MacOSGameStreamVideoPlugin::initialize(const engine::Value& arguments, engine::MethodReply& reply) {
    // A second initialize is refused until dispose() has cleared the decoder, so one texture is
    // registered at a time.
    if (decoder_) return replyError(reply, video_errors::alreadyInitialized());
    const auto read = readInitializeArguments(arguments);
    if (!read) return replyError(reply, video_errors::invalidDimensions());
    engine::ValueList codecs;
    // The list keeps this order, H.264 before H.265, and holds only what the platform decodes in
    // hardware; with neither, initialization fails before a texture is made.
    for (const auto codec : {GameStreamVideoCodec::h264, GameStreamVideoCodec::h265}) {
        if (supported(codec)) codecs.emplace_back(rawValue(codec));
    }
    if (codecs.empty()) return replyError(reply, video_errors::decoderUnavailable());
    auto texture = std::make_shared<GameStreamPixelBufferTexture>(platform_.clock);
    const auto textureId = textures_.registerTexture(texture);
    // Ids start at 1, and 0 in textureId_ means no texture. Failing here leaves the plugin's
    // members untouched, so initialize can be tried again.
    if (textureId < 1) return replyError(reply, video_errors::textureRegistrationFailed());

    // Each decoder's callbacks remember the number current at its creation. The first initialize
    // gives 1 and dispose makes it 2, so a late callback holding 1 does nothing, also after the
    // next initialize makes it 3.
    const auto generation = ++generation_;
    textureId_ = textureId;
    // Both run on the main thread and do nothing once this decoder is no longer the plugin's.
    auto notifyTexture = [this, generation, textureId] {
        if (generation == generation_) textures_.markTextureFrameAvailable(textureId);
    };
    auto notifyEvent = [this, generation](std::string name, engine::Value eventArguments) {
        if (generation == generation_) channel_.invokeMethod(std::move(name), std::move(eventArguments));
    };
    decoder_ = GameStreamVideoDecoder::make(std::move(texture), read->fps, std::move(notifyTexture),
                                            std::move(notifyEvent), platform_);
    // Receiver support needs both a bridge function and a non-null result from it; the function is
    // tested first because calling an empty one would fail.
    reply.success(engine::ValueMap{
        {"textureId", textureId},
        {"width", read->width},
        {"height", read->height},
        {"codecs", std::move(codecs)},
        {"dynamicResolutionSupported", false},
        {"nativeReceiverSupported", platform_.receiverBridge && platform_.receiverBridge() != nullptr},
    });
}

void MacOSGameStreamVideoPlugin::submit(const engine::Value& arguments, engine::MethodReply reply) {
    if (!decoder_) return replyError(reply, video_errors::notInitialized());
    const auto read = readSubmitArguments(arguments);
    if (!read) return replyError(reply, video_errors::invalidFrame());
    if (!supported(read->codec)) return replyError(reply, video_errors::unsupportedCodec(read->codecAsSent));
    // Once the native receiver has been requested, App's own frames are refused before their bytes
    // are copied.
    if (decoder_->receiverRequested()) return replyError(reply, video_errors::nativeReceiverActive());
    // The arguments belong to the call and end with it, so the frame is copied. The unit carries
    // both a span over the copy and the shared pointer that keeps that span valid.
    auto bytes = std::make_shared<const engine::ByteList>(*read->data);
    GameStreamVideoUnit unit{std::span(*bytes), bytes, read->codec, read->frameIndex, read->isKeyframe, read->display};
    auto shared = std::make_shared<engine::MethodReply>(std::move(reply));
    decoder_->admit(std::move(unit), [shared](GameStreamVideoResult result) {
        if (result) return shared->success(std::move(*result));
        replyError(*shared, result.error());
    });
}

void MacOSGameStreamVideoPlugin::dispose() {
    // Advanced before stop(), so that notifications run during or after stopping are already out
    // of date.
    ++generation_;
    // The member is emptied before stop() runs, and the local pointer keeps the decoder alive
    // until it has stopped. The texture is unregistered only afterwards. A repeated dispose finds
    // no decoder and id 0, and does neither.
    if (auto decoder = std::exchange(decoder_, nullptr)) decoder->stop();
    if (textureId_ > 0) textures_.unregisterTexture(textureId_);
    textureId_ = 0;
}

}  // namespace lumaris::program
