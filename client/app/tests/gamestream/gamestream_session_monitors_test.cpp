/*
 * Drives a session through a fake relay to check how monitor queries and selections are sent,
 * matched to their replies and turned into results. Each request is recorded with its own answer
 * object; the session's coroutine stays suspended until a test settles it, which lets a test place
 * other calls between request and reply. A launched session adds its game session, signaling epoch
 * and a selection generation to the request, and a reply counts only if it agrees with them. The
 * last two tests check the reply parser and the generation rules directly, without a session.
 */
#include <gtest/gtest.h>

#include "await_task.hpp"
#include "closed_port.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_monitor_control.hpp"
#include "gamestream/gamestream_session_notifier.hpp"
#include "qt_printers.hpp"
#include "recording_session_media.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"
#include "task_probe.hpp"

// Monitor selection of a session whose setup requests are relayed: the relay answers the start at
// once and holds every `/monitors` request until the test answers it.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using RelayAnswer = std::expected<GameStreamControlResponse, SignalingError>;
using MonitorProbe = testing::TaskProbe<std::optional<GsMonitorControlResult>>;

// One call to the relay. Copies share the answer object, so settling the answer of a copy resumes
// the coroutine that waits on the original.
struct RelayedRequest {
    QString path;
    std::map<QString, QString> query;
    std::shared_ptr<AsyncResult<RelayAnswer>> answer;
};

class GameStreamSessionMonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GameStreamControlRelay relay = [this](QString path, std::optional<GameStreamControlQuery> query, QString,
                                              QString, std::chrono::microseconds) {
            RelayedRequest request{path, {}, std::make_shared<AsyncResult<RelayAnswer>>()};
            for (const auto& [key, value] : query.value_or(GameStreamControlQuery{})) request.query[key] = value;
            // These setup answers are settled before the relay returns, so connecting never
            // depends on the test. A path not named here, such as "/monitors", stays open until a
            // test or TearDown settles it.
            if (path == u"/serverinfo") request.answer->settle(reply(testing::serverInfoReply()));
            if (path == u"/launch") request.answer->settle(reply(testing::launchReply()));
            if (path == u"/cancel") request.answer->settle(reply("<root/>"));
            requests.push_back(request);
            return AsyncResult<RelayAnswer>::wait(request.answer);
        };
        session = std::make_unique<GameStreamSessionNotifier>(
            QStringLiteral("127.0.0.1"), GameStreamSessionServices{clock, std::move(relay), false, work}, media);
        ASSERT_TRUE(
            session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264, GsVideoCodec::H265}));
        ASSERT_TRUE(session->setAuthenticatedEndpoint(endpoint(true)));
    }

    GameStreamAuthenticatedEndpoint endpoint(bool controlViaSignaling) const {
        // The expiry is taken from the fake clock, 60 seconds ahead of it, so it does not depend
        // on the real time at which the test runs.
        return {.certificateSha256 = QString(64, u'a'),
                .controlViaSignaling = controlViaSignaling,
                .expiresAtMs = clock.now().toMSecsSinceEpoch() + 60000,
                .hostClientId = testing::kHostId,
                .hostNvhttpsPort = nvhttpPort,
                .launchToken = testing::kLaunchToken,
                .signalingSessionId = QStringLiteral("session-1"),
                .viewerClientId = testing::kViewerId};
    }

    void TearDown() override {
        // The session goes first, so the failures sent next do not reach a live one. Every open
        // answer must then be settled, or its coroutine would stay suspended and the work tracker
        // would not become quiet within 5 seconds. The loop also reaches answers that were settled
        // earlier, so it relies on a second settle() being harmless.
        session.reset();
        for (const auto& request : requests) request.answer->settle(std::unexpected(SignalingError::notConnected()));
        EXPECT_TRUE(testing::waitWithin(work->quiesce(), 5s));
    }

    static RelayAnswer reply(const QByteArray& body, int status = 200) {
        return GameStreamControlResponse{testing::kHostId, QStringLiteral("session-1"), QStringLiteral("r"), status,
                                         QString::fromUtf8(body)};
    }

    // Needs no answer from the test, since the relay settles the setup requests itself. From here
    // on "/monitors" requests carry the authority fields.
    void launch() {
        ASSERT_EQ(testing::waitWithin(session->connect(testing::connectRequest())), true)
            << session->state().errorMessage.value_or(QString()).toStdString();
    }

    // Returns copies in the order of sending. A test can hold one while settling it makes the
    // session send its next request, which appends to the vector being filtered here.
    std::vector<RelayedRequest> monitorRequests() const {
        std::vector<RelayedRequest> found;
        for (const auto& request : requests) {
            if (request.path == u"/monitors") found.push_back(request);
        }
        return found;
    }

    static QByteArray monitors(const QString& attributes) {
        return (QStringLiteral("<root status_code=\"200\"><monitors ") + attributes + QStringLiteral("/></root>"))
            .toUtf8();
    }

    testing::FakeClock clock;
    std::shared_ptr<testing::RecordingSessionMedia> media = std::make_shared<testing::RecordingSessionMedia>();
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    std::unique_ptr<GameStreamSessionNotifier> session;
    std::vector<RelayedRequest> requests;
    // Setup that goes straight to the host meets no host there: at the default port a host that
    // another test runs meanwhile could take the request and leave it waiting.
    const int nvhttpPort = testing::closedPort();
};

