#include "gamestream_host_plugin.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumaris::program {
namespace {

constexpr std::array<std::string_view, 9> kHostMethods{
    "probe", "start", "snapshot", "session_snapshot", "stop", "authorize", "revoke", "control", "set_display",
};

struct HostArguments {
    engine::ValueMap forwarded;
    std::optional<std::chrono::milliseconds> timeLimit;
};

// Only a map whose every key is text goes to the host, less the time limit meant for this
// channel; anything else goes as an empty map.
HostArguments hostArguments(const engine::Value& arguments) {
    const engine::ValueMap* map = arguments.asMap();
    if (map == nullptr) return {};
    const bool textKeys = std::ranges::all_of(*map, [](const auto& entry) { return entry.first.isString(); });
    if (!textKeys) return {};
    HostArguments split;
    for (const auto& [key, value] : *map) {
        if (*key.asString() != MacOSGameStreamHostPlugin::kTimeLimitKey) {
            split.forwarded.set(key, value);
        } else if (const auto milliseconds = value.asInt64(); milliseconds && *milliseconds > 0) {
            split.timeLimit = std::chrono::milliseconds(*milliseconds);
        }
    }
    return split;
}

// The one answer to a command: the host's, or the time limit's when that runs out first. Either
// may come from any thread.
class HostCommandAnswer {
public:
    explicit HostCommandAnswer(engine::MethodReply reply) : reply_(std::move(reply)) {}

    void answer(const engine::ValueMap& answer) {
        const std::scoped_lock lock(mutex_);
        if (!reply_.answered()) reply_.success(answer);
    }

    void timeOut(std::chrono::milliseconds limit) {
        const std::scoped_lock lock(mutex_);
        if (reply_.answered()) return;
        reply_.error(MacOSGameStreamHostPlugin::kTimeLimitExceeded,
                     "Native macOS GameStream host gave no answer within " + std::to_string(limit.count()) + " ms");
    }

private:
    std::mutex mutex_;
    engine::MethodReply reply_;
};

}  // namespace

MacOSGameStreamHostPlugin::MacOSGameStreamHostPlugin(engine::BinaryMessenger messenger, HostCommandRoute route)
    : channel_(kChannelName, std::move(messenger)) {
    channel_.setMethodCallHandler([route](engine::MethodCall call, engine::MethodReply reply) {
        if (std::ranges::find(kHostMethods, call.method) == kHostMethods.end()) return reply.notImplemented();
        HostArguments arguments = hostArguments(call.arguments);
        auto pending = std::make_shared<HostCommandAnswer>(std::move(reply));
        // Counted from now, off the main thread: how late this thread takes the answer is not the host's.
        if (arguments.timeLimit && route.deadlines != nullptr) {
            route.deadlines->schedule(*arguments.timeLimit,
                                      [pending, limit = *arguments.timeLimit] { pending->timeOut(limit); });
        }
        route.queue.dispatch(
            [route, pending, method = std::move(call.method), forwarded = std::move(arguments.forwarded)] {
                pending->answer(route.bridge.execute(method, forwarded));
            });
    });
}

MacOSGameStreamHostPlugin::~MacOSGameStreamHostPlugin() {
    channel_.setMethodCallHandler({});
}

}  // namespace lumaris::program
