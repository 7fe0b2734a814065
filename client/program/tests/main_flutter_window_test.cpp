/*
 * Checks what the main window sets up when it awakes: App's arguments, the order of plugin
 * registration, its place and size, and the channel for host commands. Each test passes a callable
 * that stands in for App's entry point and then calls awakeFromNib(). The engine may run the entry
 * point later from the event loop, so tests that need its findings wait for it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "await_task.hpp"
#include "engine/method_channel.hpp"
#include "generated_plugin_registrant.hpp"
#include "main_flutter_window.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;
using app::testing::waitWithin;

// What App's entry point saw when the engine ran it.
struct EntrypointRun {
    QStringList arguments;
    // Copied when the entry point runs, in order of request, so a plugin registered later would be
    // missing here.
    std::vector<std::string> registrarsRequested;
};

// Hands the new window out through the reference, and the caller has to delete it. The result is
// empty if the entry point did not run in time.
std::optional<EntrypointRun> startWindow(MainFlutterWindow*& window, const QStringList& processArguments) {
    std::optional<EntrypointRun> run;
    window = new MainFlutterWindow([&run](EngineViewController& controller) -> std::shared_ptr<void> {
        run = EntrypointRun{controller.engine().project().entrypointArguments(),
                            controller.pluginRegistry().requestedKeys()};
        return {};
    });
    window->awakeFromNib(processArguments);
    EXPECT_TRUE(waitUntil([&run] { return run.has_value(); }));
    return run;
}

TEST(MainFlutterWindow, AppGetsTheArgumentsAfterTheProgramPath) {
    // The first process argument is dropped and the others pass unchanged, including the spaces
    // around 123456789. An empty list gives an empty list.
    const struct {
        QStringList process;
        QStringList app;
    } cases[] = {
        {{"/bundle/Contents/MacOS/lumaris_remote"}, {}},
        {{"/bundle/Contents/MacOS/lumaris_remote", "--new-window"}, {"--new-window"}},
        {{"lumaris_remote", "--monitor-window= 123456789 ", "x"}, {"--monitor-window= 123456789 ", "x"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        MainFlutterWindow* window = nullptr;
        const auto run = startWindow(window, c.process);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->arguments, c.app) << c.process.join(u' ').toStdString();
        delete window;
    }
}

TEST(MainFlutterWindow, PluginsAreRegisteredInTheirOrderBeforeAppRunsAndTheFrameIsKept) {
    MainFlutterWindow* window = nullptr;
    std::optional<EntrypointRun> run;
    // Built by hand and not through startWindow(), because the geometry has to be set between
    // construction and awakeFromNib().
    window = new MainFlutterWindow([&run](EngineViewController& controller) -> std::shared_ptr<void> {
        run = EntrypointRun{{}, controller.pluginRegistry().requestedKeys()};
        return {};
    });
    const QRect frame(120, 80, 900, 600);
    window->setGeometry(frame);
    window->awakeFromNib({"lumaris_remote"});
    EXPECT_EQ(window->geometry(), frame);
    ASSERT_TRUE(waitUntil([&run] { return run.has_value(); }));

    // The generated plugins come first, followed by the program's own four.
    std::vector<std::string> expected(kGeneratedPluginKeys.begin(), kGeneratedPluginKeys.end());
    expected.insert(expected.end(), {"MacOSGameStreamVideoPlugin", "MacOSGameStreamAudioPlugin",
                                     "MacOSGameStreamHostPlugin", "MacOSRemoteInputPlugin"});
    EXPECT_EQ(run->registrarsRequested, expected);
    // The expected list is built from the generated keys and would follow any change in their
    // order. These three fixed positions catch such a change.
    EXPECT_EQ(expected.front(), "DesktopDropPlugin");
    EXPECT_EQ(expected[3], "WebRtcPlugin");
    EXPECT_EQ(expected[14], "WindowManagerPlugin");
    delete window;
}

TEST(MainFlutterWindow, AWindowNobodyPlacedIsLeftToTheWindowManagerToPlace) {
    MainFlutterWindow* window = nullptr;
    ASSERT_TRUE(startWindow(window, {"lumaris_remote"}));
    // Qt sets this attribute when a window is given a position, so the default size has to be
    // applied without one.
    EXPECT_FALSE(window->testAttribute(Qt::WA_Moved)) << "a set position makes the window ask for one";
    EXPECT_EQ(window->size(), QSize(1100, 760));
    delete window;
}

TEST(MainFlutterWindow, TheHostChannelRunsTheProgramsHostCommands) {
    // An empty directory, so the bridge finds no library to load and the probe has a known
    // outcome.
    const QTemporaryDir noLibrary;
    MacOSGameStreamHostNativeBridge bridge(frameworksHostCommandLoader(noLibrary.path()));
    HostCommandQueue queue;
    // Declared after the queue and the bridge that its route names, and so destroyed before them.
    MainFlutterWindow window([](EngineViewController&) -> std::shared_ptr<void> { return {}; },
                             std::chrono::steady_clock::now, systemGameStreamVideoPlatform(),
                             HostCommandRoute{queue, bridge});
    window.awakeFromNib({"lumaris_remote"});

    const engine::MethodChannel host(MacOSGameStreamHostPlugin::kChannelName,
                                     window.engineViewController()->engine().appMessenger());
    const auto answer = waitWithin(host.invoke("probe", engine::ValueMap{{"abi_version", 2}}));
    // The call itself succeeds; the failure to load the library is reported as text inside the
    // reply.
    ASSERT_TRUE(answer && answer->isSuccess());
    const std::string* error = answer->value().get("error").asString();
    ASSERT_NE(error, nullptr);
    // Only the beginning is compared, since the rest depends on the loader.
    EXPECT_TRUE(error->starts_with("Could not load native GameStream host: ")) << *error;
}

}  // namespace
}  // namespace lumaris::program
