/*
 * Drives a LoginController through sign-ins that wait on an AsyncEvent, so a test can look at the
 * state while one runs and then end it with the result it wants. The callbacks leave their traces
 * in the fixture: counts of sign-ins and cancels, and the locations visited. The states the
 * controller reports are gathered in states_. A test starts a sign-in first and calls finishSignIn
 * after it.
 */
#include <gtest/gtest.h>

#include "account/auth_notifier.hpp"
#include "core/async_event.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "ui/login_controller.hpp"

namespace lumaris::app {
namespace {

// The sign-in service as the page uses it: each sign-in waits until the test finishes it.
class LoginControllerTest : public ::testing::Test {
protected:
    LoginControllerTest() {
        auth_.restoreStoredAuth();
        QObject::connect(&controller_, &LoginController::stateChanged, &controller_,
                         [this](const LoginScreenState& state) { states_.push_back(state); });
    }

    void finishSignIn(bool result) {
        // Stored before the event is set, because the waiting coroutine reads result_ as soon as
        // it resumes.
        result_ = result;
        release_->set();
    }

    testing::MemoryPreferenceStore store_;
    testing::FakeClock clock_;
    AuthNotifier auth_{store_, clock_};
    std::unique_ptr<AsyncEvent> release_ = std::make_unique<AsyncEvent>();
    bool result_ = false;
    int signIns_ = 0;
    int cancels_ = 0;
    QStringList visited_;
    std::vector<LoginScreenState> states_;
    // Declared last, so it is built after auth_ and destroyed before the members its callbacks
    // write to.
    LoginController controller_{auth_,
                                {
                                    .signInWithGoogle = [this]() -> QCoro::Task<bool> {
                                        ++signIns_;
                                        co_await release_->wait();
                                        co_return result_;
                                    },
                                    .cancelDesktopSignIn = [this] { ++cancels_; },
                                    .go = [this](const QString& location) { visited_ << location; },
                                }};
};

TEST_F(LoginControllerTest, OneSignInAtATimeAndHomeAfterItSucceeded) {
    controller_.signIn();
    controller_.signIn();
    EXPECT_EQ(signIns_, 1);
    EXPECT_TRUE(controller_.state().signingIn);
    finishSignIn(true);
    EXPECT_FALSE(controller_.state().signingIn);
    EXPECT_EQ(visited_, QStringList{"/"});
    // One sign-in gives two states, busy and idle again; the ignored second call adds none.
    ASSERT_EQ(states_.size(), 2u);
    EXPECT_TRUE(states_[0].signingIn);
    EXPECT_FALSE(states_[1].signingIn);
}

TEST_F(LoginControllerTest, AFailedOrCancelledSignInStaysWithTheServicesError) {
    controller_.signIn();
    controller_.cancelSignIn();
    EXPECT_EQ(cancels_, 1);
    auth_.setError(QStringLiteral("Google Sign-In was cancelled."));
    finishSignIn(false);
    EXPECT_EQ(controller_.state(), (LoginScreenState{false, QStringLiteral("Google Sign-In was cancelled.")}));
    EXPECT_EQ(states_.back(), controller_.state());
    EXPECT_TRUE(visited_.isEmpty());

    // Replaced only now that the first coroutine, which waited on the old event, has ended.
    release_ = std::make_unique<AsyncEvent>();
    controller_.signIn();
    EXPECT_EQ(signIns_, 2) << "idle again: a new sign-in may start";
    finishSignIn(false);
}

}  // namespace
}  // namespace lumaris::app
