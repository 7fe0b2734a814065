/*
 * Drives the macOS GameStream host controller against a scripted native host that records the
 * calls it gets and answers as told. A test starts an operation, holds a native answer back where
 * order matters, moves the harness clock by hand, and then compares the response with the recorded
 * calls and arguments. Host, controller and clock all hang off one harness, so the sequence of
 * steps inside a test is the scenario itself. Several tests end in a fail-close, where the
 * controller stops the native host on its own after an answer it cannot accept.
 */
#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::ControllerHarness;
using testing::waitUntil;
using testing::waitWithin;

const std::vector<std::string>& calls(const ControllerHarness& harness) {
    return harness.host.calls();
}

// The framework builds a new fixture for each test, so call counts and scripted answers start
// afresh every time.
class MacOSGameStreamHostControllerTest : public ::testing::Test {
protected:
    // Must stay the first member: the two references below are bound from it, and members
    // initialise in order of declaration.
    ControllerHarness harness;
    testing::ScriptedGameStreamHost& host = harness.host;
    GameStreamHostController& controller = *harness.controller;
};

TEST_F(MacOSGameStreamHostControllerTest, StartProbesThenStartsAndPublishesTheEndpointAsAnswered) {
    const auto started = harness.start();
    ASSERT_TRUE(started.success) << started.error.value_or(QString()).toStdString();
    // The probe goes out first, because its answer decides whether a start is sent at all.
    EXPECT_EQ(calls(harness), (std::vector<std::string>{"probe", "start"}));
    EXPECT_EQ(host.lastArguments("start"), Value(ValueMap{{"abi_version", 2}, {"server_name", "Test Mac"}}));
    EXPECT_EQ(started.port, 47989);
    // The listener's own port travels in the addresses; the port field is the protocol's.
    EXPECT_EQ(started.addresses, (QStringList{"192.0.2.2:48989", "203.0.113.7:47989"}));
    EXPECT_EQ(started.videoCandidates, (QStringList{"192.0.2.2:48998", "203.0.113.7:47998"}));
    EXPECT_EQ(started.registrationGeneration, 1);

    // A second start on the live host adopts it when its snapshot still holds.
    EXPECT_EQ(harness.start(), started);
    // Only a snapshot is added to the list. Adopting the live host costs neither a second probe
    // nor a second start.
    EXPECT_EQ(calls(harness), (std::vector<std::string>{"probe", "start", "snapshot"}));

    EXPECT_TRUE(harness.run(controller.stop()).success);
    // The second stop is answered by the controller itself, which is why the native count below
    // stays at 1.
    EXPECT_EQ(harness.run(controller.stop()), CaptureResponse::succeeded()) << "nothing left to stop";
    EXPECT_EQ(host.count("stop"), 1u);
}

// One controller runs through all the cases, so a failed probe must also leave nothing behind that
// would change the outcome of the next start. An error text sent by the host is passed on as it
// is; the map without one gets the controller's general text, and an answer that is not a map gets
// a third.
TEST_F(MacOSGameStreamHostControllerTest, AHostThatIsNotProductionReadyIsNeverStarted) {
    const struct {
        const char* name;
        Value probe;
        const char* error;
    } cases[] = {
        {"permissions missing",
         ValueMap{{"abi_version", 2}, {"ready", false}, {"error", "Screen Recording and Accessibility permissions"}},
         "Screen Recording and Accessibility permissions"},
        {"another ABI", ValueMap{{"abi_version", 1}}, "Native macOS GameStream host is not production-ready"},
        {"no map", ValueList{}, "Malformed macOS GameStream readiness response"},
    };
    for (const auto& c : cases) {
        host.answer("probe", c.probe);
        EXPECT_EQ(harness.start(), CaptureResponse::failure(QString::fromUtf8(c.error))) << c.name;
    }
    // Checked after the loop, so it covers all three refusals together.
    EXPECT_EQ(host.count("start"), 0u);
}

