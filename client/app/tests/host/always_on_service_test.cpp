/*
 * Drives the always-on service through its connection, registration and polling states against a
 * scripted capture service, a fake account and fake clocks. A test scripts the worker's answers,
 * starts the service with retryConnection, and then moves the clock to trigger retries and polls.
 * The fixture records the emitted states, and tests wait for the latest one to equal an expected
 * state. The last test calls the free rule functions directly, without a fixture, and pins their
 * tables of delays and classifications.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "host/always_on_service.hpp"
#include "scripted_capture_service.hpp"

namespace lumaris::app {
namespace {

using lumaris::testing::ScriptedCaptureService;
using std::chrono::milliseconds;
using testing::FakeClock;
using testing::waitUntil;

// Builds a token in the three-part JWT form whose payload names the user as its subject. The
// payload is base64url without padding, as JWTs require. The signature part is the same for every
// user, so a token from here suits only code that reads the payload without verifying it.
QString tokenOf(const QString& user) {
    const QByteArray payload = QByteArray(R"({"sub":")") + user.toUtf8() + R"(","exp":4102444800})";
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
           QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".c2ln");
}

// The account as the service sees it. Tests change the public fields to set up a situation and
// read refreshes and pinsSet afterwards to learn what the service asked for.
class FakeAccount final : public AlwaysOnAccount {
public:
    std::optional<QString> signedInUserId() const override { return user; }
    std::optional<QString> accessToken() const override { return access; }
    std::optional<QString> refreshToken() const override { return refresh; }
    bool isTokenExpired() const override { return expired; }
    QCoro::Task<bool> refreshAccessToken() override {
        ++refreshes;
        // Clearing the flag makes the next isTokenExpired call answer false, so one refresh is
        // enough and the counter shows whether the service asked for more.
        expired = false;
        co_return true;
    }
    QString serverUrl() const override { return QStringLiteral("wss://service.example"); }
    QString devicePin() const override { return pin; }
    QCoro::Task<std::expected<void, QString>> setDevicePin(QString deviceId, QString value) override {
        pinsSet.push_back(deviceId + u'=' + value);
        co_return std::expected<void, QString>();
    }

    std::optional<QString> user = QStringLiteral("u1");
    std::optional<QString> access = tokenOf(QStringLiteral("u1"));
    std::optional<QString> refresh = QStringLiteral("refresh-1");
    bool expired = false;
    int refreshes = 0;
    QString pin = QStringLiteral("4321");
    std::vector<QString> pinsSet;
};

std::string message(const nlohmann::json& json) {
    return ScriptedCaptureService::message(json.dump());
}

// The fields become the body of a WebRtcStatus answer, so a test spells out just those that matter
// to it and leaves the others absent.
std::string webRtcStatus(nlohmann::json fields) {
    return message({{"WebRtcStatus", std::move(fields)}});
}

class AlwaysOnServiceTest : public ::testing::Test {
protected:
    // The service's requests run on a clock of their own, so that the retry clock can leap while
    // an answer is on its way.
    std::unique_ptr<AlwaysOnService> makeService(quint16 port) {
        // No test advances requestClock_, so a request to the capture service cannot time out
        // here, however far clock_ leaps.
        auto service = std::make_unique<AlwaysOnService>(AlwaysOnServiceParts{.account = account_,
                                                                              .clock = clock_,
                                                                              .hostName = QStringLiteral("Studio Mac"),
                                                                              .captureService = {.port = port},
                                                                              .captureServiceClock = &requestClock_});
        // The service is also the context object, so the connection ends with it. Every emitted
        // state is kept in order, which lets tests count reports as well as compare the last one.
        QObject::connect(service.get(), &AlwaysOnService::stateChanged, service.get(),
                         [this](const AlwaysOnState& state) { states_.push_back(state); });
        return service;
    }

    bool receivedCommands(std::size_t count) {
        return waitUntil([&] { return service_.commands().size() >= count; });
    }

    // Compares the whole state, not just the status: a field left out of the expected value must
    // hold its default. Expecting Connecting without an error message therefore also proves that
    // an earlier message was cleared.
    bool reaches(const AlwaysOnState& expected) {
        return waitUntil([&] { return !states_.empty() && states_.back() == expected; });
    }

    // Starts the worker under the signed-in account: an idle worker, then AlwaysOnStarted.
    void startWorker(AlwaysOnService& service) {
        // Both answers are scripted before the service starts, so they are ready when its commands
        // arrive. A worker that reports itself unconnected leads straight to StartAlwaysOn,
        // without a question about its stored identity.
        service_.answer("GetWebRtcStatus", webRtcStatus({{"connected", false}}));
        service_.answer("StartAlwaysOn", message({{"AlwaysOnStarted", {{"device_id", "d1"}}}}));
        service.retryConnection();
        ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting, .deviceId = QStringLiteral("d1")}));
    }

    // These members outlive the service, which is a local variable of the test body and is
    // destroyed first.
    FakeClock clock_;
    FakeClock requestClock_;
    FakeAccount account_;
    ScriptedCaptureService service_;
    std::vector<AlwaysOnState> states_;
};

TEST_F(AlwaysOnServiceTest, WithoutAServiceRetriesOnScheduleThenReportsAndKeepsTrying) {
    quint16 port = 0;
    {
        // This listener lives just long enough to obtain a port. Once it is gone, connecting to
        // that port is refused, which stands for a capture service that is not running.
        const ScriptedCaptureService gone;
        port = gone.port();
    }
    auto service = makeService(port);
    service->retryConnection();
    // Eleven delays lie between twelve attempts. The twelfth failure shows no retry count but ends
    // in the Error state checked below, after 22 s of fake time in total.
    const int delays[] = {250, 500, 750, 1000, 1500, 3000, 3000, 3000, 3000, 3000, 3000};
    for (int n = 1; n <= 11; ++n) {
        const QString shown = QStringLiteral("Connection failed, retrying... (%1/12)").arg(n);
        ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting, .errorMessage = shown})) << n;
        // Stopping 1 ms short of the delay and then adding that last millisecond pins it from both
        // sides: the first wait must be over at 250 ms, not at 249.
        clock_.advance(milliseconds(delays[n - 1] - 1));
        EXPECT_EQ(states_.back().errorMessage, shown) << "no attempt before the delay is over";
        clock_.advance(milliseconds(1));
    }
    const AlwaysOnState exhausted{
        .status = AlwaysOnStatus::Error,
        .errorMessage = QStringLiteral("Connection failed: Failed to connect to capture service")};
    ASSERT_TRUE(reaches(exhausted));
    const auto reported = states_.size();
    // After the schedule is used up the service still tries every 10 s: nothing is reported at
    // 9999 ms, and one millisecond later another failure follows. It emits the same Error state
    // again, so the test has to look at the number of states to notice it.
    clock_.advance(milliseconds(9999));
    EXPECT_EQ(states_.size(), reported);
    clock_.advance(milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return states_.size() > reported; }));
    EXPECT_EQ(states_.back(), exhausted);
}

TEST_F(AlwaysOnServiceTest, AWorkerOfThisAccountIsReusedAndPolled) {
    auto service = makeService(service_.port());
    service_.answer("GetWebRtcStatus",
                    webRtcStatus({{"connected", true}, {"device_id", "d9"}, {"registration_state", "registered"}}));
    // The stored token names u1, the signed-in user, so the running worker belongs to this account
    // and may be kept.
    service_.answer("GetStoredIdentity",
                    message({{"StoredIdentity", {{"access_token", tokenOf("u1").toStdString()}}}}));
    service->retryConnection();
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Online, .deviceId = QStringLiteral("d9")}));
    // The PIN reaches the account through a separate asynchronous call, so it is awaited on its
    // own and not assumed to be there once the state is Online.
    ASSERT_TRUE(waitUntil([&] { return account_.pinsSet.size() == 1; }));
    EXPECT_EQ(account_.pinsSet.front(), "d9=4321");

    service_.answer("GetWebRtcStatus", webRtcStatus({{"connected", true},
                                                     {"viewer_connected", true},
                                                     {"device_id", "d9"},
                                                     {"registration_state", "registered"}}));
    clock_.advance(AlwaysOnService::kPollPeriod);
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::InSession, .deviceId = QStringLiteral("d9")}));
    // Reuse means that no start command was sent at any point, neither at the first contact nor
    // after the poll.
    for (const std::string& command : service_.commands()) EXPECT_EQ(command.find("StartAlwaysOn"), std::string::npos);
}

TEST_F(AlwaysOnServiceTest, AWorkerOfAnotherAccountIsRegisteredAgainWithTheSignedInTokens) {
    auto service = makeService(service_.port());
    // The expired access token forces a refresh before registration, which the counter confirms
    // below. The worker's stored token names u2, so being connected and registered is not enough
    // to keep it.
    account_.expired = true;
    service_.answer("GetWebRtcStatus", webRtcStatus({{"connected", true}, {"registration_state", "registered"}}));
    service_.answer("GetStoredIdentity",
                    message({{"StoredIdentity", {{"access_token", tokenOf("u2").toStdString()}}}}));
    service_.answer("StartAlwaysOn", message({{"AlwaysOnStarted", {{"device_id", "d1"}}}}));
    service->retryConnection();
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting, .deviceId = QStringLiteral("d1")}));
    EXPECT_EQ(account_.refreshes, 1);
    const auto commands = service_.commands();
    // The three commands are the status query, the identity query and the start, which makes index
    // 2 the start command. A further command would shift the indices, so the count is asserted
    // first.
    ASSERT_EQ(commands.size(), 3u);
    const auto start = nlohmann::json::parse(commands[2]).at("StartAlwaysOn");
    EXPECT_EQ(start.at("access_token"), tokenOf("u1").toStdString());
    EXPECT_EQ(start.at("refresh_token"), "refresh-1");
    EXPECT_EQ(start.at("device_name"), "Studio Mac");
    EXPECT_EQ(start.at("signaling_url"), "wss://service.example");

    // Until this answer the state stays Connecting although AlwaysOnStarted has arrived: Online
    // needs a poll that sees the worker connected and registered.
    service_.answer("GetWebRtcStatus",
                    webRtcStatus({{"connected", true}, {"device_id", "d1"}, {"registration_state", "registered"}}));
    clock_.advance(AlwaysOnService::kPollPeriod);
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Online, .deviceId = QStringLiteral("d1")}));
}

TEST_F(AlwaysOnServiceTest, ARegistrationWithoutAckIsRetriedWithGrowingDelays) {
    auto service = makeService(service_.port());
    startWorker(*service);
    // These answers repeat for every later request, because the test goes through several polls
    // and a reconnect. The worker never gets past registering.
    service_.answer_always("GetWebRtcStatus",
                           webRtcStatus({{"connected", false}, {"registration_state", "registering"}}));
    service_.answer_always("GetStoredIdentity",
                           message({{"StoredIdentity", {{"access_token", tokenOf("u1").toStdString()}}}}));
    service_.answer_always("StopWebRtc", message("WebRtcStopped"));

    // A poll whose answer comes once the registration has waited 12 s gives up on it.
    const auto waitOutTheRegistration = [&] {
        // The order matters: the first leap sends the poll, the wait makes sure the service has
        // received it, and the second leap brings the elapsed time to the deadline while the
        // answer is still to be judged.
        const auto commands = service_.commands().size();
        clock_.advance(AlwaysOnService::kPollPeriod);
        ASSERT_TRUE(receivedCommands(commands + 1));
        clock_.advance(kAlwaysOnRegistrationDeadline - AlwaysOnService::kPollPeriod);
    };
    waitOutTheRegistration();
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting,
                         .errorMessage = QStringLiteral("Host registration interrupted; retrying in 250ms")}));
    // The count is taken before the retry, so the check below shows that the retry opened exactly
    // one new connection.
    const auto connections = service_.connections();
    clock_.advance(alwaysOnRegistrationRetryDelay(1));
    // The worker is still registering under this account: it is awaited, not started again.
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting}));
    EXPECT_EQ(service_.connections(), connections + 1);

    // The second interruption must announce 500 ms and not 250, so the attempt count has to
    // survive the reconnect in between.
    waitOutTheRegistration();
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting,
                         .errorMessage = QStringLiteral("Host registration interrupted; retrying in 500ms")}));
}

TEST_F(AlwaysOnServiceTest, APermanentConfigurationErrorStopsEveryRetry) {
    auto service = makeService(service_.port());
    service_.answer("GetWebRtcStatus", webRtcStatus({{"connected", false}}));
    // The prefix marks the error as permanent. The message shown to the user lacks both the prefix
    // and the blanks after it.
    service_.answer("StartAlwaysOn",
                    message({{"Error", {{"message", "PERMANENT_ALWAYS_ON_CONFIG:   identity store unreadable"}}}}));
    service->retryConnection();
    ASSERT_TRUE(
        reaches({.status = AlwaysOnStatus::Error, .errorMessage = QStringLiteral("identity store unreadable")}));
    const auto commands = service_.commands().size();
    clock_.advance(std::chrono::minutes(2));
    // With no timer pending, no amount of further time can start another attempt. The unchanged
    // command count shows that nothing was sent during the two minutes either.
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    EXPECT_EQ(service_.commands().size(), commands);
}

TEST_F(AlwaysOnServiceTest, ATerminalRegistrationFailureStopsPolling) {
    auto service = makeService(service_.port());
    startWorker(*service);
    service_.answer(
        "GetWebRtcStatus",
        webRtcStatus({{"connected", false}, {"registration_state", "permanent_failure"}, {"device_id", "d1"}}));
    // Unlike a retryable failure, this one leaves no timer behind. The Error state keeps the
    // device id, so the failed registration can still be tied to its device.
    clock_.advance(AlwaysOnService::kPollPeriod);
    ASSERT_TRUE(reaches(
        {.status = AlwaysOnStatus::Error,
         .deviceId = QStringLiteral("d1"),
         .errorMessage = QStringLiteral("Host registration failed. Retry after repairing credentials or storage.")}));
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(AlwaysOnServiceTest, ARestartDiscardsTheRunningAttempt) {
    auto service = makeService(service_.port());
    service->retryConnection();
    // Waiting for the first status query guarantees that the first attempt is really under way
    // when the second call interrupts it. No answer has been scripted yet, so it cannot go
    // further.
    ASSERT_TRUE(receivedCommands(1));
    // The first attempt still waits for its status answer when the restart comes.
    service->retryConnection();
    ASSERT_TRUE(receivedCommands(2));
    service_.answer("GetWebRtcStatus", webRtcStatus({{"connected", false}}));
    service_.answer("StartAlwaysOn", message({{"AlwaysOnStarted", {{"device_id", "d2"}}}}));
    ASSERT_TRUE(reaches({.status = AlwaysOnStatus::Connecting, .deviceId = QStringLiteral("d2")}));
    EXPECT_EQ(service_.connections(), 2u);
    // Had the discarded attempt carried on, it would have sent a start command of its own, giving
    // two.
    std::size_t starts = 0;
    for (const std::string& command : service_.commands()) starts += command.find("StartAlwaysOn") != std::string::npos;
    EXPECT_EQ(starts, 1u);
}

TEST(AlwaysOnRules, PollClassificationAndDelays) {
    using enum AlwaysOnPollDisposition;
    // The two times lie 1 ms apart on either side of the deadline, so the table also fixes that
    // reaching it exactly counts as waited out.
    const milliseconds waited = kAlwaysOnRegistrationDeadline;
    const milliseconds fresh{11'999};
    struct Case {
        std::optional<QString> deviceId;
        std::optional<QString> state;
        bool connected;
        milliseconds elapsed;
        AlwaysOnPollDisposition expected;
    };
    // Time matters in just two situations: while the state is registering, and when there is
    // neither a state nor a device id. An unknown state goes on waiting even past the deadline,
    // whereas registered without a connection is retried at once. An empty device id counts as
    // none.
    const Case cases[] = {
        {"d", "permanent_failure", true, fresh, TerminalFailure},
        {"d", "retryable_failure", true, fresh, RetryTransientFailure},
        {"d", "registered", true, fresh, Active},
        {"d", "registered", false, fresh, RetryTransientFailure},
        {"d", "registering", true, fresh, WaitForRegistration},
        {"d", "registering", true, waited, RetryTransientFailure},
        {"d", "something else", true, waited, WaitForRegistration},
        {"d", std::nullopt, true, fresh, Active},
        {"", std::nullopt, true, fresh, WaitForRegistration},
        {"", std::nullopt, true, waited, RetryTransientFailure},
        {std::nullopt, std::nullopt, false, fresh, WaitForRegistration},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyAlwaysOnPoll(c.deviceId, c.state, c.connected, c.elapsed), c.expected)
            << c.state.value_or("none").toStdString() << " " << c.connected << " " << c.elapsed.count();
    }
    // Connection delays grow by 250 ms up to 1000, then go to 1500 and stay at 3000. Registration
    // delays double from 250 until they stay at 8000. Attempts are counted from 1.
    const int connection[] = {250, 500, 750, 1000, 1500, 3000, 3000};
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(alwaysOnConnectionRetryDelay(n).count(), connection[n - 1]);
    const int registration[] = {250, 500, 1000, 2000, 4000, 8000, 8000};
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(alwaysOnRegistrationRetryDelay(n).count(), registration[n - 1]);
    EXPECT_TRUE(alwaysOnStartErrorIsPermanent("PERMANENT_ALWAYS_ON_CONFIG: x"));
    // The prefix must stand at the very start, so a leading blank makes the error an ordinary one.
    // In the text, blanks and tabs after the prefix are dropped but trailing ones are kept.
    EXPECT_FALSE(alwaysOnStartErrorIsPermanent(" PERMANENT_ALWAYS_ON_CONFIG: x"));
    EXPECT_EQ(alwaysOnPermanentErrorText("PERMANENT_ALWAYS_ON_CONFIG: \t disk full "), "disk full ");

    // A connected observation clears the error and takes over a new device id, or keeps the old
    // one if none is given. With a viewer it gives InSession, otherwise Online. An unconnected
    // observation changes nothing, so a failure being shown is not wiped out by it.
    const AlwaysOnState failing{.status = AlwaysOnStatus::Connecting, .deviceId = "old", .errorMessage = "e"};
    EXPECT_EQ(reconcileAlwaysOnObservation(failing, std::nullopt, false, true),
              (AlwaysOnState{.status = AlwaysOnStatus::Online, .deviceId = "old"}));
    EXPECT_EQ(reconcileAlwaysOnObservation(failing, "new", true, true),
              (AlwaysOnState{.status = AlwaysOnStatus::InSession, .deviceId = "new"}));
    EXPECT_EQ(reconcileAlwaysOnObservation(failing, std::nullopt, false, false), failing);
}

}  // namespace
}  // namespace lumaris::app
