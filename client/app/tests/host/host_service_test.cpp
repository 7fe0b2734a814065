/*
 * Takes host mode through its life: start, registration, failure at each stage, stop, and starts
 * and stops that overlap. A test scripts or holds the GameStream host's answers, moves a driven
 * clock, and then compares the native calls, the registrations, the power and viewer doubles and
 * the published HostState. TaskProbe is used where the test has to act while a start or stop is
 * still running. The loops over cases give each row a new GameStream host, so that its call counts
 * begin at zero.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "await_task.hpp"
#include "host_service_harness.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

// Host mode's start, roll-back and stop against the service double, with the GameStream host
// scripted on the program's side of the engine channel.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using engine::ValueMap;
using testing::ScriptedGameStreamHost;
using testing::waitUntil;
using testing::waitWithin;

QJsonArray texts(const QStringList& list) {
    return QJsonArray::fromStringList(list);
}

class HostServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(h.start()); }
    // TearDown also runs after a SetUp that failed, when there may be no host to stop.
    void TearDown() override {
        if (h.host) h.stopHosting();
    }

    // Status changes may arrive after the call that caused them has returned, so they are waited
    // for instead of read once.
    bool reaches(HostStatus status) {
        return waitUntil([&] { return h.host->hostState().status == status; });
    }

    // Host mode registers while the native start is held past the start's wait: without the
    // GameStream endpoint, which stays owed.
    void registerWhileTheNativeHostStarts() {
        h.gameStream->hold("start");
        testing::TaskProbe<bool> start(h.host->startHosting(HostMode::Local));
        // The clock may move only when the native start is under way; moved earlier, the time
        // would pass before the start's wait for it began.
        ASSERT_TRUE(waitUntil([&] { return h.gameStream->heldCount() == 1; }));
        h.clock.advance(HostService::kGameStreamStartWait);
        ASSERT_TRUE(waitUntil([&] { return start.settled(); })) << "the start waited for the native host";
        ASSERT_TRUE(start.value());
        ASSERT_TRUE(reaches(HostStatus::Waiting));
        const auto registrations = h.registrations();
        ASSERT_EQ(registrations.size(), 1);
        // The key has to be present with a null value: QJsonObject gives Undefined for a missing
        // key, and isNull() is false for that.
        EXPECT_TRUE(registrations[0].value(u"gamestream_port").isNull());
        EXPECT_EQ(registrations[0].value(u"gamestream_addresses"), QJsonArray());
        EXPECT_TRUE(h.host->gameStreamPublicationPending());
        // Polls meanwhile leave the native start to itself.
        h.tick();
        h.tick();
        EXPECT_EQ(h.gameStream->count("start"), 1u);
        EXPECT_EQ(h.gameStream->count("stop"), 0u);
        EXPECT_EQ(h.registrations().size(), 1);
    }

    testing::HostServiceHarness h;
};

TEST_F(HostServiceTest, StartRegistersTheEndpointWaitsOnceRegisteredAndStopUndoesEverything) {
    ASSERT_TRUE(h.startHosting());
    const auto registrations = h.registrations();
    ASSERT_EQ(registrations.size(), 1);
    const QJsonObject& registration = registrations[0];
    EXPECT_EQ(registration.value(u"device_name"), QStringLiteral("Studio Mac"));
    EXPECT_EQ(registration.value(u"gamestream_port"), 47989);
    EXPECT_EQ(registration.value(u"gamestream_cert_sha256"), QString(64, u'a'));
    EXPECT_EQ(registration.value(u"gamestream_addresses"), texts({"192.0.2.2:48989", "203.0.113.7:47989"}));
    EXPECT_EQ(registration.value(u"gamestream_udp_candidates").toObject().value(u"control"),
              texts({"192.0.2.2:48999", "203.0.113.7:47999"}));
    // The whole list is compared, so an extra call or a start ahead of the probe fails as well.
    EXPECT_EQ(h.gameStream->calls(), (std::vector<std::string>{"probe", "start"}));
    EXPECT_EQ(h.gameStream->lastArguments("start").get("server_name"), engine::Value("Studio Mac"));

    ASSERT_TRUE(reaches(HostStatus::Waiting));
    const HostState waiting = h.host->hostState();
    EXPECT_TRUE(waiting.connectionCode.has_value() && !waiting.connectionCode->isEmpty());
    EXPECT_TRUE(waiting.deviceId.has_value());
    EXPECT_EQ(waiting.mode, HostMode::Local);
    EXPECT_EQ(h.power.reachable, 1);

    // Repeating the start reports success but must leave the running host alone: the counts below
    // stay at one native start and one registration.
    EXPECT_TRUE(h.startHosting()) << "a second start of the same mode";
    EXPECT_EQ(h.gameStream->count("start"), 1u);
    EXPECT_EQ(h.registrations().size(), 1);

    h.stopHosting();
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState() == HostState{}; }));
    EXPECT_FALSE(h.host->isHosting());
    EXPECT_TRUE(h.host->hostingStopped()->isSet());
    EXPECT_EQ(h.gameStream->count("stop"), 1u);
    EXPECT_FALSE(h.signaling->isConnected());
    EXPECT_EQ(h.power.reachableCleared, 1);
    // The order is part of the check: the viewers are disconnected before the native host is
    // reported stopped, and the detached clean-ups come last.
    EXPECT_EQ(h.viewers.steps, (QStringList{"cancelSessionWatchdog", "clearAdmissionWaits", "departWebRtcViewer",
                                            "disconnectAllViewers", "nativeHostStopped", "detachedWebRtcCleanups"}));
    EXPECT_TRUE(h.hostLog().contains(u"[INFO] [HostService] Stopping host mode..."));
}

TEST_F(HostServiceTest, TheHostUsersDisconnectSendsDisconnectReleasesEveryViewerAndKeepsHosting) {
    ASSERT_TRUE(h.startHosting());
    ASSERT_TRUE(reaches(HostStatus::Waiting));
    const HostState waiting = h.host->hostState();
    // Drops the steps recorded so far, so that the list compared below holds what the disconnect
    // itself caused.
    h.viewers.steps.clear();

    ASSERT_TRUE(waitWithin(h.host->disconnectViewer()));
    // The frame crosses the signaling connection to the service double, so it may arrive after the
    // call has finished.
    EXPECT_TRUE(waitUntil([&] {
        for (const QJsonObject& frame : h.framesOf({})) {
            if (frame.value(u"type").toString() == u"Disconnect") return true;
        }
        return false;
    }));
    EXPECT_EQ(h.viewers.steps, QStringList{"disconnectAllViewers"});
    EXPECT_TRUE(h.host->isHosting());
    // Lets a state change that is still queued take effect first; compared at once, the state
    // could look unchanged too early.
    h.drainPostedEvents();
    EXPECT_EQ(h.host->hostState(), waiting);
    EXPECT_TRUE(h.hostLog().contains(u"[INFO] [HostService] Disconnecting all viewers..."));
}

TEST_F(HostServiceTest, HostingOverUnencryptedSignalingIsRefusedUnlessTheServiceIsOnLoopback) {
    const struct {
        QString url;
        bool refused;
    } cases[] = {
        {QStringLiteral("ws://192.0.2.10:8080"), true},
        {QStringLiteral("http://signal.example.com"), true},
        {QStringLiteral("ws://localhost:1"), false},
        {h.service->baseUrl(), false},
    };
    for (const auto& c : cases) {
        h.useSignalingServer(c.url);
        h.replaceGameStreamHost();
        h.power = {};
        // For the loopback rows the result is not checked. What counts there is that the native
        // host was started, not whether signaling at that address then worked.
        const bool started = h.startHosting();
        const auto error = h.host->hostState().errorMessage;
        if (!c.refused) {
            // Loopback passes the check and goes on to start the native host.
            EXPECT_EQ(h.gameStream->count("start"), 1u) << c.url.toStdString();
            h.stopHosting();
            continue;
        }
        EXPECT_FALSE(started) << c.url.toStdString();
        ASSERT_TRUE(reaches(HostStatus::Error)) << c.url.toStdString();
        EXPECT_TRUE(h.host->hostState().errorMessage.value_or(QString()).startsWith(
            u"Hosting requires a TLS-protected signaling server"))
            << c.url.toStdString();
        // The refusal comes before any native call, so not even "probe" may appear, and the power
        // double is not asked to keep the computer reachable.
        EXPECT_TRUE(h.gameStream->calls().empty()) << c.url.toStdString();
        EXPECT_EQ(h.power.reachable, 0) << c.url.toStdString();
        EXPECT_FALSE(h.signaling->isConnected());
    }
}

TEST_F(HostServiceTest, AFailedSignalingStepRollsBackAndStopsTheNativeHost) {
    const struct {
        const char* name;
        std::function<void()> fault;
        // Runs while the start waits.
        std::function<void()> meanwhile;
    } cases[] = {
        {"connect refused", [&] { h.service->refuseSignaling(503, 100); }, [] {}},
        {"registration never acknowledged", [&] { h.service->answerRegistrations(false); },
         [&] {
             // A failed assertion inside this lambda leaves the lambda, not the test, which then
             // goes on to wait for the start. The registration has to be seen before the clock
             // moves, so that the 10 s fall within the wait for its acknowledgement.
             ASSERT_TRUE(waitUntil([&] { return h.registrations().size() == 1; }));
             h.clock.advance(10s);
         }},
    };
    for (const auto& c : cases) {
        h.useSignalingServer(h.service->tlsBaseUrl());
        h.replaceGameStreamHost();
        h.service->clearSignalingFrames();
        h.viewers.steps.clear();
        h.power = {};
        c.fault();
        // Started through a probe because `meanwhile` has to run while the start is still waiting.
        testing::TaskProbe<bool> start(h.host->startHosting(HostMode::Local));
        c.meanwhile();
        ASSERT_TRUE(waitUntil([&] { return start.settled(); }, 30s)) << c.name;
        EXPECT_FALSE(start.value()) << c.name;
        ASSERT_TRUE(reaches(HostStatus::Error)) << c.name;
        EXPECT_FALSE(h.host->hostState().errorMessage.value_or(QString()).isEmpty()) << c.name;
        EXPECT_EQ(h.gameStream->calls(), (std::vector<std::string>{"probe", "start", "stop"})) << c.name;
        EXPECT_EQ(h.power.displayCleared, 1) << c.name;
        EXPECT_EQ(h.power.reachableCleared, 1) << c.name;
        // Shorter than the list of an ordinary stop: a roll-back has neither "clearAdmissionWaits"
        // nor "nativeHostStopped".
        EXPECT_EQ(h.viewers.steps, (QStringList{"cancelSessionWatchdog", "departWebRtcViewer", "disconnectAllViewers",
                                                "detachedWebRtcCleanups"}))
            << c.name;
        EXPECT_FALSE(h.host->isHosting()) << c.name;
        EXPECT_TRUE(h.hostLog().filter(u"[ERROR] [HostService] Failed to start hosting").size() >= 1) << c.name;
        // Both faults are undone whichever was set, so the next row meets its own fault alone.
        h.service->answerRegistrations(true);
        h.service->refuseSignaling(503, 0);
    }
}

TEST_F(HostServiceTest, AStopDuringTheStartLetsItFinishThenEndsIdle) {
    h.gameStream->hold("start");
    testing::TaskProbe<bool> start(h.host->startHosting(HostMode::Local));
    ASSERT_TRUE(waitUntil([&] { return h.gameStream->heldCount() == 1; }));
    // Asked for while the native start is held. The stop cannot overtake it: once the stop has
    // settled, the start must have settled too.
    testing::TaskProbe<> stop(h.host->stopHosting());
    h.gameStream->release("start");
    ASSERT_TRUE(waitUntil([&] { return stop.settled(); }, 30s));
    ASSERT_TRUE(start.settled());
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState() == HostState{}; }));
    EXPECT_FALSE(h.host->isHosting());
    EXPECT_EQ(h.gameStream->count("stop"), 1u);
    EXPECT_FALSE(h.signaling->isConnected());

    // Once stopped, a start runs afresh.
    ASSERT_TRUE(h.startHosting());
    EXPECT_EQ(h.gameStream->count("start"), 2u);
}

TEST_F(HostServiceTest, AStartWaitsForARunningStop) {
    ASSERT_TRUE(h.startHosting());
    h.gameStream->hold("stop");
    testing::TaskProbe<> stop(h.host->stopHosting());
    ASSERT_TRUE(waitUntil([&] { return h.gameStream->heldCount() == 1; }));
    testing::TaskProbe<bool> start(h.host->startHosting(HostMode::Local));
    // Nothing should happen here, so the wait is expected to run out. It is short because a
    // passing test spends all of it; the count below shows that no second native start slipped in.
    EXPECT_FALSE(waitUntil([&] { return start.settled(); }, 100ms));
    EXPECT_EQ(h.gameStream->count("start"), 1u);
    h.gameStream->release("stop");
    ASSERT_TRUE(waitUntil([&] { return start.settled(); }, 30s));
    EXPECT_TRUE(stop.settled());
    EXPECT_TRUE(start.value());
    EXPECT_EQ(h.gameStream->count("start"), 2u);
    EXPECT_TRUE(h.host->isHosting());
}

TEST_F(HostServiceTest, AnUnusableNativeHostLeavesHostingOnWebRtcWithoutAnEndpoint) {
    // Differs from a usable endpoint in the port alone, 47990 instead of 47989, and that is enough
    // for the whole endpoint to be refused.
    ValueMap wrongPort = ScriptedGameStreamHost::validEndpoint();
    wrongPort.set("port", 47990);
    const struct {
        const char* name;
        engine::Value answer;
        const char* logLine;
    } cases[] = {
        {"port 47990", wrongPort,
         "[WARN] [HostService] GameStream fast path unavailable; retaining WebRTC: Native macOS GameStream host "
         "returned an incomplete endpoint"},
        {"rejected", ValueMap{{"success", false}, {"error", "no capture"}},
         "[WARN] [HostService] GameStream fast path unavailable; retaining WebRTC: no capture"},
        {"still starting",
         ValueMap{{"success", false}, {"error", "GameStream listeners are still starting; recovery will continue"}},
         "[INFO] [HostService] Native GameStream startup is pending; preserving its owner for retry"},
    };
    for (const auto& c : cases) {
        h.useSignalingServer(h.service->tlsBaseUrl());
        h.replaceGameStreamHost();
        h.service->clearSignalingFrames();
        // Set before the start, since the host answers as soon as it is asked.
        h.gameStream->answer("start", c.answer);
        ASSERT_TRUE(h.startHosting()) << c.name;
        const auto registrations = h.registrations();
        ASSERT_EQ(registrations.size(), 1) << c.name;
        EXPECT_TRUE(registrations[0].value(u"gamestream_port").isNull()) << c.name;
        EXPECT_EQ(registrations[0].value(u"gamestream_addresses"), QJsonArray()) << c.name;
        // The controller retires a host whose start failed; nothing stops it twice.
        EXPECT_EQ(h.gameStream->count("stop"), 1u) << c.name;
        // The level matters too: a host that is still starting is logged as INFO, the two real
        // failures as WARN.
        EXPECT_TRUE(h.hostLog().contains(QString::fromUtf8(c.logLine))) << c.name;
        h.stopHosting();
    }
}

TEST_F(HostServiceTest, ANativeStartThatOutlivesTheWaitIsPublishedByAReplayOnceItAnswers) {
    // An ASSERT in a helper returns from the helper alone. This wrapper ends the test as well, so
    // the steps below do not run on a host that never registered.
    ASSERT_NO_FATAL_FAILURE(registerWhileTheNativeHostStarts());

    h.gameStream->release("start");
    // At its answer, not at the next poll.
    ASSERT_TRUE(waitUntil([&] { return !h.host->gameStreamPublicationPending(); }));
    ASSERT_TRUE(h.awaitRegistrations(2));
    const QJsonObject republished = h.registrations()[1];
    EXPECT_EQ(republished.value(u"gamestream_port"), 47989);
    EXPECT_EQ(republished.value(u"gamestream_addresses"), texts({"192.0.2.2:48989", "203.0.113.7:47989"}));
    // The replay uses the answer of the first native start; publishing it needs neither a restart
    // nor a stop.
    EXPECT_EQ(h.gameStream->count("start"), 1u);
    EXPECT_EQ(h.gameStream->count("stop"), 0u);
    EXPECT_TRUE(h.host->isHosting());
    EXPECT_TRUE(reaches(HostStatus::Waiting));
}

TEST_F(HostServiceTest, ALateNativeStartThatFailsLeavesHostingOnWebRtcUnlessItIsStillStarting) {
    const struct {
        const char* name;
        ValueMap answer;
        bool retried;
        const char* settledLine;
    } cases[] = {
        {"rejected", ValueMap{{"success", false}, {"error", "no capture"}}, false,
         "GameStream fast path unavailable; retaining WebRTC: no capture"},
        {"still starting",
         ValueMap{{"success", false}, {"error", "GameStream listeners are still starting; recovery will continue"}},
         true, "Native GameStream startup is pending; preserving its owner for retry"},
    };
    for (const auto& c : cases) {
        h.useSignalingServer(h.service->tlsBaseUrl());
        h.replaceGameStreamHost();
        h.service->clearSignalingFrames();
        ASSERT_NO_FATAL_FAILURE(registerWhileTheNativeHostStarts()) << c.name;
        // Has to be in place before the release, because the held start takes its answer then.
        h.gameStream->answer("start", c.answer);
        h.gameStream->release("start");
        ASSERT_TRUE(waitUntil([&] { return h.gameStream->count("stop") == 1; })) << c.name;
        // The clock moves on only once the failed start has taken its answers: a native host that
        // does not answer its clean-up in time is another case.
        ASSERT_TRUE(waitUntil([&] { return !h.hostLog().filter(QString::fromUtf8(c.settledLine)).isEmpty(); }))
            << c.name;
        // Both rows could now start successfully. If the rejected row still counts one start after
        // the ticks, the host was not asked again, rather than asked and refused once more.
        h.gameStream->answer("start", ScriptedGameStreamHost::validEndpoint());
        for (int tick = 0; tick < 3; ++tick) h.tick();

        EXPECT_TRUE(h.host->isHosting()) << c.name;
        EXPECT_EQ(h.host->hostState().status, HostStatus::Waiting) << c.name;
        if (c.retried) {
            // The poll starts the native host again and publishes it.
            ASSERT_TRUE(h.awaitRegistrations(2)) << c.name;
            EXPECT_EQ(h.registrations()[1].value(u"gamestream_port"), 47989) << c.name;
            // The first start was the one that failed late, the second is the poll's retry.
            EXPECT_EQ(h.gameStream->count("start"), 2u) << c.name;
        } else {
            // Nothing is owed any longer, so later polls have no reason to start the native host
            // again.
            EXPECT_FALSE(h.host->gameStreamPublicationPending()) << c.name;
            EXPECT_FALSE(h.host->gameStreamEndpoint().has_value()) << c.name;
            EXPECT_EQ(h.registrations().size(), 1) << c.name;
            EXPECT_EQ(h.gameStream->count("start"), 1u) << c.name;
        }
        h.stopHosting();
    }
}

TEST_F(HostServiceTest, AStopWhileTheNativeHostStillStartsEndsIdleAndPublishesNothing) {
    ASSERT_NO_FATAL_FAILURE(registerWhileTheNativeHostStarts());

    testing::TaskProbe<> stop(h.host->stopHosting());
    // The native host now answers with a valid endpoint, but the stop was asked for first, so the
    // endpoint must be neither kept nor registered.
    h.gameStream->release("start");
    ASSERT_TRUE(waitUntil([&] { return stop.settled(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState() == HostState{}; }));
    EXPECT_FALSE(h.host->isHosting());
    EXPECT_FALSE(h.host->gameStreamEndpoint().has_value());
    // The native host that answered after the stop began is stopped once.
    EXPECT_EQ(h.gameStream->calls(), (std::vector<std::string>{"probe", "start", "stop"}));
    // The one registration is that of the start, made without an endpoint; a replay would make it
    // two.
    EXPECT_EQ(h.registrations().size(), 1);
    EXPECT_FALSE(h.signaling->isConnected());
}

}  // namespace
}  // namespace lumaris::app
