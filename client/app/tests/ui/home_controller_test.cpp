/*
 * Drives HomeController against the service that AuthHarness starts, with scripted prompts and
 * connector, and checks recents, connects, PIN changes, refreshes and update offers. create() only
 * builds the controller; start() runs it and waits for its first fetches. Two kinds of time are
 * mixed: the controller's timers follow harness_.clock, while requests to the service take real
 * time. A test therefore waits for an answer to settle before it advances the clock, or
 * deliberately leaves one open to provoke an overlap.
 */
#include "ui/home_controller.hpp"

#include <QPushButton>
#include <QTest>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "await_task.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "remote_session_fakes.hpp"
#include "screen_fakes.hpp"
#include "task_probe.hpp"
#include "ui/saved_device_pin.hpp"
#include "ui/screens/home_screen.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/home_widgets.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

using testing::waitWithin;

TEST(HomeRecents, StoredEntriesAreCompactedAndBounded) {
    // Spaces in an ID are removed, and the entry without an ID and the bare string are skipped.
    // Five entries are kept, so the one with ID 5 is cut; a missing host name becomes empty.
    const auto recents = parseRecentConnections(
        R"([{"accessId":"123 456 789","hostName":"studio"},{"hostName":"no id"},"text",)"
        R"({"accessId":"1"},{"accessId":"2","hostName":"b"},{"accessId":"3"},{"accessId":"4"},{"accessId":"5"}])");
    EXPECT_EQ(recents, (QList<RecentConnection>{{"123456789", "studio"}, {"1", ""}, {"2", "b"}, {"3", ""}, {"4", ""}}));
    EXPECT_TRUE(parseRecentConnections("not json").isEmpty());
    // Writing the parsed list and reading it back must change nothing.
    EXPECT_EQ(parseRecentConnections(recentConnectionsJson(recents)), recents);
}

TEST(HomeRecents, ASixthPushesOutTheOldestAndAKnownOneMovesToTheTop) {
    QList<RecentConnection> recents;
    // Each new entry goes to the top, so the list now reads 5, 4, 3, 2, 1, and the sixth pushes
    // out 1.
    for (const char* id : {"1", "2", "3", "4", "5"}) recents = rememberRecentConnection(recents, id, id);
    recents = rememberRecentConnection(recents, "6", "six");
    EXPECT_EQ(recents, (QList<RecentConnection>{{"6", "six"}, {"5", "5"}, {"4", "4"}, {"3", "3"}, {"2", "2"}}));
    // The ID is matched after its spaces are removed, so this is the known 3: it moves up with its
    // new name, and no other entry is lost.
    recents = rememberRecentConnection(recents, " 3 ", "three");
    EXPECT_EQ(recents, (QList<RecentConnection>{{"3", "three"}, {"6", "six"}, {"5", "5"}, {"4", "4"}, {"2", "2"}}));
}

TEST(HomeRecents, DeviceListRetriesBackOffTo30Seconds) {
    QList<qint64> waits;
    // The wait doubles from one second: attempt 4 gives 16, and attempt 5 would give 32 but is
    // held at 30.
    for (int attempt = 0; attempt < 7; ++attempt) waits << deviceListRetryDelay(attempt).count();
    EXPECT_EQ(waits, (QList<qint64>{1, 2, 4, 8, 16, 30, 30}));
}

TEST(HomeRecents, AvailabilityFollowsHostMode) {
    // For an idle host the flag decides between Online and Disabled. A waiting host is Online even
    // with the flag false, and a connecting one stays Connecting with it true.
    EXPECT_EQ(availabilityFor(HostStatus::Idle, true), AlwaysOnStatus::Online);
    EXPECT_EQ(availabilityFor(HostStatus::Idle, false), AlwaysOnStatus::Disabled);
    EXPECT_EQ(availabilityFor(HostStatus::Initializing, false), AlwaysOnStatus::Connecting);
    EXPECT_EQ(availabilityFor(HostStatus::Waiting, false), AlwaysOnStatus::Online);
    EXPECT_EQ(availabilityFor(HostStatus::Connecting, true), AlwaysOnStatus::Connecting);
    EXPECT_EQ(availabilityFor(HostStatus::Connected, false), AlwaysOnStatus::InSession);
    EXPECT_EQ(availabilityFor(HostStatus::Error, true), AlwaysOnStatus::Error);
}

class HomeControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        harness_.service->addDevice(
            {{"id", "mine"}, {"access_id", "111222333"}, {"name", "this mac"}, {"is_online", true}});
        harness_.service->addDevice(
            {{"id", "on"}, {"access_id", "123456789"}, {"name", "studio"}, {"is_online", true}, {"has_pin", true}});
        harness_.service->addDevice({{"id", "off"}, {"access_id", "987654321"}, {"name", "attic"}});
        harness_.signInDirectly();
        // Set before the controller exists, so the tests can compare the shown PIN and a changed
        // one against 2468.
        harness_.settings->setDevicePin("2468");
        devices_ = std::make_unique<DeviceService>(*harness_.auth, *harness_.notifier, list_, *harness_.settings,
                                                   harness_.network, harness_.clock);
    }

    // Uses the recording prompts; the overload below lets a test pass the screen itself as the
    // prompts.
    void create(WindowArguments window = {}) { create(window, prompts_); }

    void create(WindowArguments window, HomePrompts& prompts) {
        // On a second call the new controller is built before the old one is destroyed, so for a
        // moment both exist on the same list, store and prompts.
        controller_ = std::make_unique<HomeController>(
            HomeController::Parts{
                .devices = *devices_,
                .list = list_,
                .settings = *harness_.settings,
                .connect = {.store = store_, .connector = connector_, .settings = *harness_.settings},
                .clock = harness_.clock,
                .window = window,
                .thisDeviceId = [] { return std::optional<QString>(QStringLiteral("mine")); },
                .go = [this](const QString& location) { visited_ << location; },
                .recentConnections = recorder_,
                .updateOffers = offers_,
                .checkForUpdate = [this]() -> QCoro::Task<std::optional<AppUpdateInfo>> {
                    ++updateChecks_;
                    // A copy: returning the member itself would move it away.
                    const std::optional<AppUpdateInfo> found = update_;
                    co_return found;
                },
                .openUrl =
                    [this](const QUrl& url) {
                        opened_ << url.toString();
                        return openSucceeds_;
                    },
                .downloadPage = QStringLiteral("https://download.test/api/down"),
                .hostName = QStringLiteral("workstation"),
                .monitorWindowHandled = monitorHandled_,
            },
            prompts);
    }

    // Starts the screen and waits until its first refreshes have settled.
    void start() {
        controller_->start();
        // The first refreshes count as settled only when nothing is loading and both this device's
        // ID and another device are there. A test whose device list fails must call
        // controller_->start() itself, as this wait would not succeed.
        ASSERT_TRUE(testing::waitUntil([this] {
            const HomeScreenState state = controller_->state();
            return !state.loading && state.accessId && !state.otherDevices.isEmpty();
        }));
    }

    testing::AuthHarness harness_;
    testing::MemoryPreferenceStore store_;
    // The sessions that the connects open.
    std::map<QString, std::unique_ptr<testing::FakeViewerSession>> viewers_;
    std::map<QString, std::unique_ptr<testing::FakeConnectionSession>> connections_;
    // Looks up the fakes by session id and makes them on the first request, so the object a test
    // drives through viewers_ or connections_ is the one the recorder was given. Both maps are
    // declared before the recorder and so outlive it.
    RecentConnectionRecorder recorder_{store_, [this](const QString& sessionId) {
                                           auto& viewer = viewers_[sessionId];
                                           auto& connection = connections_[sessionId];
                                           // An existing fake is kept: a second connect that
                                           // yields "s-1" again gets the same objects.
                                           if (!viewer) viewer = std::make_unique<testing::FakeViewerSession>();
                                           if (!connection)
                                               connection = std::make_unique<testing::FakeConnectionSession>();
                                           return RemoteSessionPorts{.viewer = viewer.get(),
                                                                     .connection = connection.get()};
                                       }};
    testing::ScriptedConnector connector_;
    testing::RecordingPrompts prompts_;
    DevicesNotifier list_;
    std::unique_ptr<DeviceService> devices_;
    UpdateOffers offers_;
    std::optional<AppUpdateInfo> update_;
    int updateChecks_ = 0;
    bool openSucceeds_ = true;
    QStringList opened_;
    // Kept in the fixture and not in the controller, so a second controller in the same test finds
    // that the target was already handled.
    bool monitorHandled_ = false;
    std::unique_ptr<HomeController> controller_;
    QStringList visited_;
};

