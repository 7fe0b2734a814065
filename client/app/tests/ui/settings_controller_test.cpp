/*
 * Covers the settings page in two parts: free functions for labels, summaries and the deletion
 * check, and the controller on top of a sign-in harness. The controller gets its surroundings as
 * references and callbacks, so the tests script the prompts, hold the host check open as long as
 * they like and count how often the page is left. Sign-out and deletion are coroutines that the
 * tests run to their end. The host check starts by itself when the controller is built and ends
 * only when the test answers it.
 */
#include "ui/settings_controller.hpp"

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "await_task.hpp"
#include "core/async_event.hpp"
#include "qt_printers.hpp"
#include "ui/settings_options.hpp"

namespace lumaris::app {
namespace {

using testing::waitUntil;
using testing::waitWithin;

TEST(SettingsOptions, LabelsOfKnownAndUnknownValues) {
    EXPECT_EQ(codecLabel("h265"), QStringLiteral("H.265 (HEVC)"));
    // A codec without a label of its own falls back to the Auto text.
    EXPECT_EQ(codecLabel("vp9"), QStringLiteral("Auto (H.264)"));
    EXPECT_EQ(connectionModeSummary("gamestream"), QStringLiteral("GameStream only · error if it can't connect"));
    EXPECT_EQ(connectionModeSummary("webrtc"), QStringLiteral("WebRTC only · most compatible"));
    // Modes are compared with case: "GameStream" is not "gamestream", so it gets the Auto text
    // like an unknown value.
    EXPECT_EQ(connectionModeSummary("GameStream"), QStringLiteral("Auto · GameStream, then WebRTC"));
}

TEST(SettingsOptions, HostFacilitiesNameWhatIsMissing) {
    const HostFacility there{true, QStringLiteral("used")};
    const HostFacility missing{false, QStringLiteral("why")};
    // The values stand in the order display, sound, files. No result yet is kept apart from
    // nothing missing. Otherwise only the missing ones are named, joined by a dot, and the detail
    // texts "used" and "why" stay out of the summary.
    const struct {
        std::optional<HostFacilities> facilities;
        const char* summary;
    } cases[] = {
        {std::nullopt, "Checking..."},
        {HostFacilities{there, there, there}, "X display, sound server and home folder available"},
        {HostFacilities{there, missing, there}, "Sound server unavailable"},
        {HostFacilities{missing, there, missing}, "X display · Home folder unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostFacilitiesSummary(c.facilities), QString::fromUtf8(c.summary));
}

TEST(SettingsOptions, DeletingTheAccountTakesItsAddressInAnyCase) {
    // The typed text is trimmed and compared without regard to case, but it has to be the whole
    // address. For an account without an address, empty or blank input matches and "x" does not.
    const struct {
        const char* typed;
        const char* email;
        bool confirmed;
    } cases[] = {
        {"ann@example.com", "ann@example.com", true},
        {"  ANN@Example.com ", "ann@example.com", true},
        {"ann@example.co", "ann@example.com", false},
        {"", "ann@example.com", false},
        {"", "", true},
        {"   ", "", true},
        {"x", "", false},
    };
    for (const auto& c : cases) {
        // The quotes make blanks visible, as in the row that types three spaces.
        SCOPED_TRACE(std::string("typed '") + c.typed + "'");
        EXPECT_EQ(deleteAccountConfirmed(QString::fromLatin1(c.typed), QString::fromLatin1(c.email)), c.confirmed);
    }
}

// Answers each check once the test lets it, with what `facilities` holds then.
class ScriptedFacilities {
public:
    // A check still waiting ends with its page.
    ~ScriptedFacilities() { answer(); }

    QCoro::Task<HostFacilities> check() {
        ++checks;
        // Keeps its own share of the event. answer() swaps `answer_` for a new one, and without
        // this copy nothing here would keep alive the event the coroutine is suspended on.
        const std::shared_ptr<AsyncEvent> answer = answer_;
        co_await answer->wait();
        // A copy: the task's result is moved out of what it returns.
        HostFacilities found = facilities;
        co_return found;
    }
    // The new event is in place before the old one is set. Setting it can resume the waiting
    // check, and a follow-up check started from there must wait on the new event, not pass through
    // the one just set.
    void answer() {
        const auto answering = std::exchange(answer_, std::make_shared<AsyncEvent>());
        answering->set();
    }

    HostFacilities facilities;
    int checks = 0;

private:
    std::shared_ptr<AsyncEvent> answer_ = std::make_shared<AsyncEvent>();
};

// One `confirm` flag answers both questions. Only the deletion records that it was asked, with the
// address it showed.
class ScriptedSettingsPrompts final : public SettingsPrompts {
public:
    QCoro::Task<bool> confirmSignOut() override { co_return confirm; }
    QCoro::Task<bool> confirmDeleteAccount(QString email) override {
        deleteAskedFor << email;
        co_return confirm;
    }
    void showError(const QString& message) override { errors << message; }

    bool confirm = true;
    QStringList deleteAskedFor;
    QStringList errors;
};

class SettingsControllerTest : public ::testing::Test {
protected:
    // If the harness fails to start, the fatal assertion ends the setup before the controller
    // exists, and the test body is skipped.
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        harness_.signInDirectly({{"email", "Ann@Example.com"}, {"display_name", ""}});
        controller_ =
            std::make_unique<SettingsController>(SettingsController::Parts{
                                                     .settings = *harness_.settings,
                                                     .auth = *harness_.notifier,
                                                     .authService = *harness_.auth,
                                                     .checkHostFacilities = [this] { return facilities_.check(); },
                                                     .openUrl = [](const QUrl&) { return false; },
                                                     .downloadPage = QStringLiteral("https://download.test/api/down"),
                                                     .version = QStringLiteral("1.4.2"),
                                                     .buildNumber = QStringLiteral("17"),
                                                     .leave = [this] { ++left_; },
                                                 },
                                                 prompts_);
    }

    testing::AuthHarness harness_;
    ScriptedFacilities facilities_;
    ScriptedSettingsPrompts prompts_;
    // Declared after the objects it refers to, so it is destroyed before them.
    std::unique_ptr<SettingsController> controller_;
    int left_ = 0;
};

TEST_F(SettingsControllerTest, TheStateShowsTheAccountAndVersion) {
    const SettingsScreenState state = controller_->state();
    // The display name is empty, so the title falls back to the address and equals the subtitle.
    EXPECT_EQ(state.accountTitle, QStringLiteral("Ann@Example.com"));
    EXPECT_EQ(state.accountSubtitle, QStringLiteral("Ann@Example.com"));
    EXPECT_EQ(state.version, QStringLiteral("1.4.2 (build 17)"));
    controller_->setPreferredCodec("av1");
    controller_->setConnectionMode("webrtc");
    // Read from the harness, not from the controller: the setters have to reach the shared
    // settings.
    EXPECT_EQ(harness_.settings->settings().preferredCodec, QStringLiteral("av1"));
    EXPECT_EQ(harness_.settings->settings().connectionMode, QStringLiteral("webrtc"));
}

// The check runs while the page already shows: nothing is known until it answers. Refreshes asked
// for meanwhile are folded into one more check, whose answer then shows.
TEST_F(SettingsControllerTest, WhatHostingStandsOnIsCheckedWithoutHoldingThePage) {
    // Building the controller asked once. That check is still suspended, so the state holds no
    // result rather than a set of missing facilities.
    EXPECT_EQ(facilities_.checks, 1);
    EXPECT_EQ(controller_->state().hostFacilities, std::nullopt);

    facilities_.facilities.display = {true, QStringLiteral("The X display :5, with XTEST for input")};
    facilities_.answer();
    EXPECT_TRUE(waitUntil([&] { return controller_->state().hostFacilities.has_value(); }));
    EXPECT_EQ(controller_->state().hostFacilities, facilities_.facilities);

    controller_->refreshHostFacilities();
    controller_->refreshHostFacilities();
    controller_->refreshHostFacilities();
    // The first refresh started check 2; the other two found it waiting and together ask for one
    // more. Without folding, three refreshes after the first check would make four checks, but the
    // count ends at 3.
    EXPECT_EQ(facilities_.checks, 2);
    facilities_.facilities.sound = {true, QStringLiteral("The PulseAudio server")};
    facilities_.answer();
    // Check 3 must be waiting before the next answer() call. An answer given earlier would set an
    // event nobody waits on, and check 3 would then hang on its replacement.
    EXPECT_TRUE(waitUntil([&] { return facilities_.checks == 3; }));
    facilities_.facilities.files = {true,
                                    QStringLiteral("Viewers browse /home/ann and send files to /home/ann/Desktop")};
    facilities_.answer();
    // `files` was filled in after check 2 was answered, so only the result of check 3 can satisfy
    // this.
    EXPECT_TRUE(waitUntil([&] { return controller_->state().hostFacilities == facilities_.facilities; }));
    EXPECT_EQ(facilities_.checks, 3);
}

TEST_F(SettingsControllerTest, ADownloadPageThatCannotBeOpenedIsExplained) {
    // The openUrl callback from the setup returns false, so the message has to carry the address
    // for opening by hand.
    controller_->downloadUpdate();
    EXPECT_EQ(prompts_.errors,
              QStringList{"Could not open the download page. Open https://download.test/api/down manually."});
}

TEST_F(SettingsControllerTest, DeletingTheAccountLeavesThePageOnlyWhenItWorked) {
    prompts_.confirm = false;
    ASSERT_TRUE(waitWithin(controller_->runDeleteAccount()));
    EXPECT_EQ(prompts_.deleteAskedFor, QStringList{"Ann@Example.com"});
    // A refused prompt must stop before any request is sent.
    EXPECT_TRUE(harness_.service->received("/api/account").isEmpty());

    prompts_.confirm = true;
    // The fault answers a single DELETE with status 500, so the first confirmed attempt fails and
    // the one after it gets through.
    harness_.service->addFault({{"method", "DELETE"}, {"path", "/api/account"}, {"status", 500}, {"times", 1}});
    ASSERT_TRUE(waitWithin(controller_->runDeleteAccount()));
    EXPECT_EQ(left_, 0);
    ASSERT_EQ(prompts_.errors.size(), 1);
    // The flag has to fall again after a failure, or the page would go on showing a deletion in
    // progress.
    EXPECT_FALSE(controller_->state().deleting);

    // The same call with the fault used up: the account is gone, the user is signed out and the
    // page is left once.
    ASSERT_TRUE(waitWithin(controller_->runDeleteAccount()));
    EXPECT_EQ(left_, 1);
    EXPECT_FALSE(harness_.notifier->state().user.has_value());
}

TEST_F(SettingsControllerTest, SigningOutAsksFirst) {
    prompts_.confirm = false;
    ASSERT_TRUE(waitWithin(controller_->runSignOut()));
    EXPECT_TRUE(harness_.notifier->state().user.has_value());
    prompts_.confirm = true;
    ASSERT_TRUE(waitWithin(controller_->runSignOut()));
    EXPECT_FALSE(harness_.notifier->state().user.has_value());
    // Two runs but one departure: the refused one neither signed out nor left the page.
    EXPECT_EQ(left_, 1);
}

}  // namespace
}  // namespace lumaris::app