TEST_F(MacOSGameStreamHostControllerTest, WithoutTheProgramsHandlerTheStartFailsWithTheChannelsText) {
    // No handler is registered on this messenger, so the very first call, the probe, already finds
    // nobody to answer it.
    engine::EngineMessenger nobody;
    const auto controller = gameStreamHostControllerForOperatingSystem(nobody.appSide(), harness.clock);
    EXPECT_EQ(harness.run(controller->start(QStringLiteral("Test Mac"))),
              CaptureResponse::failure(QStringLiteral(
                  "No implementation found for method probe on channel lumaris_remote/gamestream_host")));
    // The failed start left no host to stop, so this succeeds although the channel still has no
    // handler.
    EXPECT_EQ(harness.run(controller->stop()), CaptureResponse::succeeded());
}

// All three operations are issued before the native start has answered, so they overlap on
// purpose.
TEST_F(MacOSGameStreamHostControllerTest, StartAndStopAreSingleFlightAndWaitForEachOther) {
    host.hold("start");
    auto first = controller.start(QStringLiteral("Test Mac"));
    auto second = controller.start(QStringLiteral("Another name"));
    auto stop = controller.stop();
    // Waits until the start has really reached the host; released earlier, there would be no held
    // call to let go.
    ASSERT_TRUE(waitUntil([this] { return host.heldCount() == 1; }));
    host.release("start");
    const auto started = harness.run(std::move(first));
    EXPECT_TRUE(started.success);
    // The second caller gets the first one's result, even though it asked for another name: it
    // joins the start in flight and sends none of its own.
    EXPECT_EQ(harness.run(std::move(second)), started);
    EXPECT_TRUE(harness.run(std::move(stop)).success) << "the stop waited for the start and then stopped it";
    EXPECT_EQ(calls(harness), (std::vector<std::string>{"probe", "start", "stop"}));
}

TEST_F(MacOSGameStreamHostControllerTest, AStopThatOutlastsTheLimitIsReportedAsStillInProgress) {
    ASSERT_TRUE(harness.start().success);
    host.hold("stop");
    auto stop = controller.stop();
    ASSERT_TRUE(waitUntil([this] { return host.heldCount() == 1; }));
    // The two steps add up to 2000 ms, at which point the waiting stop gives up while the native
    // call is still held.
    harness.clock.advance(std::chrono::milliseconds(1999));
    harness.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(harness.run(std::move(stop)),
              CaptureResponse::failure(QStringLiteral("macOS GameStream cleanup is still in progress")));
    // A new start is refused while the old host may still be shutting down, so the two never
    // overlap.
    EXPECT_EQ(harness.start(),
              CaptureResponse::failure(QStringLiteral("Previous macOS GameStream cleanup is still in progress")));

    // A stop meanwhile waits for the same native stop; once that got through, nothing is left.
    host.release("stop");
    EXPECT_TRUE(harness.run(controller.stop()).success);
    EXPECT_EQ(harness.run(controller.stop()), CaptureResponse::succeeded());
    // Three stops were requested after the start, yet one native call served them: the second
    // joined it and the third found nothing left.
    EXPECT_EQ(host.count("stop"), 1u);
}

TEST_F(MacOSGameStreamHostControllerTest, ASnapshotWithoutAnAnswerFailsClosedUnlessTheHostChangedMeanwhile) {
    ASSERT_TRUE(harness.start().success);
    host.hold("snapshot");
    auto silent = controller.registrationSnapshot();
    ASSERT_TRUE(waitUntil([this] { return host.heldCount() == 1; }));
    harness.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(harness.run(std::move(silent)),
              CaptureResponse::failure(QStringLiteral("macOS GameStream snapshot failed: no answer within 2 s")));
    // Nobody called stop here. The missing answer alone makes the controller close the host.
    EXPECT_TRUE(harness.asked("stop", 1));
    ASSERT_TRUE(harness.run(controller.stop()).success) << "waits for the fail-close's own stop";

    // A snapshot of a host that was stopped and started again while it waited says nothing of the
    // new host, which keeps running.
    ASSERT_TRUE(harness.start().success);
    auto late = controller.registrationSnapshot();
    // The count is 2 because the first snapshot was never released and is still held beside this
    // one.
    ASSERT_TRUE(waitUntil([this] { return host.heldCount() == 2; }));
    ASSERT_TRUE(harness.run(controller.stop()).success);
    ASSERT_TRUE(harness.start().success);
    harness.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(harness.run(std::move(late)),
              CaptureResponse::failure(QStringLiteral("macOS GameStream host changed during snapshot")));
    // One stop came from the fail-close and one from the explicit call above. The late timeout
    // added none, so the restarted host survived it.
    EXPECT_EQ(host.count("stop"), 2u);
    host.release("snapshot");
    // Both outdated snapshots have been let go by now, and a new one still succeeds on the running
    // host.
    EXPECT_TRUE(harness.run(controller.registrationSnapshot()).success);
}