TEST_F(HomeControllerTest, StartShowsThisDeviceTheOthersAndTheRecentsStatus) {
    // The first ID is stored with spaces and shown without them; the second entry has no host name
    // and is shown with an empty one.
    store_.setValue("recent_remote_connections",
                    QStringLiteral(R"([{"accessId":"987 654 321","hostName":"attic"},{"accessId":"123456789"}])"));
    create();
    start();
    // start() does not wait for the status of the recents, so this does. value(1) on a shorter
    // list gives an entry without a status, and the wait goes on.
    ASSERT_TRUE(testing::waitUntil([this] { return controller_->state().recents.value(1).online.has_value(); }));
    const HomeScreenState state = controller_->state();
    EXPECT_EQ(state.accessId, QStringLiteral("111222333"));
    // This device's ID is also written to the store, not only shown.
    EXPECT_EQ(store_.value("my_public_access_id"), QVariant(QStringLiteral("111222333")));
    EXPECT_EQ(state.deviceName, QStringLiteral("this mac"));
    EXPECT_EQ(state.pin, QStringLiteral("2468"));
    QStringList others;
    for (const Device& device : state.otherDevices) others << device.id;
    // This device itself is left out of the others, and the first of them is selected.
    EXPECT_EQ(others, (QStringList{"on", "off"}));
    EXPECT_EQ(state.selectedDeviceId, QStringLiteral("on"));
    EXPECT_EQ(state.recents, (QList<HomeRecent>{{"987654321", "attic", false}, {"123456789", "", true}}));
    EXPECT_EQ(state.availability, AlwaysOnStatus::Online);
}

// A connection becomes a recent one once its session shows the remote picture, on either path; one
// that fails first, or a failed connect call, changes nothing.
TEST_F(HomeControllerTest, ASessionThatShowedThePictureIsRecordedFirstAmongTheRecents) {
    // Reads the store anew at each call, so the checks see what was really saved and not the
    // controller's own copy.
    const auto stored = [this] { return loadRecentConnections(store_); };
    store_.setValue("recent_remote_connections", QStringLiteral(R"([{"accessId":"987654321","hostName":"attic"}])"));
    create();
    start();
    // With a saved PIN the connect runs through without a prompt.
    saveDevicePin(store_, "on", "1357");
    connector_.answers = {QStringLiteral("s-1")};
    ASSERT_TRUE(waitWithin(controller_->connectSelected()));
    EXPECT_TRUE(prompts_.pinAsked.isEmpty());
    EXPECT_EQ(connector_.calls, (QList<QStringList>{{"on", "1357", "auto"}}));
    // The controller has already gone to the session here, yet nothing is recorded: a successful
    // connect call alone does not make a recent connection.
    EXPECT_EQ(visited_, QStringList{"/remote/s-1"});
    EXPECT_FALSE(controller_->state().connecting);
    const QList<RecentConnection> before{{"987654321", "attic"}};
    EXPECT_EQ(stored(), before) << "nothing is shown yet";

    // The GameStream start-up fails, and so does its WebRTC fallback.
    connections_["s-1"]->setState(
        {.mode = RemoteTransportMode::GameStreamDirect, .phase = RemoteConnectionPhase::GameStreamConnecting});
    connections_["s-1"]->setState({.mode = RemoteTransportMode::WebRtc,
                                   .phase = RemoteConnectionPhase::Failed,
                                   .errorMessage = QStringLiteral("WebRTC connection failed: refused")});
    EXPECT_EQ(stored(), before);

    // Another attempt, over WebRTC, shows the picture.
    connector_.answers = {QStringLiteral("s-1")};
    // The ID is given with spaces and still finds the device "on". The session id is "s-1" again,
    // so this attempt reports through the same fakes as the failed one.
    ASSERT_TRUE(waitWithin(controller_->connectRecent("123 456 789")));
    // Connecting is not enough; the entry is written with Connected, and the older one moves down.
    viewers_["s-1"]->setState({.status = RemoteSessionStatus::Connecting});
    EXPECT_EQ(stored(), before);
    viewers_["s-1"]->setState({.status = RemoteSessionStatus::Connected});
    const QList<RecentConnection> after{{"123456789", "studio"}, {"987654321", "attic"}};
    EXPECT_EQ(stored(), after);
    // The controller's state shows the new recent without being asked to reload.
    EXPECT_EQ(controller_->state().recents.value(0).accessId, QStringLiteral("123456789"));

    // A committed GameStream picture counts as well, once.
    connector_.answers = {QStringLiteral("s-2")};
    // Emptied so that the next recording can be told apart from the one before.
    store_.setValue("recent_remote_connections", QStringLiteral("[]"));
    ASSERT_TRUE(waitWithin(controller_->connectSelected()));
    connections_["s-2"]->setState({.mode = RemoteTransportMode::GameStreamDirect,
                                   .phase = RemoteConnectionPhase::Connected,
                                   .isConnected = true});
    EXPECT_EQ(stored(), (QList<RecentConnection>{{"123456789", "studio"}}));
    // Emptied once more: if the repeated Connected state below were recorded again, "studio" would
    // reappear.
    store_.setValue("recent_remote_connections", QStringLiteral("[]"));
    connections_["s-2"]->setState({.mode = RemoteTransportMode::GameStreamDirect,
                                   .phase = RemoteConnectionPhase::Connected,
                                   .isConnected = true});
    EXPECT_EQ(stored(), QList<RecentConnection>{});

    // The connect call itself fails here: the person is told why, and the saved PIN is forgotten,
    // so the next attempt has to ask for it.
    connector_.answers = {std::unexpected(QStringLiteral("Host refused"))};
    ASSERT_TRUE(waitWithin(controller_->connectRecent("123 456 789")));
    EXPECT_EQ(prompts_.errors, QStringList{"Connection failed: Host refused"});
    EXPECT_EQ(loadSavedPin(store_, "on"), std::nullopt);
}

