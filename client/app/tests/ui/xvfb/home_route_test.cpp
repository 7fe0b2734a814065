#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <memory>

#include "../remote_session_fakes.hpp"
#include "await_task.hpp"
#include "dev_service_process.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "ui/app_container.hpp"
#include "ui/lumaris_remote_app.hpp"
#include "xvfb_display.hpp"

// The home route in the application's window as the program composes it, signed in at the service
// double: what an idle window asks of the service, counted in the double's journal over an hour of
// the driven clock.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

const QString kDevices = QStringLiteral("/api/devices");
// The recent connections' status: one device the service knows, one it does not.
const QString kKnownRecent = QStringLiteral("/api/devices/access/123456789");
const QString kGoneRecent = QStringLiteral("/api/devices/access/987654321");
// Where nothing answers: the update check.
const QString kNowhere = QStringLiteral("http://127.0.0.1:1");

class HomeRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        service_ = testing::DevServiceProcess::start();
        ASSERT_NE(service_, nullptr);
        service_->addDevice({{"owner_email", "dev.user@example.com"},
                             {"id", "studio"},
                             {"access_id", "123456789"},
                             {"name", "studio"},
                             {"is_online", true}});
        store_.setValue(QStringLiteral("serverUrl"), service_->baseUrl());
        store_.setValue(QStringLiteral("recent_remote_connections"),
                        QStringLiteral(R"([{"accessId":"123456789","hostName":"studio"},)"
                                       R"({"accessId":"987654321","hostName":"gone"}])"));
        const QJsonObject session = service_->mintSession({{"access_ttl_s", 10 * 24 * 3600}});
        const auto user = AuthUser::fromJson(QJsonDocument(session.value(u"user").toObject()).toJson());
        ASSERT_TRUE(user.has_value());
        container_ = std::make_unique<AppContainer>(AppContainer::Parts{
            .store = store_, .clock = clock_, .log = log_, .downloadSite = kNowhere, .remoteSessions = &sessions_});
        container_->authNotifier().setAuth(*user, session.value(u"access_token").toString(),
                                           session.value(u"refresh_token").toString());
        app_ = std::make_unique<LumarisRemoteApp>(*container_, [](const QString&) {});
        app_->resize(900, 600);
        app_->show();
        app_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app_.get()));
        EXPECT_EQ(listsOnceSettled(), 1);
    }

    void TearDown() override {
        app_.reset();
        sessions_.viewer.disconnected.set();
        sessions_.connection.disconnected.set();
        for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    }

    bool answered() {
        return testing::waitUntil([this] { return !container_->devicesNotifier().state().loading; });
    }

    // The lists asked for since the journal was cleared, once the window's events have been
    // handled and no fetch waits for its answer.
    qsizetype listsOnceSettled() {
        QTest::qWait(300);
        EXPECT_TRUE(answered());
        return service_->received(kDevices).size();
    }

    // The lists asked for while the driven clock moves by an hour, a minute at a time, each fetch
    // answered before the next minute.
    qsizetype listsInAnHour() {
        service_->clearReceived();
        for (int minute = 0; minute < 60; ++minute) {
            clock_.advance(1min);
            if (!answered()) ADD_FAILURE() << "a fetch did not end";
        }
        return listsOnceSettled();
    }

    // The rounds of status checks while the driven clock moves by `span`, 6 s at a time, each
    // round's last answer handled before the next step.
    qsizetype recentChecksIn(std::chrono::minutes span) {
        service_->clearReceived();
        int answered = 0;
        const QMetaObject::Connection counting = QObject::connect(
            &container_->network(), &QNetworkAccessManager::finished, [&answered](QNetworkReply* reply) {
                if (reply->url().path() == kGoneRecent) ++answered;
            });
        int expected = 0;
        for (auto moved = 0s; moved < span; moved += 6s) {
            clock_.advance(6s);
            if (!app_->isVisible() || app_->isMinimized()) continue;
            ++expected;
            if (!testing::waitUntil([&] { return answered >= expected; })) ADD_FAILURE() << "a round did not end";
        }
        QObject::disconnect(counting);
        return recentChecksOnceSettled();
    }

    // Rounds of recent-status checks since the journal was cleared: each asks for both recents.
    qsizetype recentChecksOnceSettled() {
        QTest::qWait(300);
        const qsizetype known = service_->received(kKnownRecent).size();
        EXPECT_EQ(service_->received(kGoneRecent).size(), known);
        return known;
    }

    void showAndActivate() {
        service_->clearReceived();
        app_->showNormal();
        app_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app_.get()));
    }

    std::unique_ptr<testing::DevServiceProcess> service_;
    testing::MemoryPreferenceStore store_;
    testing::FakeClock clock_{QDateTime::currentDateTime()};
    LogService log_{clock_, {}};
    testing::FakeRemoteSessions sessions_;
    std::unique_ptr<AppContainer> container_;
    std::unique_ptr<LumarisRemoteApp> app_;
};

// Seen, an idle window refreshes the account's devices once a minute; minimised, hidden (closed to
// the tray) or showing a remote session, it asks nothing. Shown and activated again, or back on the
// home screen after the session, it refreshes once.
TEST_F(HomeRouteTest, AnIdleWindowAsksForTheDeviceListOnceAMinuteOnlyWhileSeen) {
    EXPECT_EQ(listsInAnHour(), 60) << "seen";

    app_->showMinimized();
    ASSERT_TRUE(testing::waitUntil([this] { return app_->isMinimized(); }));
    EXPECT_EQ(listsInAnHour(), 0) << "minimised";
    showAndActivate();
    EXPECT_EQ(listsOnceSettled(), 1) << "shown and activated again";

    app_->hide();
    EXPECT_EQ(listsInAnHour(), 0) << "hidden";
    showAndActivate();
    EXPECT_EQ(listsOnceSettled(), 1) << "shown from the tray";

    sessions_.viewer.current.status = RemoteSessionStatus::Connected;
    app_->router().go(QStringLiteral("/remote/s1"));
    EXPECT_EQ(listsInAnHour(), 0) << "in a session";
    sessions_.viewer.disconnected.set();
    sessions_.connection.disconnected.set();
    service_->clearReceived();
    app_->router().go(QStringLiteral("/"));
    EXPECT_EQ(listsOnceSettled(), 1) << "back from the session";
}

// Seen, the recent connections' status is checked every 6 s; minimised or hidden (closed to the
// tray), not at all; shown again, once at once, then every 6 s again.
TEST_F(HomeRouteTest, RecentConnectionsAreCheckedEverySixSecondsOnlyWhileSeen) {
    EXPECT_EQ(recentChecksIn(1min), 10) << "seen";

    app_->showMinimized();
    ASSERT_TRUE(testing::waitUntil([this] { return app_->isMinimized(); }));
    EXPECT_EQ(recentChecksIn(60min), 0) << "minimised for an hour";
    showAndActivate();
    EXPECT_EQ(recentChecksOnceSettled(), 1) << "shown and activated again";
    EXPECT_EQ(recentChecksIn(1min), 10) << "seen again";

    app_->hide();
    EXPECT_EQ(recentChecksIn(60min), 0) << "hidden for an hour";
    showAndActivate();
    EXPECT_EQ(recentChecksOnceSettled(), 1) << "shown from the tray";
}

}  // namespace
}  // namespace lumaris::app
