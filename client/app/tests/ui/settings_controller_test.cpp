#include "ui/settings_controller.hpp"

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "await_task.hpp"
#include "qt_printers.hpp"
#include "ui/settings_options.hpp"

namespace lumaris::app {
namespace {

using testing::waitWithin;

TEST(SettingsOptions, LabelsOfKnownAndUnknownValues) {
    EXPECT_EQ(codecLabel("h265"), QStringLiteral("H.265 (HEVC)"));
    EXPECT_EQ(codecLabel("vp9"), QStringLiteral("Auto (H.264)"));
    EXPECT_EQ(connectionModeSummary("gamestream"), QStringLiteral("GameStream only · error if it can't connect"));
    EXPECT_EQ(connectionModeSummary("webrtc"), QStringLiteral("WebRTC only · most compatible"));
    EXPECT_EQ(connectionModeSummary("GameStream"), QStringLiteral("Auto · GameStream, then WebRTC"));
}

TEST(SettingsOptions, HostPermissionsNameWhatIsNotKnownToBeAllowed) {
    const struct {
        std::optional<bool> screen;
        std::optional<bool> access;
        const char* summary;
    } cases[] = {
        {true, true, "Screen Recording and Accessibility allowed"},
        {true, std::nullopt, "Accessibility required"},
        {false, true, "Screen Recording required"},
        {std::nullopt, std::nullopt, "Screen Recording · Accessibility required"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostPermissionsSummary(c.screen, c.access), QString::fromUtf8(c.summary));
}

TEST(SettingsOptions, DeletingTheAccountTakesItsAddressInAnyCase) {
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
        SCOPED_TRACE(std::string("typed '") + c.typed + "'");
        EXPECT_EQ(deleteAccountConfirmed(QString::fromLatin1(c.typed), QString::fromLatin1(c.email)), c.confirmed);
    }
}

class FixedPermissions final : public HostPermissions {
public:
    std::optional<bool> hasScreenCapturePermission() const override { return screen; }
    std::optional<bool> hasInputPermission() const override { return input; }
    void requestScreenCapturePermission() override { screen = true; }
    void requestInputPermission() override { ++inputRequests; }

    std::optional<bool> screen;
    std::optional<bool> input = true;
    int inputRequests = 0;
};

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
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        harness_.signInDirectly({{"email", "Ann@Example.com"}, {"display_name", ""}});
        controller_ =
            std::make_unique<SettingsController>(SettingsController::Parts{
                                                     .settings = *harness_.settings,
                                                     .auth = *harness_.notifier,
                                                     .authService = *harness_.auth,
                                                     .permissions = &permissions_,
                                                     .openUrl = [](const QUrl&) { return false; },
                                                     .downloadPage = QStringLiteral("https://download.test/api/down"),
                                                     .version = QStringLiteral("1.4.2"),
                                                     .buildNumber = QStringLiteral("17"),
                                                     .leave = [this] { ++left_; },
                                                 },
                                                 prompts_);
    }

    testing::AuthHarness harness_;
    FixedPermissions permissions_;
    ScriptedSettingsPrompts prompts_;
    std::unique_ptr<SettingsController> controller_;
    int left_ = 0;
};

TEST_F(SettingsControllerTest, TheStateShowsTheAccountVersionAndPermissions) {
    const SettingsScreenState state = controller_->state();
    EXPECT_EQ(state.accountTitle, QStringLiteral("Ann@Example.com"));
    EXPECT_EQ(state.accountSubtitle, QStringLiteral("Ann@Example.com"));
    EXPECT_EQ(state.version, QStringLiteral("1.4.2 (build 17)"));
    EXPECT_EQ(state.screenRecording, std::nullopt);
    EXPECT_EQ(state.accessibility, true);

    controller_->requestPermission(HostPermission::ScreenRecording);
    EXPECT_EQ(controller_->state().screenRecording, true);
    controller_->setPreferredCodec("av1");
    controller_->setConnectionMode("webrtc");
    EXPECT_EQ(harness_.settings->settings().preferredCodec, QStringLiteral("av1"));
    EXPECT_EQ(harness_.settings->settings().connectionMode, QStringLiteral("webrtc"));
}

TEST_F(SettingsControllerTest, PagesThatCannotBeOpenedAreExplained) {
    controller_->downloadUpdate();
    controller_->openPrivacyPane("ScreenCapture");
    EXPECT_EQ(prompts_.errors,
              (QStringList{"Could not open the download page. Open https://download.test/api/down manually.",
                           "This computer has no privacy settings to open: Lumaris Remote shares the screen and "
                           "sends it input through the X display it runs on."}));
}

TEST_F(SettingsControllerTest, DeletingTheAccountLeavesThePageOnlyWhenItWorked) {
    prompts_.confirm = false;
    ASSERT_TRUE(waitWithin(controller_->runDeleteAccount()));
    EXPECT_EQ(prompts_.deleteAskedFor, QStringList{"Ann@Example.com"});
    EXPECT_TRUE(harness_.service->received("/api/account").isEmpty());

    prompts_.confirm = true;
    harness_.service->addFault({{"method", "DELETE"}, {"path", "/api/account"}, {"status", 500}, {"times", 1}});
    ASSERT_TRUE(waitWithin(controller_->runDeleteAccount()));
    EXPECT_EQ(left_, 0);
    ASSERT_EQ(prompts_.errors.size(), 1);
    EXPECT_FALSE(controller_->state().deleting);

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
    EXPECT_EQ(left_, 1);
}

}  // namespace
}  // namespace lumaris::app