TEST_F(GameStreamSessionMonitorsTest, OfTwoQuickSelectionsTheFirstReplyIsDroppedAsStale) {
    launch();
    // Each selection reserves its generation when it is called, not when its request is sent. The
    // second call therefore makes generation 2 current while the request for generation 1 is still
    // out.
    const MonitorProbe first(session->monitorControl(0));
    const MonitorProbe second(session->monitorControl(1));
    ASSERT_EQ(monitorRequests().size(), 1u) << "the second waits for the first";
    const auto firstRequest = monitorRequests().front();
    EXPECT_EQ(firstRequest.query, (std::map<QString, QString>{{"uniqueid", testing::kViewerId},
                                                              {"hostid", testing::kHostId},
                                                              {"launch_token", testing::kLaunchToken},
                                                              {"index", "0"},
                                                              {"gamesession", "77"},
                                                              {"signaling_epoch", "session-1"},
                                                              {"selection_generation", "1"}}));

    // This reply agrees with its own request in every field, yet it is dropped because generation
    // 1 is no longer current. The caller gets an empty result, and the request held back for the
    // second selection is then sent.
    firstRequest.answer->settle(reply(monitors(
        QStringLiteral(R"(count="2" index="0" display_id="1" width="1920" height="1080" protocol="2" gamesession="77" )"
                       R"(signaling_epoch="session-1" selection_generation="1")"))));
    ASSERT_TRUE(first.settled());
    EXPECT_FALSE(first.value()) << "generation 2 was reserved meanwhile";

    ASSERT_EQ(monitorRequests().size(), 2u);
    const auto secondRequest = monitorRequests().back();
    EXPECT_EQ(secondRequest.query.at("selection_generation"), QStringLiteral("2"));
    secondRequest.answer->settle(reply(monitors(
        QStringLiteral(R"(count="2" index="1" display_id="2" width="2560" height="1440" protocol="2" gamesession="77" )"
                       R"(signaling_epoch="session-1" selection_generation="2")"))));
    ASSERT_TRUE(second.settled());
    // The fields are count, display id, height, index and width, in that order.
    EXPECT_EQ(second.value(), (GsMonitorControlResult{2, 2, 1440, 1, 2560}));

    // A query selects nothing, so it must not advance the generation; if it did, it would make a
    // selection still under way stale. It is left open here and ends when TearDown settles it.
    const MonitorProbe query(session->monitorControl(std::nullopt));
    EXPECT_EQ(monitorRequests().back().query.at("selection_generation"), QStringLiteral("2"))
        << "a query reuses the generation";
    EXPECT_FALSE(monitorRequests().back().query.contains("index"));
}

