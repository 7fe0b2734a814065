/*
 * Checks how EngineHost ties its pieces together: the project it was given, registrars handed out
 * by key, messengers for its two sides and the hooks for uncaught errors. The messenger test sends
 * from one side, then runs the event loop through waitUntil until the answer has come. The
 * ownership test runs no loop and looks at what is left once the host is destroyed; the hook test
 * calls dispatch() directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_host.hpp"
#include "engine/method_channel.hpp"
#include "engine_test_support.hpp"
#include "value_printer.hpp"

namespace lumaris::engine {
namespace {

using testing::waitUntil;

TEST(EngineHost, KeepsTheEntrypointArguments) {
    EngineProject project;
    project.setEntrypointArguments({"--monitor-window=device-1", "--new-window"});
    const EngineHost host(project);
    EXPECT_EQ(host.project().entrypointArguments(), (QStringList{"--monitor-window=device-1", "--new-window"}));
    EXPECT_TRUE(EngineHost(EngineProject()).project().entrypointArguments().isEmpty());
}

TEST(EngineHost, RecordsTheOrderInWhichRegistrarsWereRequested) {
    EngineHost host{EngineProject()};
    auto& plugins = host.pluginRegistry();
    const std::vector<std::string> keys = {"MacOSGameStreamVideoPlugin", "MacOSGameStreamAudioPlugin",
                                           "MacOSGameStreamHostPlugin", "MacOSRemoteInputPlugin"};
    for (const auto& key : keys) EXPECT_EQ(plugins.registrarForPlugin(key).key(), key);
    EXPECT_EQ(plugins.requestedKeys(), keys);

    auto& again = plugins.registrarForPlugin("MacOSGameStreamVideoPlugin");
    // Compares addresses: a repeated key gives back the same registrar, not a new one.
    EXPECT_EQ(&again, &plugins.registrarForPlugin("MacOSGameStreamVideoPlugin"));
    // Four first requests plus the two repeats above make six entries, so the list isn't a set of
    // distinct keys.
    EXPECT_EQ(plugins.requestedKeys().size(), keys.size() + 2) << "every request is recorded";
    EXPECT_EQ(&again.textureRegistry(), &host.textureRegistry());
}

// A plugin made through its registrar answers App, which talks on the other side.
TEST(EngineHost, ARegistrarsMessengerReachesApp) {
    EngineHost host{EngineProject()};
    auto& registrar = host.pluginRegistry().registrarForPlugin("MacOSRemoteInputPlugin");
    const MethodChannel plugin("lumaris_remote/keyboard_hook", registrar.messenger());
    plugin.setMethodCallHandler([](MethodCall call, MethodReply reply) {
        // The string "yes" sent below fails this check, so the error branch answers.
        if (!call.arguments.isBool()) return reply.error("invalid_argument", "setActive requires a boolean");
        reply.success();
    });
    const MethodChannel app("lumaris_remote/keyboard_hook", host.appMessenger());
    std::optional<MethodResult> result;
    app.invokeMethod("setActive", "yes", [&result](MethodResult reply) { result = reply; });
    ASSERT_TRUE(waitUntil([&result] { return result.has_value(); }));
    EXPECT_EQ(*result, MethodResult::error({"invalid_argument", "setActive requires a boolean", {}}));
}

// Plugins live in their channel handlers and hold their channel: the engine must break that
// cycle when it goes, so that plugins stop their work.
TEST(EngineHost, ReleasesPluginsItsHandlersOwnWhenItGoes) {
    struct Plugin {
        explicit Plugin(MethodChannel channel) : channel(std::move(channel)) {}
        MethodChannel channel;
    };
    // Weak, so that watching the plugin doesn't keep it alive.
    std::weak_ptr<Plugin> watched;
    {
        EngineHost host{EngineProject()};
        auto& registrar = host.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin");
        auto plugin = std::make_shared<Plugin>(MethodChannel("lumaris_remote/gamestream_video", registrar.messenger()));
        // The handler's copy of the pointer closes the cycle. The local one goes before the host
        // does, as it was declared later, which leaves the handler's copy for the host to release.
        plugin->channel.setMethodCallHandler([plugin](MethodCall, MethodReply reply) { reply.success(); });
        watched = plugin;
        // The test doesn't run the loop after this, so the host goes with a call just sent; its
        // outcome is ignored.
        MethodChannel("lumaris_remote/gamestream_video", host.appMessenger()).invokeMethod("dispose", {}, [](auto) {});
    }
    EXPECT_TRUE(watched.expired());
}

// Errors of events for objects that are not widgets (timers, sockets, channel handlers) go to the
// platform hook; an error nobody takes is left to the caller.
TEST(EngineHost, UncaughtEventErrorsOfNonWidgetsGoToThePlatformHook) {
    EngineHost host{EngineProject()};
    auto& hooks = host.uncaughtErrorHooks();
    const QObject timerOwner;
    const UncaughtEventError error{std::make_exception_ptr(std::runtime_error("boom")), &timerOwner};
    EXPECT_FALSE(hooks.dispatch(error));

    std::vector<const QObject*> framework;
    std::vector<const QObject*> platform;
    hooks.setFrameworkHook([&framework](const UncaughtEventError& e) { framework.push_back(e.receiver); });
    // There is no fallback from one hook to the other: with the platform hook unset, the error
    // stays with the caller.
    EXPECT_FALSE(hooks.dispatch(error)) << "the framework hook takes widget events only";
    hooks.setPlatformHook([&platform](const UncaughtEventError& e) { platform.push_back(e.receiver); });
    EXPECT_TRUE(hooks.dispatch(error));
    // Without a receiver there is no widget to recognise, so this goes to the platform hook too.
    EXPECT_TRUE(hooks.dispatch({std::make_exception_ptr(std::runtime_error("late")), nullptr}));
    EXPECT_TRUE(framework.empty());
    // The two dispatches made before the platform hook existed aren't replayed; it sees the later
    // two, in order.
    EXPECT_EQ(platform, (std::vector<const QObject*>{&timerOwner, nullptr}));
}

}  // namespace
}  // namespace lumaris::engine