TEST_F(HomeControllerTest, ThisDeviceAndOfflineDevicesAreNotConnected) {
    create();
    start();
    // Three refusals in order: this device's own ID, a device that is offline, and an ID of five
    // digits instead of nine. None of them may reach the connector.
    ASSERT_TRUE(waitWithin(controller_->connectRecent("111222333")));
    controller_->selectDevice("off");
    ASSERT_TRUE(waitWithin(controller_->connectSelected()));
    ASSERT_TRUE(waitWithin(controller_->connectRecent("12345")));
    EXPECT_EQ(prompts_.errors,
              (QStringList{"You cannot connect to this device itself.", "attic is offline.", "Enter the 9-digit ID"}));
    EXPECT_TRUE(connector_.calls.isEmpty());
}

// Every Connect starts a connection or says why it cannot: one while another is being set up, and
// one with no other device of the account to connect to.
TEST_F(HomeControllerTest, AConnectThatCannotStartSaysWhy) {
    create();
    // The controller has not been started, so the list is still empty and there is no device to
    // select.
    ASSERT_TRUE(waitWithin(controller_->connectSelected()));
    EXPECT_EQ(prompts_.errors,
              QStringList{"No other devices yet. Sign in with the same Google account on another PC or "
                          "phone to see it here."});

    prompts_.errors.clear();
    start();
    // Holds back the answer about the device for one second, once, so the first connect is still
    // under way when the next two are tried.
    harness_.service->addFault({{"method", "GET"}, {"path", "/api/devices/on"}, {"delay_ms", 1000}, {"times", 1}});
    saveDevicePin(store_, "on", "1357");
    connector_.answers = {QStringLiteral("s-1")};
    // The probe lets the task run without waiting for it. The connecting flag is checked right
    // after, because it must be set before the first answer arrives.
    testing::TaskProbe<void> first(controller_->connectSelected());
    EXPECT_TRUE(controller_->state().connecting);
    ASSERT_TRUE(waitWithin(controller_->connectSelected()));
    ASSERT_TRUE(waitWithin(controller_->connectRecent("123456789")));
    // Two copies of the text, one for each refused attempt: the selected device and the recent one
    // are both held back.
    EXPECT_EQ(prompts_.errors, QStringList(2, QStringLiteral("A connection is already being set up.")));
    // The first connect must finish before the calls are counted; the single call shows that the
    // refused ones started nothing, not even later.
    ASSERT_TRUE(testing::waitUntil([&] { return first.settled(); }));
    EXPECT_EQ(connector_.calls.size(), 1);
    EXPECT_EQ(visited_, QStringList{"/remote/s-1"});
}

