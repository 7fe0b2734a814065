#include "gamestream_host_plugin.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace lumaris::program {
namespace {

constexpr std::array<std::string_view, 9> kHostMethods{
    "probe", "start", "snapshot", "session_snapshot", "stop", "authorize", "revoke", "control", "set_display",
};

// Only a map whose every key is text goes to the host; anything else goes as an empty map.
engine::ValueMap forwardedArguments(const engine::Value& arguments) {
    const engine::ValueMap* map = arguments.asMap();
    if (map == nullptr) return {};
    const bool textKeys = std::ranges::all_of(*map, [](const auto& entry) { return entry.first.isString(); });
    return textKeys ? *map : engine::ValueMap{};
}

}  // namespace

MacOSGameStreamHostPlugin::MacOSGameStreamHostPlugin(engine::BinaryMessenger messenger, HostCommandRoute route)
    : channel_(kChannelName, std::move(messenger)) {
    channel_.setMethodCallHandler([route](engine::MethodCall call, engine::MethodReply reply) {
        if (std::ranges::find(kHostMethods, call.method) == kHostMethods.end()) return reply.notImplemented();
        auto pending = std::make_shared<engine::MethodReply>(std::move(reply));
        route.queue.dispatch(
            [route, pending, method = std::move(call.method), arguments = forwardedArguments(call.arguments)] {
                auto answer = std::make_shared<engine::ValueMap>(route.bridge.execute(method, arguments));
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [pending, answer] { pending->success(std::move(*answer)); },
                    Qt::QueuedConnection);
            });
    });
}

MacOSGameStreamHostPlugin::~MacOSGameStreamHostPlugin() {
    channel_.setMethodCallHandler({});
}

}  // namespace lumaris::program
