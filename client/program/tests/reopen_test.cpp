/*
 * Checks that a profile keeps one main instance and that a later launch brings its window back.
 * ReopenRelay listens under a name derived from the profile and runs a callback when another
 * launch asks; ProfileInstanceLock holds a lock file in the profile's directory. The relay tests
 * take a random name each, so they do not meet one another or a running program. Whoever asks must
 * do so from another thread, as the relay answers on the test's own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>

#include "app_delegate.hpp"
#include "await_task.hpp"
#include "main_flutter_window.hpp"
#include "profile_instance_lock.hpp"
#include "reopen_relay.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;

// Another launch asks from its own process; here from another thread, while this one serves.
bool askFromAnotherLaunch(const QString& name) {
    auto asked = std::async(std::launch::async,
                            [name] { return ReopenRelay::askRunningInstance(name, std::chrono::seconds(5)); });
    // A zero wait merely polls the future, so this thread keeps serving events between polls.
    // Calling get() at once would block the very thread that has to answer.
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
    ASSERT_EQ(relay.start(), ReopenRelay::Start::Listening);
    ASSERT_TRUE(relay.isListening());
    EXPECT_TRUE(askFromAnotherLaunch(name));
    EXPECT_TRUE(waitUntil([&window] { return window.isVisible(); }));

    window.showMinimized();
    EXPECT_TRUE(askFromAnotherLaunch(name));
    EXPECT_TRUE(waitUntil([&window] { return !window.isMinimized(); })) << "a minimized window comes back too";
}

TEST(Reopen, ANameTakenByARunningInstanceIsAskedAndNeverTakenOver) {
    const QString name = ReopenRelay::nameFor(QUuid::createUuid().toString());
    int reopened = 0;
    ReopenRelay running(name, [&reopened] { ++reopened; });
    ASSERT_EQ(running.start(), ReopenRelay::Start::Listening);

    // A second relay of the same profile, as a launch that meets the first would make.
    std::optional<ReopenRelay::Start> second;
    // start() asks whoever holds the name before it settles on a result, so it has to run away
    // from this thread, where the running relay answers.
    QThread* launch = QThread::create([name, &second] {
        ReopenRelay late(name, [] {});
        second = late.start();
    });
    launch->start();
    EXPECT_TRUE(waitUntil([launch] { return launch->isFinished(); }));
    launch->wait();
    delete launch;
    EXPECT_EQ(second, ReopenRelay::Start::AnsweredElsewhere);
    // The late relay's start() made this one request; the explicit ask below makes it two.
    EXPECT_EQ(reopened, 1);
    EXPECT_TRUE(askFromAnotherLaunch(name)) << "the running instance still listens";
    EXPECT_EQ(reopened, 2);
}

TEST(Reopen, ANameLeftByACrashedInstanceIsTakenOver) {
    const QString name = ReopenRelay::nameFor(QUuid::createUuid().toString());
    // A socket file that nobody listens on any more.
    const QString path = QDir::temp().filePath(name);
    // bind() creates the socket file and close() does not remove it. With no listen() in between,
    // the file stays behind and refuses connections, as after a crash.
    const int leftOver = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(leftOver, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // Strictly less, so that at least one zero byte of the cleared address remains to end the
    // path.
    ASSERT_LT(native.size(), static_cast<qsizetype>(sizeof(address.sun_path)));
    std::memcpy(address.sun_path, native.constData(), native.size());
    ASSERT_EQ(::bind(leftOver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(leftOver);

    int reopened = 0;
    ReopenRelay relay(name, [&reopened] { ++reopened; });
    EXPECT_EQ(relay.start(), ReopenRelay::Start::Listening);
    EXPECT_TRUE(askFromAnotherLaunch(name));
    EXPECT_EQ(reopened, 1);
}

TEST(Reopen, OneProfileHasOneMainInstance) {
    QTemporaryDir profile;
    ASSERT_TRUE(profile.isValid());
    const QString directory = profile.filePath(QStringLiteral("Kestrix/Lumaris Remote"));
    // Kept in an optional so that reset() can end the holder in the middle of the test. The
    // directory does not exist yet, so taking the lock has to create it.
    std::optional<ProfileInstanceLock> first(std::in_place, directory);
    EXPECT_TRUE(first->acquired());
    EXPECT_TRUE(QFile::exists(directory + QStringLiteral("/instance.lock")));
    EXPECT_FALSE(ProfileInstanceLock(directory).acquired()) << "the profile is held";
    first.reset();
    EXPECT_TRUE(ProfileInstanceLock(directory).acquired()) << "released with its holder";
}

TEST(Reopen, ClosingTheMainWindowLeavesTheApplicationRunning) {
    HostCommandQueue commands;
    MacOSGameStreamHostNativeBridge host(frameworksHostCommandLoader({}));
    const AppDelegate delegate(*qApp, commands, host);
    MainFlutterWindow window({});
    window.awakeFromNib({"lumaris_remote"});
    window.show();
    // Runs once exec() has started, since a close before that could not end the loop and would
    // prove nothing.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    // Only this timer ends the loop: the last window's close does not.
    QTimer::singleShot(std::chrono::milliseconds(300), qApp, [] { QCoreApplication::exit(7); });
    // Qt's own quit after the last window closes would return 0, so 7 shows that the timer ended
    // the loop.
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace lumaris::program
