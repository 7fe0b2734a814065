/*
 * Answers the display-media calls of a method channel and keeps tables of the streams and tracks
 * it handed out. A call goes to the extension first and then, by name, to the plugin's own
 * methods. The asynchronous ones park the reply in a shared pointer and answer from a continuation
 * bound to context_; getDisplayMedia's also fills the tables, which disposeStream empties again.
 * The extension is fixed at construction, so it must be installed before registerWith.
 */
#include "webrtc_plugin.hpp"

#include "webrtc_plugin_values.hpp"

#include <mutex>

namespace lumaris::webrtc {
namespace {

std::mutex extensionMutex;
// A function-local static is built at its first use, so the order in which source files initialise
// does not matter.
std::shared_ptr<WebRtcPluginExtension>& extensionSlot() {
    static std::shared_ptr<WebRtcPluginExtension> extension;
    return extension;
}

}  // namespace

void WebRtcPlugin::installExtension(std::shared_ptr<WebRtcPluginExtension> extension) {
    std::lock_guard lock(extensionMutex);
    extensionSlot() = std::move(extension);
}

std::shared_ptr<WebRtcPluginExtension> WebRtcPlugin::installedExtension() {
    std::lock_guard lock(extensionMutex);
    return extensionSlot();
}

std::shared_ptr<WebRtcPlugin> WebRtcPlugin::registerWith(const engine::PluginRegistrar& registrar) {
    std::shared_ptr<WebRtcPlugin> plugin(new WebRtcPlugin(installedExtension()));
    engine::MethodChannel(kChannelName, registrar.messenger())
        .setMethodCallHandler([plugin](engine::MethodCall call, engine::MethodReply reply) {
            plugin->handleMethodCall(std::move(call), std::move(reply));
        });
    return plugin;
}

WebRtcPlugin::WebRtcPlugin(std::shared_ptr<WebRtcPluginExtension> extension) : extension_(std::move(extension)) {
    mediaDevices_.setDisplayMediaHandler(extension_);
}

WebRtcPlugin::~WebRtcPlugin() {
    for (const auto& [id, track] : localTracks_) track->stop();
}

std::shared_ptr<MediaStreamTrack> WebRtcPlugin::localTrack(std::string_view id) const {
    const auto found = localTracks_.find(id);
    return found != localTracks_.end() ? found->second : nullptr;
}

std::shared_ptr<MediaStream> WebRtcPlugin::localStream(std::string_view id) const {
    const auto found = localStreams_.find(id);
    return found != localStreams_.end() ? found->second : nullptr;
}

void WebRtcPlugin::handleMethodCall(engine::MethodCall call, engine::MethodReply reply) {
    // The extension sees the reply by reference: after false it has not been moved out and can
    // still be used below.
    if (extension_ && extension_->handleMethodCall(*this, call, reply)) return;
    if (call.method == "getDisplayMedia") return getDisplayMedia(call.arguments, std::move(reply));
    if (call.method == "getDesktopSources") return getDesktopSources(call.arguments, std::move(reply));
    if (call.method == "streamDispose") return disposeStream(call.arguments, std::move(reply));
    reply.notImplemented();
}

void WebRtcPlugin::getDisplayMedia(const engine::Value& arguments, engine::MethodReply reply) {
    // A lambda's captures are const when it is called; through the shared pointer the continuation
    // can still answer.
    auto pending = std::make_shared<engine::MethodReply>(std::move(reply));
    mediaDevices_.getDisplayMedia(displayMediaConstraintsFrom(arguments.get("constraints")))
        .then(&context_, [this, pending](const DisplayMediaResult& result) {
            if (!result) {
                pending->error(result.error().code, result.error().message, errorDetails(result.error()));
                return;
            }
            const auto& stream = *result;
            localStreams_.insert_or_assign(stream->id(), stream);
            // Tracks are also indexed by their own id, so localTrack finds one without its stream.
            // A later track with the same id replaces the entry.
            for (const auto& track : stream->tracks()) localTracks_.insert_or_assign(track->id(), track);
            pending->success(streamAnswer(*stream));
        });
}

void WebRtcPlugin::getDesktopSources(const engine::Value& arguments, engine::MethodReply reply) {
    auto pending = std::make_shared<engine::MethodReply>(std::move(reply));
    mediaDevices_.getDesktopSources(sourceTypesFrom(arguments))
        .then(&context_, [pending](const DesktopSourcesResult& result) {
            if (!result) {
                pending->error(result.error().code, result.error().message, errorDetails(result.error()));
                return;
            }
            pending->success(sourcesAnswer(*result));
        });
}

void WebRtcPlugin::disposeStream(const engine::Value& arguments, engine::MethodReply reply) {
    const auto* id = arguments.get("streamId").asString();
    // A missing or non-string id is treated like an unknown one: nothing is disposed and the call
    // still answers success, as does a second disposal.
    const auto found = id != nullptr ? localStreams_.find(*id) : localStreams_.end();
    if (found != localStreams_.end()) {
        // This copy keeps the stream alive once its table entry is erased.
        const auto stream = found->second;
        localStreams_.erase(found);
        for (const auto& track : stream->tracks()) {
            const auto held = localTracks_.find(track->id());
            // A later stream may have put its own track under the same id; comparing the pointers
            // leaves that entry in place.
            if (held != localTracks_.end() && held->second == track) localTracks_.erase(held);
        }
        stream->dispose();
    }
    reply.success();
}

}  // namespace lumaris::webrtc
