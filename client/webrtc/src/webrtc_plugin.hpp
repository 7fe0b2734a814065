#pragma once

#include "engine/method_channel.hpp"
#include "engine/plugin_registry.hpp"
#include "media_devices.hpp"

#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace lumaris::webrtc {

class WebRtcPlugin;

// Where the program extends the plugin: it may take display-media requests and source listings
// (as a DisplayMediaHandler) and any call of the plugin's channel; whatever it leaves is answered
// by the plugin's own implementation.
class WebRtcPluginExtension : public DisplayMediaHandler {
public:
    // True when it took the call; it then answers through `reply`, moving it out.
    virtual bool handleMethodCall(WebRtcPlugin& plugin, const engine::MethodCall& call, engine::MethodReply& reply) = 0;
};

// The engine's plugin for App: the channel "WebRtcPlugin.Method" with display-media requests
// ("getDisplayMedia" {"constraints"}), screen listings ("getDesktopSources" {"types"}) and
// disposal of the streams it handed out ("streamDispose" {"streamId"}), and the tables of those
// streams and their tracks. Lives and answers on the main thread.
class WebRtcPlugin {
public:
    static constexpr char kChannelName[] = "WebRtcPlugin.Method";

    // Process-wide: the extension that plugins registered afterwards consult first. Installed
    // once at start-up, before the first window.
    static void installExtension(std::shared_ptr<WebRtcPluginExtension> extension);
    // The installed extension (none before), for the engine's in-process users: their
    // display-media requests go where the plugin's do.
    static std::shared_ptr<WebRtcPluginExtension> installedExtension();

    // The channel's handler keeps the plugin for as long as the engine lives.
    static std::shared_ptr<WebRtcPlugin> registerWith(const engine::PluginRegistrar& registrar);

    WebRtcPlugin(const WebRtcPlugin&) = delete;
    WebRtcPlugin& operator=(const WebRtcPlugin&) = delete;
    // Stops the tracks it still holds.
    ~WebRtcPlugin();

    std::shared_ptr<MediaStreamTrack> localTrack(std::string_view id) const;
    std::shared_ptr<MediaStream> localStream(std::string_view id) const;

private:
    explicit WebRtcPlugin(std::shared_ptr<WebRtcPluginExtension> extension);

    void handleMethodCall(engine::MethodCall call, engine::MethodReply reply);
    void getDisplayMedia(const engine::Value& arguments, engine::MethodReply reply);
    void getDesktopSources(const engine::Value& arguments, engine::MethodReply reply);
    void disposeStream(const engine::Value& arguments, engine::MethodReply reply);

    const std::shared_ptr<WebRtcPluginExtension> extension_;
    MediaDevices mediaDevices_;
    // Answers of pending requests are delivered through it, so none reaches a destroyed plugin.
    QObject context_;
    std::map<std::string, std::shared_ptr<MediaStream>, std::less<>> localStreams_;
    std::map<std::string, std::shared_ptr<MediaStreamTrack>, std::less<>> localTracks_;
};

}  // namespace lumaris::webrtc
