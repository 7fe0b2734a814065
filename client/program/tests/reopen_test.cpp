#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QUuid>

#include <future>

#include "app_delegate.hpp"
#include "await_task.hpp"
#include "main_flutter_window.hpp"
#include "reopen_relay.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;

// Another launch asks from its own process; here from another thread, while this one serves.
bool askFromAnotherLaunch(const QString& name) {
    auto asked = std::async(std::launch::async,
                            [name] { return ReopenRelay::askRunningInstance(name, std::chrono::seconds(5)); });
    EXPECT_TRUE(waitUntil([&asked] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return asked.get();
}

TEST(Reopen, ASecondLaunchBringsTheHiddenMainWindowBack) {
    HostCommandQueue commands;
    MacOSGameStreamHostNativeBridge host(frameworksHostCommandLoader({}));
    AppDelegate delegate(*qApp, commands, host);
    MainFlutterWindow window({});
    window.awakeFromNib({"lumaris_remote"});
    window.hide();

    const QString name = ReopenRelay::nameFor(QUuid::createUuid().toString());
    EXPECT_FALSE(askFromAnotherLaunch(name)) << "nothing runs yet";
    ReopenRelay relay(name, [&delegate] { delegate.applicationShouldHandleReopen(); });
    ASSERT_TRUE(relay.isListening());
    EXPECT_TRUE(askFromAnotherLaunch(name));
    EXPECT_TRUE(waitUntil([&window] { return window.isVisible(); }));
}

TEST(Reopen, ClosingTheMainWindowLeavesTheApplicationRunning) {
    HostCommandQueue commands;
    MacOSGameStreamHostNativeBridge host(frameworksHostCommandLoader({}));
    const AppDelegate delegate(*qApp, commands, host);
    MainFlutterWindow window({});
    window.awakeFromNib({"lumaris_remote"});
    window.show();
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    // Only this timer ends the loop: the last window's close does not.
    QTimer::singleShot(std::chrono::milliseconds(300), qApp, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace lumaris::program