TEST_F(MacOSGameStreamHostControllerTest, RevokeForgetsViewersAndIgnoresAnswersAboutAStoppedHost) {
    EXPECT_EQ(harness.run(controller.revoke(QStringLiteral("viewer-1"))), CaptureResponse::succeeded())
        << "nothing is live";
    // The space makes the identity invalid, and that is reported even with no live host, where a
    // valid identity simply succeeds.
    EXPECT_EQ(harness.run(controller.revoke(QStringLiteral("viewer 1"))),
              CaptureResponse::failure(QStringLiteral("Invalid macOS GameStream viewer identity")));
    EXPECT_TRUE(calls(harness).empty());

    ASSERT_TRUE(harness.start().success);
    ASSERT_TRUE(harness.authorize().success);
    host.hold("revoke");
    auto revoke = controller.revoke(QStringLiteral("viewer-1"));
    ASSERT_TRUE(waitUntil([this] { return host.heldCount() == 1; }));
    ASSERT_TRUE(harness.run(controller.stop()).success);
    ASSERT_TRUE(harness.start().success);
    host.answer("revoke", ValueMap{{"success", false}});
    host.release("revoke");
    EXPECT_EQ(harness.run(std::move(revoke)), CaptureResponse::succeeded()) << "the host that knew the viewer is gone";
    // The one stop is the test's own. The late revoke answer did not close the new host.
    EXPECT_EQ(host.count("stop"), 1u);

    // The viewer was forgotten with the old host: the new one may not list it.
    host.answer("session_snapshot", ValueMap{{"success", true}, {"paired_clients", ValueList{"viewer-1"}}});
    EXPECT_EQ(harness.run(controller.sessionSnapshot()),
              CaptureResponse::failure(QStringLiteral("Native macOS GameStream session snapshot was malformed")));
    EXPECT_TRUE(harness.run(controller.stop()).success) << "waits for the fail-close's own stop";
    // The second stop is the fail-close set off by the unknown viewer in the snapshot.
    EXPECT_EQ(host.count("stop"), 2u);
}

// The launch token is unacceptable, so the controller tries to take the authorization back with a
// revoke. When that is refused too, the viewer might still be let in, and stopping the whole host
// is the remaining way to shut it out.
TEST_F(MacOSGameStreamHostControllerTest, ARefusedCompensatingRevokeFailsTheHostClosed) {
    ASSERT_TRUE(harness.start().success);
    host.answer("authorize", ValueMap{{"success", true}, {"launch_token", "short"}});
    host.answer("revoke", ValueMap{{"success", false}});
    // The response names the failed revoke, not the bad token that led to it.
    EXPECT_EQ(harness.authorize(),
              CaptureResponse::failure(QStringLiteral("Native macOS GameStream compensating revoke failed")));
    EXPECT_TRUE(harness.asked("stop", 1));
    EXPECT_EQ(harness.authorize(),
              CaptureResponse::failure(QStringLiteral("macOS GameStream host is not ready to authorize")));
}