TEST_F(GameStreamSessionMonitorsTest, AVersionOneReplyAfterAVersionTwoReplyIsADowngrade) {
    testing::SessionLogCapture log;
    const MonitorProbe beforeLaunch(session->monitorControl(std::nullopt));
    ASSERT_EQ(monitorRequests().size(), 1u);
    EXPECT_FALSE(monitorRequests().back().query.contains("gamesession")) << "no authority before a launch";
    // Without an authority in the request, a plain reply with only count and index is enough, and
    // the display fields of the result stay empty.
    monitorRequests().back().answer->settle(reply(monitors(QStringLiteral(R"(count="1" index="0")"))));
    EXPECT_EQ(beforeLaunch.value(), (GsMonitorControlResult{1, std::nullopt, std::nullopt, 0, std::nullopt}));

    launch();
    // Nothing has been selected since the launch, so the query carries generation 1, the first one
    // reserved.
    const MonitorProbe versionTwo(session->monitorControl(std::nullopt));
    monitorRequests().back().answer->settle(reply(monitors(QStringLiteral(
        R"(count="2" index="0" protocol="2" gamesession="77" signaling_epoch="session-1" selection_generation="1")"))));
    ASSERT_TRUE(versionTwo.value().has_value());

    // The reply names no protocol and is read as version 1. Once version 2 has been seen for the
    // session, such a reply cannot prove which session or generation it belongs to, so it is
    // rejected and the log shows both as null.
    const MonitorProbe downgraded(session->monitorControl(std::nullopt));
    monitorRequests().back().answer->settle(reply(monitors(QStringLiteral(R"(count="2" index="0")"))));
    ASSERT_TRUE(downgraded.settled());
    EXPECT_FALSE(downgraded.value());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "WARN Rejected stale, downgraded, or mismatched /monitors reply (protocol=1, session=null, generation=null)")))
        << log.lines().join(u'\n').toStdString();

    const MonitorProbe refused(session->monitorControl(std::nullopt));
    monitorRequests().back().answer->settle(reply("busy", 503));
    EXPECT_FALSE(refused.value());
    EXPECT_TRUE(log.contains(QStringLiteral("WARN Host did not answer /monitors (503)")));
}

// Host mode answers "/monitors" only over signaling: a session whose other setup requests go
// straight to the host's NVHTTP port (a LAN route) relays it all the same.
TEST_F(GameStreamSessionMonitorsTest, MonitorRequestsAreRelayedEvenWhenSetupGoesStraightToTheHost) {
    // Replaces the endpoint from SetUp with one whose controlViaSignaling is false. The request
    // must still show up in the relay's list.
    ASSERT_TRUE(session->setAuthenticatedEndpoint(endpoint(false)));
    const MonitorProbe query(session->monitorControl(std::nullopt));
    ASSERT_EQ(monitorRequests().size(), 1u);
    monitorRequests().back().answer->settle(reply(monitors(QStringLiteral(R"(count="2" index="1")"))));
    EXPECT_EQ(query.value(), (GsMonitorControlResult{2, std::nullopt, std::nullopt, 1, std::nullopt}));
}

TEST_F(GameStreamSessionMonitorsTest, APreselectedDisplayTravelsWithTheNextLaunch) {
    const MonitorProbe none(session->monitorControl(std::nullopt));
    monitorRequests().back().answer->settle(reply(monitors(QStringLiteral(R"(count="2" index="0")"))));
    // A negative index is refused before anything is sent, so the one request counted below is the
    // earlier query.
    const testing::TaskProbe<std::optional<GsDisplaySize>> refused(session->preselectNativeMonitor(-1));
    ASSERT_TRUE(refused.settled());
    EXPECT_FALSE(refused.value());
    EXPECT_EQ(monitorRequests().size(), 1u) << "nothing sent for index -1";

    // The preselection asks the host for the monitor at index 1 and hands its size to the caller.
    // Index 1 and display id 5 differ on purpose in this reply, so the check on "/launch" proves
    // that the id is what travels, not the index. It has to come before launch(), because the id
    // goes out in the launch query.
    const testing::TaskProbe<std::optional<GsDisplaySize>> chosen(session->preselectNativeMonitor(1));
    monitorRequests().back().answer->settle(
        reply(monitors(QStringLiteral(R"(count="2" index="1" display_id="5" width="2560" height="1440")"))));
    ASSERT_TRUE(chosen.settled());
    EXPECT_EQ(chosen.value(), (GsDisplaySize{2560, 1440}));
    launch();
    const auto launched = std::ranges::find(requests, QStringLiteral("/launch"), &RelayedRequest::path);
    ASSERT_NE(launched, requests.end());
    EXPECT_EQ(launched->query.at("display_id"), QStringLiteral("5"));
}

