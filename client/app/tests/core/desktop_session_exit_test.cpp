/*
 * Covers leaving a remote session in two steps: the dispatcher that turns exit requests into one
 * deferred handler call, and beginRemoteSessionExit, which leaves the screen and then starts
 * release and disconnect. The dispatcher tests drive the deferred call through a fake clock, while
 * the exit tests use PendingOperation to count starts and to fail work later.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/desktop_session_exit_dispatcher.hpp"
#include "core/remote_session_exit.hpp"
#include "fake_clock.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::PendingOperation;

class DesktopSessionExitDispatcherTest : public ::testing::Test {
protected:
    FakeClock clock_;
    DesktopSessionExitDispatcher dispatcher_{clock_};
    int screen_ = 0;  // stands for the remote screen's identity
    // Only the address is used, as a second owner's identity.
    int otherScreen_ = 0;
    int exits_ = 0;
};

TEST_F(DesktopSessionExitDispatcherTest, RequestsOfOneTurnScheduleOneExit) {
    EXPECT_FALSE(dispatcher_.requestExit()) << "nothing registered";

    dispatcher_.registerExitHandler(&screen_, [this] { ++exits_; });
    EXPECT_TRUE(dispatcher_.requestExit());
    EXPECT_TRUE(dispatcher_.requestExit());
    EXPECT_TRUE(dispatcher_.requestExit());
    EXPECT_EQ(exits_, 0) << "the handler runs on the next turn";
    // Advancing by 0 ms runs what is already due without moving time on, which plays the part of
    // the next turn.
    clock_.advance(milliseconds(0));
    EXPECT_EQ(exits_, 1);
    EXPECT_FALSE(dispatcher_.isExitScheduled());

    EXPECT_TRUE(dispatcher_.requestExit());
    clock_.advance(milliseconds(0));
    EXPECT_EQ(exits_, 2);
}

TEST_F(DesktopSessionExitDispatcherTest, AnExitScheduledForAScreenThatWentAwayDoesNothing) {
    dispatcher_.registerExitHandler(&screen_, [this] { ++exits_; });
    dispatcher_.unregister(&otherScreen_);
    EXPECT_TRUE(dispatcher_.requestExit()) << "another owner's unregister leaves the registration";
    dispatcher_.unregister(&screen_);
    clock_.advance(milliseconds(0));
    EXPECT_EQ(exits_, 0);
    EXPECT_FALSE(dispatcher_.requestExit());

    int newScreenExits = 0;
    dispatcher_.registerExitHandler(&screen_, [this] { ++exits_; });
    EXPECT_TRUE(dispatcher_.requestExit());
    // Registering replaces the handler while an exit is pending. That exit belongs to the old
    // registration, so neither the old handler nor the new one runs.
    dispatcher_.registerExitHandler(&otherScreen_, [&] { ++newScreenExits; });
    clock_.advance(milliseconds(0));
    EXPECT_EQ(exits_, 0) << "the registration changed before the exit ran";
    EXPECT_EQ(newScreenExits, 0);
}

TEST(RemoteSessionExit, LeavesAtOnceThenStartsReleaseAndDisconnectDroppingTheirFailures) {
    QStringList order;
    PendingOperation disconnect;
    beginRemoteSessionExit([&] { order.append(QStringLiteral("leave")); },
                           [&]() -> QCoro::Task<> {
                               // Without a co_await or co_return this lambda is no coroutine, so
                               // the exception leaves the call itself and not a returned task.
                               // Disconnect must start all the same.
                               order.append(QStringLiteral("release"));
                               throw std::runtime_error("keyboard hook already gone");
                           },
                           [&, work = disconnect.operation()]() -> QCoro::Task<> {
                               order.append(QStringLiteral("disconnect"));
                               return work();
                           });
    EXPECT_EQ(order, (QStringList{QStringLiteral("leave"), QStringLiteral("release"), QStringLiteral("disconnect")}));
    EXPECT_EQ(disconnect.starts(), 1);
    // This failure comes through the task, after beginRemoteSessionExit has returned, and must not
    // escape either.
    disconnect.fail(QStringLiteral("signaling closed"));
}

TEST(RemoteSessionExit, AFailingLeaveStartsNothing) {
    PendingOperation release;
    PendingOperation disconnect;
    EXPECT_THROW(beginRemoteSessionExit([] { throw std::runtime_error("navigation failed"); }, release.operation(),
                                        disconnect.operation()),
                 std::runtime_error);
    // Unlike a failing release, a failing leave reaches the caller, and it does so before either
    // operation has started.
    EXPECT_EQ(release.starts(), 0);
    EXPECT_EQ(disconnect.starts(), 0);
}

}  // namespace
}  // namespace lumaris::app