// The fail-close's stop is still unanswered when the program's side goes: nothing waits for it
// any more, and nothing of it is left behind.
TEST(MacOSGameStreamHostControllerExit, AFailClosedCleanupUnansweredAtExitLeavesNothingBehind) {
    // Held by pointer so that the test can destroy the harness in the middle of its body.
    auto harness = std::make_unique<ControllerHarness>();
    ASSERT_TRUE(harness->start().success);
    harness->host.answer("authorize", ValueMap{{"success", true}, {"launch_token", "short"}});
    harness->host.answer("revoke", ValueMap{{"success", false}});
    harness->host.hold("stop");
    EXPECT_EQ(harness->authorize(),
              CaptureResponse::failure(QStringLiteral("Native macOS GameStream compensating revoke failed")));
    // The harness may go only once the stop is pending on the host; otherwise the test would not
    // cover an unanswered clean-up.
    ASSERT_TRUE(waitUntil([&] { return harness->host.heldCount() == 1; }));

    // A weak pointer, since a shared one would itself keep the controller alive and spoil the
    // check.
    const std::weak_ptr<GameStreamHostController> controller = harness->controller;
    harness.reset();
    EXPECT_TRUE(controller.expired()) << "the clean-up still holds the controller";
}

TEST_F(MacOSGameStreamHostControllerTest, EveryCommandCarriesAbiVersion2AndItsOwnKeys) {
    // Before a start there is no host to switch, so the request is turned down.
    EXPECT_EQ(harness.run(controller.setDisplay(QStringLiteral("viewer-1"), 1, std::nullopt)),
              CaptureResponse::failure(QStringLiteral("macOS GameStream host is not ready to switch display")));
    ASSERT_TRUE(harness.start().success);
    ASSERT_TRUE(harness.run(controller.authorize(QStringLiteral("viewer-1"), true, QStringLiteral("host-1"))).success);
    EXPECT_EQ(host.lastArguments("authorize"),
              Value(ValueMap{
                  {"abi_version", 2}, {"viewer_id", "viewer-1"}, {"host_id", "host-1"}, {"capture_cursor", true}}));

    const auto relayed = harness.run(controller.control(QStringLiteral("viewer-1"), QStringLiteral("/serverinfo"),
                                                        {{"uniqueid", "0123"}, {"hostid", "host-1"}}));
    EXPECT_EQ(relayed.statusCode, 200);
    EXPECT_EQ(host.lastArguments("control"),
              Value(ValueMap{{"abi_version", 2},
                             {"viewer_id", "viewer-1"},
                             {"path", "/serverinfo"},
                             {"query", ValueMap{{"uniqueid", "0123"}, {"hostid", "host-1"}}}}));

    // 4294967295 is the largest value of 32 unsigned bits and is still accepted. It has to travel
    // as a 64-bit integer, as a signed 32-bit one could not hold it.
    const auto display = harness.run(controller.setDisplay(QStringLiteral("viewer-1"), 4294967295, std::nullopt));
    EXPECT_EQ(display.width, 1920);
    // The whole map is compared, so this also shows that launch_token is left out, not sent empty,
    // when no token is given.
    EXPECT_EQ(host.lastArguments("set_display"),
              Value(ValueMap{{"abi_version", 2}, {"viewer_id", "viewer-1"}, {"display_id", std::int64_t{4294967295}}}));
    ASSERT_TRUE(harness.run(controller.setDisplay(QStringLiteral("viewer-1"), 2, QStringLiteral("token"))).success);
    EXPECT_EQ(host.lastArguments("set_display").get("launch_token"), Value("token"));
    // One above the 32-bit maximum, so it is refused as an identifier.
    EXPECT_EQ(harness.run(controller.setDisplay(QStringLiteral("viewer-1"), 4294967296, std::nullopt)),
              CaptureResponse::failure(QStringLiteral("Invalid macOS display identifier")));

    // The answers of these three calls are not looked at; they are made for the arguments they
    // leave behind.
    harness.run(controller.sessionSnapshot());
    harness.run(controller.revoke(QStringLiteral("viewer-1")));
    harness.run(controller.stop());
    for (const char* method : {"probe", "session_snapshot", "stop"}) {
        EXPECT_EQ(host.lastArguments(method), Value(ValueMap{{"abi_version", 2}})) << method;
    }
    EXPECT_EQ(host.lastArguments("revoke"), Value(ValueMap{{"abi_version", 2}, {"viewer_id", "viewer-1"}}));
}

}  // namespace
}  // namespace lumaris::app