TEST(GameStreamMonitorsReplyTest, RepliesAreReadFromTheirMonitorsElement) {
    struct Case {
        const char* xml;
        std::optional<GsMonitorsReply> expected;
    };
    // Display id, width and height are kept together or not at all: a width of 0 drops all three
    // but leaves the reply valid. The first monitors element wins, its attributes may come in any
    // order, and it must close itself. Entities are decoded once, so "&amp;lt;" becomes "&lt;" and
    // not "<". Version 2 requires the signaling epoch. A count of 32 and an index of 31 pass,
    // while a count of 33 or an index of 32 is refused, as is 2147483648, one more than a signed
    // 32-bit integer holds.
    const std::vector<Case> cases{
        {R"(<monitors count="2" index="1"/>)", GsMonitorsReply{.count = 2, .index = 1}},
        {R"(<monitors count="2" index="1" display_id="3" width="0" height="1080"/>)",
         GsMonitorsReply{.count = 2, .index = 1}},
        {R"(<root><monitors index="0" count="1" display_id="3" width="1280" height="720"/><monitors count="9" index="9"/>)",
         GsMonitorsReply{.count = 1, .displayId = 3, .height = 720, .index = 0, .width = 1280}},
        {R"(<monitors count="2" index="1" protocol="2" gamesession="7" signaling_epoch="a&amp;lt;b&quot;" )"
         R"(selection_generation="4"/>)",
         GsMonitorsReply{.count = 2,
                         .gameSession = 7,
                         .index = 1,
                         .protocol = 2,
                         .selectionGeneration = 4,
                         .signalingEpoch = QStringLiteral("a&lt;b\"")}},
        {R"(<monitors count="2" index="1" protocol="2" gamesession="7" selection_generation="4"/>)", std::nullopt},
        {R"(<monitors count="2" index="1" protocol="3" gamesession="0" signaling_epoch="s" selection_generation="4"/>)",
         std::nullopt},
        {R"(<monitors count="2"/>)", std::nullopt},
        {R"(<monitors count="2" index="1"></monitors>)", std::nullopt},
        {R"(<monitors count="-2" index="1"/>)", std::nullopt},
        {R"(<monitors count="32" index="31"/>)", GsMonitorsReply{.count = 32, .index = 31}},
        {R"(<monitors count="33" index="1"/>)", std::nullopt},
        {R"(<monitors count="100000" index="0"/>)", std::nullopt},
        {R"(<monitors count="2" index="32"/>)", std::nullopt},
        {R"(<monitors count="2" index="2147483648"/>)", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseMonitorsControlResponse(QString::fromUtf8(c.xml)), c.expected) << c.xml;
    }
}

TEST(GameStreamMonitorsReplyTest, AnAuthorityCountsOnlyForItsOwnSessionAndGeneration) {
    // The last argument of reserve() tells a selection from a query. A query gets the current
    // generation again, so the first two calls return equal authorities, while a selection moves
    // from 1 to 2 and makes the earlier authority stale.
    GameStreamMonitorAuthoritySequence sequence;
    const auto first = sequence.reserve(77, QStringLiteral("s"), false);
    EXPECT_EQ(first.selectionGeneration, 1) << "the first reservation starts generation 1";
    EXPECT_EQ(sequence.reserve(77, QStringLiteral("s"), false), first);
    const auto selection = sequence.reserve(77, QStringLiteral("s"), true);
    EXPECT_EQ(selection.selectionGeneration, 2);
    EXPECT_FALSE(sequence.isCurrent(first, 77, QStringLiteral("s")));
    EXPECT_TRUE(sequence.isCurrent(selection, 77, QStringLiteral("s")));
    EXPECT_FALSE(sequence.isCurrent(selection, 78, QStringLiteral("s"))) << "a relaunch";
    EXPECT_EQ(selection, (GameStreamMonitorControlAuthority{77, QStringLiteral("s"), 2}));

    // A version 2 reply matches only the authority with its own generation: 2 agrees with the
    // selection and not with the first reservation. It is also refused when the request carried no
    // authority. A default reply passes without an authority, but not when one was sent and the
    // last argument is true.
    const GsMonitorsReply versionTwo{
        .count = 1, .gameSession = 77, .protocol = 2, .selectionGeneration = 2, .signalingEpoch = QStringLiteral("s")};
    EXPECT_TRUE(monitorControlAuthorityMatches(versionTwo, selection, false));
    EXPECT_FALSE(monitorControlAuthorityMatches(versionTwo, first, false));
    EXPECT_FALSE(monitorControlAuthorityMatches(versionTwo, std::nullopt, false)) << "asked without authority";
    EXPECT_TRUE(monitorControlAuthorityMatches(GsMonitorsReply{}, std::nullopt, false));
    EXPECT_FALSE(monitorControlAuthorityMatches(GsMonitorsReply{}, selection, true));
}

}  // namespace
}  // namespace lumaris::app