// The same on the screen a person clicks, wired as the home route wires it: "Connect" turns into a
// disabled "Connecting…" at once, a recent connection clicked meanwhile says why it starts nothing,
// and a connect that fails says why, each in the screen's notice.
TEST_F(HomeControllerTest, ClicksOnTheScreensConnectsAnswerOnTheScreen) {
    store_.setValue("recent_remote_connections", QStringLiteral(R"([{"accessId":"123456789","hostName":"studio"}])"));
    HomeScreen screen;
    create({}, screen);
    // The signals are joined before start(), so the screen receives the states that the first
    // refreshes publish.
    QObject::connect(controller_.get(), &HomeController::stateChanged, &screen, &HomeScreen::showState);
    QObject::connect(&screen, &HomeScreen::connectRequested, controller_.get(),
                     &HomeController::connectToSelectedDevice);
    QObject::connect(&screen, &HomeScreen::recentConnectRequested, controller_.get(), &HomeController::connectToRecent);
    screen.resize(1000, 720);
    screen.show();
    start();
    FilledButton* connect = nullptr;
    // FilledButton has no meta-object of its own, so findChildren would take any push button for one.
    for (auto* button : screen.findChildren<QPushButton*>()) {
        auto* filled = dynamic_cast<FilledButton*>(button);
        if (filled && filled->isVisible() && filled->label() == QStringLiteral("Connect")) connect = filled;
    }
    ASSERT_NE(connect, nullptr);
    // Looks up the snack bar at each call, as a later notice may have taken the place of an
    // earlier one; with none shown the text is empty.
    const auto notice = [&] {
        const SnackBar* shown = SnackBar::current(screen);
        return shown ? shown->message() : QString();
    };

    // The delay leaves time to click the recent connection while the first connect is pending; the
    // 503 then makes that first one fail.
    harness_.service->addFault(
        {{"method", "GET"}, {"path", "/api/devices/on"}, {"status", 503}, {"delay_ms", 1000}, {"times", 1}});
    QTest::mouseClick(connect, Qt::LeftButton);
    // Checked right after the click, with no wait in between: the button must change within the
    // click itself, before the service has answered.
    EXPECT_EQ(connect->label(), QStringLiteral("Connecting…"));
    EXPECT_FALSE(connect->isEnabled());
    // Found only now: the recents' section is rebuilt whenever their status changes.
    auto* recent = screen.findChild<RecentConnectionRow*>();
    ASSERT_NE(recent, nullptr);
    QTest::mouseClick(recent, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(notice(), QStringLiteral("A connection is already being set up."));
    // The notice of the failure replaces the one about the pending connection, and the button is
    // usable again afterwards.
    ASSERT_TRUE(testing::waitUntil([&] { return notice() == QStringLiteral("Request failed with status 503"); }));
    EXPECT_EQ(connect->label(), QStringLiteral("Connect"));
    EXPECT_TRUE(connect->isEnabled());
    // The lookup of the device failed, so the connector was not reached.
    EXPECT_TRUE(connector_.calls.isEmpty());
}

TEST_F(HomeControllerTest, APinChangeTakesFourToSixDigits) {
    create();
    start();
    harness_.service->clearReceived();
    // One digit too few, one too many, and a letter among digits.
    for (const char* rejected : {"123", "1234567", "12a4"}) {
        prompts_.newPinAnswer = QString::fromLatin1(rejected);
        ASSERT_TRUE(waitWithin(controller_->changePinNow()));
    }
    // A refused PIN changes neither the local setting nor the service, and each attempt gives its
    // own error.
    EXPECT_EQ(harness_.settings->settings().devicePin, QStringLiteral("2468"));
    EXPECT_EQ(prompts_.errors, QStringList(3, QStringLiteral("The PIN must be 4 to 6 digits.")));
    EXPECT_TRUE(harness_.service->received("/api/devices/mine/pin").isEmpty());
    EXPECT_TRUE(prompts_.notices.isEmpty());

    prompts_.errors.clear();
    prompts_.newPinAnswer = QStringLiteral("97531");
    ASSERT_TRUE(waitWithin(controller_->changePinNow()));
    EXPECT_EQ(harness_.settings->settings().devicePin, QStringLiteral("97531"));
    EXPECT_EQ(harness_.service->received("/api/devices/mine/pin").size(), 1);
    // The prompt is handed the PIN in force when it opened, 2468.
    EXPECT_EQ(prompts_.newPinAsked.value(0), QStringLiteral("2468"));
    EXPECT_TRUE(prompts_.errors.isEmpty());
    EXPECT_EQ(prompts_.notices, QStringList{"PIN changed"});

    // Cancelling says nothing.
    prompts_.newPinAnswer.reset();
    // With no answer the call ends without an error, and the notice counted below is still the one
    // from the change before.
    ASSERT_TRUE(waitWithin(controller_->changePinNow()));
    EXPECT_TRUE(prompts_.errors.isEmpty());
    EXPECT_EQ(prompts_.notices.size(), 1);
}

TEST_F(HomeControllerTest, ARecentStatusTickIsSkippedWhileARoundRuns) {
    const QString path = QStringLiteral("/api/devices/access/123456789");
    store_.setValue("recent_remote_connections", QStringLiteral(R"([{"accessId":"123456789"}])"));
    // Keeps the first status round open for 1.5 seconds of real time, long enough for the ticks
    // below to fall inside it.
    harness_.service->addFault({{"method", "GET"}, {"path", path}, {"delay_ms", 1500}, {"times", 1}});
    create();
    controller_->start();
    controller_->windowShownChanged(true);
    // The round must be under way before the clock moves, or the ticks would have nothing to
    // overlap with.
    ASSERT_EQ(harness_.service->waitForRequests(path, 1).size(), 1);
    // Two ticks while the first round still waits for its answer.
    harness_.clock.advance(std::chrono::seconds(6));
    harness_.clock.advance(std::chrono::seconds(6));
    // Gives a wrongly started second request real time to reach the service before the count.
    QTest::qWait(300);
    EXPECT_EQ(harness_.service->received(path).size(), 1);

    ASSERT_TRUE(testing::waitUntil([this] { return controller_->state().recents.value(0).online == true; }));
    // The next tick starts a round again; its answer (the device is gone) shows once it has ended,
    // so that no round still waits when the test ends.
    harness_.service->addFault({{"method", "GET"}, {"path", path}, {"status", 404}, {"times", 1}});
    harness_.clock.advance(std::chrono::seconds(6));
    EXPECT_EQ(harness_.service->waitForRequests(path, 2).size(), 2);
    EXPECT_TRUE(testing::waitUntil([this] { return controller_->state().recents.value(0).online == false; }));
    // The device list is fetched separately from the recents' status, so its end is awaited as
    // well.
    EXPECT_TRUE(testing::waitUntil([this] { return !controller_->state().loading; }));
}

TEST_F(HomeControllerTest, TheHostCardFollowsHostModeAndTheServicesReach) {
    testing::RecordingHosting hosting;
    bool serviceUp = true;
    create();
    // create() sets neither hosting nor serviceConnected, so this test spells out the parts itself
    // and replaces the controller.
    auto parts = HomeController::Parts{
        .devices = *devices_,
        .list = list_,
        .settings = *harness_.settings,
        .connect = {.store = store_, .connector = connector_, .settings = *harness_.settings},
        .clock = harness_.clock,
        .hosting = &hosting,
        .thisDeviceId = [] { return std::optional<QString>(QStringLiteral("mine")); },
        .serviceConnected = [&serviceUp] { return serviceUp; },
        .go = [](const QString&) {},
        .recentConnections = recorder_,
        .updateOffers = offers_,
        .checkForUpdate = []() -> QCoro::Task<std::optional<AppUpdateInfo>> { co_return std::nullopt; },
        .openUrl = [](const QUrl&) { return true; },
        .hostName = QStringLiteral("workstation"),
        .monitorWindowHandled = monitorHandled_,
    };
    controller_ = std::make_unique<HomeController>(std::move(parts), prompts_);
    EXPECT_FALSE(controller_->state().hosting);

    // A published host status reaches the state without a further call: a waiting host counts as
    // hosting and is shown as Online.
    hosting.publish({.status = HostStatus::Waiting});
    HomeScreenState state = controller_->state();
    EXPECT_TRUE(state.hosting);
    EXPECT_EQ(state.availability, AlwaysOnStatus::Online);

    // The callback's answer changes first and the controller is told afterwards. While the service
    // is out of reach, availability is Connecting even though the host still waits.
    serviceUp = false;
    controller_->serviceConnectionChanged();
    state = controller_->state();
    EXPECT_EQ(state.availability, AlwaysOnStatus::Connecting);
    EXPECT_EQ(state.hostMessage, QStringLiteral("The service cannot be reached. Retrying…"));

    // No notification this time: state() has to ask the callback whenever it is read, or it would
    // still say Connecting.
    serviceUp = true;
    EXPECT_EQ(controller_->state().availability, AlwaysOnStatus::Online);
}

TEST_F(HomeControllerTest, AnUpdateIsOfferedOncePerVersion) {
    update_ = AppUpdateInfo{"1.2.3.45", "1.2.4", true};
    prompts_.updateAnswer = true;
    // The browser does not open, so the person must be given the address to open by hand.
    openSucceeds_ = false;
    create();
    start();
    // The person has accepted and a check is asked for explicitly, yet 1.2.4 is offered only once
    // in all.
    ASSERT_TRUE(waitWithin(controller_->promptForUpdate()));
    EXPECT_EQ(prompts_.updatesOffered, QStringList{"1.2.4 1.2.3.45"});
    EXPECT_EQ(opened_, QStringList{"https://download.test/api/down"});
    EXPECT_EQ(prompts_.errors,
              QStringList{"Could not open the download page. Open https://download.test/api/down manually."});

    // The next check, 30 minutes on, finds a newer one.
    update_ = AppUpdateInfo{"1.2.3.45", "1.3.0", true};
    harness_.clock.advance(std::chrono::minutes(30));
    ASSERT_TRUE(testing::waitUntil([this] { return prompts_.updatesOffered.size() == 2; }));
    // At least three checks: those around the start and the explicit call, and the one that the
    // half hour brought.
    EXPECT_GE(updateChecks_, 3);
}

TEST_F(HomeControllerTest, AFailedDeviceListIsRetriedWithBackOff) {
    // The first two list requests fail and the third succeeds, so two different waits can be
    // measured.
    harness_.service->addFault({{"method", "GET"}, {"path", "/api/devices"}, {"status", 500}, {"times", 2}});
    int failures = 0;
    QObject::connect(&list_, &DevicesNotifier::stateChanged, &list_, [&failures](const DevicesState& state) {
        // States published while loading are left out, so a retry that still carries the previous
        // error is not counted as a new failure.
        if (state.error && !state.loading) ++failures;
    });
    // A failure has scheduled its retry once it was published and the loop turned.
    const auto failed = [&failures](int count) {
        // The comma operator runs the event loop for 20 ms after the count is reached and then
        // yields true; without that turn the clock could move before the retry is scheduled.
        return testing::waitUntil([&failures, count] { return failures == count; }) && (QTest::qWait(20), true);
    };
    create();
    // The fixture's start() would wait for devices, which cannot arrive while the list fails.
    controller_->start();
    ASSERT_TRUE(failed(1));
    // The first retry is due after 1000 ms; the second failure can only come from it.
    harness_.clock.advance(std::chrono::milliseconds(999));
    harness_.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(failed(2));
    // The wait has doubled to 2000 ms, so at 1999 ms there are still two requests, and the last
    // millisecond brings the third.
    harness_.clock.advance(std::chrono::milliseconds(1999));
    QTest::qWait(50);
    EXPECT_EQ(harness_.service->received("/api/devices").size(), 2);
    harness_.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(testing::waitUntil([this] { return !controller_->state().otherDevices.isEmpty(); }));
    EXPECT_EQ(harness_.service->received("/api/devices").size(), 3);
    // Failures of these background fetches are retried without an error prompt.
    EXPECT_TRUE(prompts_.errors.isEmpty());
}

// While the screen is seen, another device that signs in shows within a minute without a manual
// refresh; an idle screen that nobody sees (its window hidden or minimised) asks the service
// nothing, as the service is shared by every client. Counted over an hour of each.
TEST_F(HomeControllerTest, AnIdleScreenFetchesTheListOnceAMinuteWhileSeenAndNeverWhileHidden) {
    const QString path = QStringLiteral("/api/devices");
    const auto others = [this] {
        QStringList ids;
        for (const Device& device : controller_->state().otherDevices) ids << device.id;
        return ids.join(u',').toStdString();
    };
    // A fetch that is still open would swallow the next minute's fetch, so each one is awaited
    // before the clock moves on.
    const auto settled = [this] { return testing::waitUntil([this] { return !controller_->state().loading; }); };
    create();
    start();
    controller_->windowShownChanged(true);
    // Added after the first fetch, so only a later fetch can bring it in.
    harness_.service->addDevice({{"id", "new"}, {"access_id", "444555666"}, {"name", "laptop"}, {"is_online", true}});
    harness_.clock.advance(std::chrono::seconds(59));
    ASSERT_TRUE(settled());
    EXPECT_EQ(others(), "on,off");
    harness_.clock.advance(std::chrono::seconds(1));
    // "new" comes last although it is online and "off" is not: the home list follows the order in
    // which the devices were added here.
    EXPECT_TRUE(testing::waitUntil([&] { return others() == "on,off,new"; })) << others();

    struct Case {
        const char* window;
        bool shown;
        qsizetype perHour;
    };
    // One fetch a minute over sixty minutes gives 60 while seen. The hidden case must stay last,
    // because the check after the loop looks at what was received since its clearReceived().
    for (const auto& [window, shown, perHour] : {Case{"seen", true, 60}, Case{"hidden or minimised", false, 0}}) {
        SCOPED_TRACE(window);
        controller_->windowShownChanged(shown);
        ASSERT_TRUE(settled());
        // Drops what the change of visibility may have fetched, so the count covers the hour
        // alone.
        harness_.service->clearReceived();
        for (int minute = 0; minute < 60; ++minute) {
            harness_.clock.advance(std::chrono::minutes(1));
            ASSERT_TRUE(settled());
        }
        EXPECT_EQ(harness_.service->received(path).size(), perHour);
    }
    EXPECT_TRUE(harness_.service->received().isEmpty()) << "the hidden screen asked the service";
    EXPECT_TRUE(prompts_.errors.isEmpty());
}

// Activating the window, seeing the screen again and signaling that is back each refresh the list
// once: one event that is all of these, a fetch that still waits for its answer, or a list fetched
// moments ago is not fetched again. The background minute counts from the latest fetch.
TEST_F(HomeControllerTest, ActivationComingBackIntoViewAndSignalingRefreshTheListOnce) {
    const QString path = QStringLiteral("/api/devices");
    // Waits for an open fetch to end before counting, so a fetch that an event has just started is
    // included.
    const auto fetches = [this, &path] {
        EXPECT_TRUE(testing::waitUntil([this] { return !controller_->state().loading; }));
        return harness_.service->received(path).size();
    };
    create();
    // As when the screen is first shown, or shown again after a session: the start's fetch is all.
    start();
    // Three events follow directly on the start's fetch, with the clock unmoved; each finds the
    // list fresh and adds nothing.
    controller_->windowShownChanged(true);
    controller_->windowActivated();
    controller_->serviceConnectionChanged();
    EXPECT_EQ(fetches(), 1);

    // Minimised, then shown and activated again.
    harness_.clock.advance(std::chrono::seconds(10));
    // Ten seconds on, the list is old enough to be fetched again. Coming into view and the
    // activation happen at the same clock time, so together they cause one fetch, and so does the
    // repeated activation below.
    controller_->windowShownChanged(false);
    controller_->windowShownChanged(true);
    controller_->windowActivated();
    EXPECT_EQ(fetches(), 2);
    controller_->windowActivated();
    EXPECT_EQ(fetches(), 2);

    // Activated while the answer is slow: neither another activation nor signaling that is back
    // adds a fetch.
    harness_.clock.advance(std::chrono::seconds(10));
    harness_.service->addFault({{"method", "GET"}, {"path", path}, {"delay_ms", 1000}, {"times", 1}});
    controller_->windowActivated();
    // Makes sure the slow request is open before further events arrive.
    ASSERT_EQ(harness_.service->waitForRequests(path, 3).size(), 3);
    // By the clock the last fetch is now ten seconds old, so only the answer still awaited can
    // hold the two events back.
    harness_.clock.advance(std::chrono::seconds(10));
    controller_->windowActivated();
    controller_->serviceConnectionChanged();
    EXPECT_EQ(fetches(), 3);

    harness_.clock.advance(std::chrono::seconds(10));
    // Signaling that is back does cause a fetch by itself when the list is old and no request is
    // open.
    controller_->serviceConnectionChanged();
    EXPECT_EQ(fetches(), 4);
    // The fourth fetch was made 40 seconds into the test, so the next is due at 100. Counted from
    // the start, a background fetch would have come at 60 and shown in this check at 99.
    harness_.clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(fetches(), 4);
    harness_.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(fetches(), 5);
    EXPECT_TRUE(prompts_.errors.isEmpty());
}

TEST_F(HomeControllerTest, AMonitorWindowConnectsToItsTargetOnceAndOffersNoUpdate) {
    update_ = AppUpdateInfo{"1.2.3.45", "1.2.4", true};
    // No PIN is saved for the target, so the prompt supplies one.
    prompts_.pinAnswer = PinEntry{"0000", false};
    connector_.answers = {QStringLiteral("s-9")};
    create({.isSecondaryWindow = true, .monitorWindowTarget = QStringLiteral("on")});
    controller_->start();
    // The test calls no connect method: start() alone must lead the monitor window to its target's
    // session.
    ASSERT_TRUE(testing::waitUntil([this] { return visited_ == QStringList{"/remote/s-9"}; }));
    EXPECT_FALSE(controller_->state().showHostSection);
    EXPECT_EQ(updateChecks_, 0);
    EXPECT_TRUE(monitorHandled_);

    // The same target again, as when the home screen is built anew in that window. monitorHandled_
    // is already true, so this controller must not connect a second time.
    create({.isSecondaryWindow = true, .monitorWindowTarget = QStringLiteral("on")});
    controller_->start();
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
    // second connect time to reach the connector.
    QTest::qWait(200);
    EXPECT_EQ(connector_.calls.size(), 1);
}

}  // namespace
}  // namespace lumaris::app
