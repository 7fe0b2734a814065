/*
 * A request travels from the viewer side of the harness through the media hook into
 * HostGameStreamControlRelay::handleRequest(), which asks either the scripted monitor selection or
 * the controller, and the answer comes back through signaling. The tests change what those two
 * doubles return and compare the status and body that the viewer receives. Hosting must be running
 * and the viewer admitted before a request is answered, so the tests begin with
 * admitGameStreamViewer(). Where no answer is expected, a later request or the host's log shows
 * that the first one was dealt with.
 */
#include <gtest/gtest.h>

#include <QUuid>

#include <map>
#include <memory>

#include "await_task.hpp"
#include "core/async_event.hpp"
#include "host/host_gamestream_control_relay.hpp"
#include "host_viewer_harness.hpp"
#include "native_host_relay.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

// GameStream control requests that viewers send through the service double to host mode: the
// "/monitors" answer of host mode's own, and every other path relayed to the native host.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

const QString kViewer = QStringLiteral("viewer-gs");
const QString kSession = QStringLiteral("s1");
// Starts the bodies that the relay writes itself; a body relayed from the native host is passed on
// without it.
const QString kXml = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>");

// Two displays unless a test says otherwise; a switch records the display the native host would
// report, when one is set.
class ScriptedMonitorSelection final : public HostMonitorSelection {
public:
    // An expected value, so a test can replace the list with an error and play a failed
    // enumeration.
    std::expected<std::vector<webrtc::DesktopSource>, QString> sources =
        std::vector<webrtc::DesktopSource>{{"1", "Built-in Display", "screen"}, {"2", "Studio Display", "screen"}};
    std::map<QString, int> indexes;
    std::map<QString, GameStreamDisplaySelection> selections;
    // While this is empty, a switch is recorded in `picks` but changes neither index nor
    // selection.
    std::optional<GameStreamDisplaySelection> switchReports;
    QStringList picks;

    QCoro::Task<std::expected<std::vector<webrtc::DesktopSource>, QString>> screenSources() override {
        // A copy: g++ 12 moves a member named in co_return.
        auto listed = sources;
        co_return listed;
    }
    int monitorIndexForViewer(const std::optional<QString>& viewerId) const override {
        // No viewer id and an unknown viewer both give index 0, the first display.
        const auto found = viewerId ? indexes.find(*viewerId) : indexes.end();
        return found == indexes.end() ? 0 : found->second;
    }
    std::optional<GameStreamDisplaySelection> gameStreamDisplaySelection(const QString& viewerId) const override {
        const auto found = selections.find(viewerId);
        return found == selections.end() ? std::nullopt : std::optional(found->second);
    }
    QCoro::Task<> applyMonitorSelection(std::optional<QString> viewerId, int index, webrtc::DesktopSource source,
                                        std::optional<QString> launchToken) override {
        // One line of text for each switch, so a test can compare viewer, index, display and token
        // in one go; a missing token shows as "none".
        picks << QStringLiteral("%1 %2 display %3 token %4")
                     .arg(viewerId.value_or(QString()))
                     .arg(index)
                     .arg(QString::fromStdString(source.id), launchToken.value_or(QStringLiteral("none")));
        if (switchReports && viewerId) {
            // Stores the new state so that the following "/monitors" answers report it, as after a
            // real switch.
            indexes[*viewerId] = index;
            selections[*viewerId] = *switchReports;
        }
        co_return;
    }
    QCoro::Task<> handleMonitorControlMessage(QJsonObject, webrtc::DataChannel*, std::optional<QString>) override {
        co_return;
    }
};

// The native host's side of `control` as a test scripts it; it may hold the answer back.
class ScriptedControlHost final : public GameStreamHostController {
public:
    CaptureResponse answer{.success = true, .statusCode = 200, .body = QStringLiteral("<root status_code=\"200\"/>")};
    bool holding = false;
    AsyncEvent released;
    QStringList paths;

    QCoro::Task<CaptureResponse> control(QString, QString path, ControlQuery) override {
        // Recorded before the wait, so a test can see that the request has arrived while its
        // answer is still held back.
        paths << path;
        if (holding) co_await released.wait();
        // Read after the wait, so what counts is the answer set when the request is released.
        co_return answer;
    }
    QCoro::Task<CaptureResponse> start(QString) override { co_return unscripted(); }
    QCoro::Task<CaptureResponse> stop() override { co_return unscripted(); }
    QCoro::Task<CaptureResponse> registrationSnapshot() override { co_return unscripted(); }
    QCoro::Task<CaptureResponse> sessionSnapshot() override { co_return unscripted(); }
    QCoro::Task<CaptureResponse> authorize(QString, bool, QString) override { co_return unscripted(); }
    QCoro::Task<CaptureResponse> revoke(QString) override { co_return unscripted(); }
    QCoro::Task<CaptureResponse> setDisplay(QString, std::int64_t, std::optional<QString>) override {
        co_return unscripted();
    }

private:
    // For the calls that these tests do not expect; a failure makes an accidental one visible
    // instead of letting it pass as a success.
    static CaptureResponse unscripted() { return CaptureResponse::failure(QStringLiteral("not scripted")); }
};

class GameStreamControlRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.start());
        useController(scripted);
    }
    // Hosting has to end before the members are destroyed: `relay` goes first and `h` last, and a
    // request arriving in between would reach the hook with no relay behind it.
    void TearDown() override { h.stopHosting(); }

    void useController(std::shared_ptr<GameStreamHostController> controller) {
        // Replaces the relay as a whole, so this belongs before hosting starts, when no request
        // can be running in the old one.
        relay = std::make_unique<HostGameStreamControlRelay>(
            HostGameStreamControlRelayParts{.signaling = *h.signaling,
                                            .gameStream = std::move(controller),
                                            .monitors = monitors,
                                            .records = h.records});
        relay->attach(*h.registry, *h.host);
        // Looks up `relay` at the time of the call and hands over the generation unchanged.
        h.media.gameStreamControl = [this](QJsonObject payload, std::int64_t generation) {
            return relay->handleRequest(std::move(payload), generation);
        };
    }

    // Hosting, with a GameStream-first viewer admitted on the host's native grant.
    void admitGameStreamViewer() {
        ASSERT_TRUE(h.startHosting());
        h.clock.setNow(QDateTime::currentDateTime().addMSecs(1000));
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kViewer, kSession, true));
        // Requests from a viewer that is not yet registered as a GameStream viewer would be
        // ignored, so the tests go on only after the registration.
        ASSERT_TRUE(waitUntil([&] { return h.registry->isGameStreamViewer(kViewer); }));
    }

    static QJsonObject request(const QString& path, const QJsonObject& query = {}, const QString& session = kSession,
                               const QString& viewer = kViewer) {
        // A new request id each time lets exchange() tell the answer to this request from an
        // earlier one. Viewer and session can be replaced to play a request from elsewhere.
        return {{"from_id", viewer},
                {"session_id", session},
                {"request_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {"path", path},
                {"query", query}};
    }

    // The host's answer to `payload`, once it came.
    std::optional<QJsonObject> exchange(const QJsonObject& payload) {
        // Answers are matched by position: with two already there, this waits for a third and
        // reads index 2. No other request may be under way, or its answer could take that place.
        const int before = answers().size();
        h.sendFromViewer(QStringLiteral("GameStreamControlRequest"), payload);
        // Empty when no answer came in time, which the tests check before they read a field.
        if (!h.awaitSentByHost(QStringLiteral("GameStreamControlResponse"), before + 1)) return std::nullopt;
        const QJsonObject answer = answers()[before];
        EXPECT_EQ(answer.value(u"request_id"), payload.value(u"request_id"));
        EXPECT_EQ(answer.value(u"target_id"), kViewer);
        EXPECT_EQ(answer.value(u"session_id"), kSession);
        return answer;
    }
    QList<QJsonObject> answers() { return h.sentByHost(QStringLiteral("GameStreamControlResponse")); }
    bool logged(const QString& text) {
        // Waits, because the log line may appear later than the answer the test has just seen; a
        // part of the line is enough to match.
        return waitUntil([&] { return !h.hostLog().filter(text).isEmpty(); });
    }
    // Sends `payload`, then a "/monitors" request whose answer shows that the first one was done
    // with: the dispatcher handles a viewer's requests one after another.
    void expectNoAnswer(const QJsonObject& payload) {
        // The marker's answer is the only one allowed on top of this count. If the payload were
        // answered as well, the count would be too high or the request id checked in exchange()
        // would not match.
        const int before = answers().size();
        h.sendFromViewer(QStringLiteral("GameStreamControlRequest"), payload);
        const auto marker = exchange(request(QStringLiteral("/monitors")));
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(answers().size(), before + 1);
    }

    // Declared first and so destroyed last, after the relay that was built on its signaling,
    // registry and host.
    testing::HostViewerHarness h;
    ScriptedMonitorSelection monitors;
    // Shared with the relay, so a test can still change the answer and read the paths while the
    // relay uses it.
    std::shared_ptr<ScriptedControlHost> scripted = std::make_shared<ScriptedControlHost>();
    std::unique_ptr<HostGameStreamControlRelay> relay;
};

TEST_F(GameStreamControlRelayTest, MonitorsAnswersTheExactDocumentAndSwitchesWithTheLaunchToken) {
    admitGameStreamViewer();
    // The viewer already watches the second display, so the case without an index must report 1
    // and not the default 0.
    monitors.indexes[kViewer] = 1;

    struct Case {
        const char* name;
        QJsonObject query;
        QString body;
        // The line expected in `picks`; empty when the request must not switch.
        QString pick;
    };
    const QString reported = QStringLiteral(
        "<root status_code=\"200\"><monitors count=\"2\" index=\"1\" display_id=\"2\" width=\"2880\" "
        "height=\"1800\"/></root>");
    // The order matters. The first case has no selection yet and so no display id or size; the
    // second switches and records one; the third switches nothing but still reports what the
    // second left. Indexes count from 0, so "1" picks the source with id "2".
    const std::vector<Case> cases{
        {"without an index only reports",
         {},
         kXml + QStringLiteral("<root status_code=\"200\"><monitors count=\"2\" index=\"1\"/></root>"),
         {}},
        {"a text index switches with the query's launch token",
         {{"index", "1"}, {"launch_token", "token-1"}},
         kXml + reported,
         QStringLiteral("viewer-gs 1 display 2 token token-1")},
        {"an index that is not a number selects nothing", {{"index", "second"}}, kXml + reported, {}},
    };
    // Takes effect only once a switch is applied, so the first case is not affected.
    monitors.switchReports = GameStreamDisplaySelection{.displayId = 2, .width = 2880, .height = 1800};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves only the switches of the current case for the comparison.
        monitors.picks.clear();
        const auto answer = exchange(request(QStringLiteral("/monitors"), c.query));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->value(u"status_code"), 200);
        EXPECT_EQ(answer->value(u"body").toString(), c.body);
        EXPECT_EQ(monitors.picks, c.pick.isEmpty() ? QStringList{} : QStringList{c.pick});
    }
}

TEST_F(GameStreamControlRelayTest, MonitorsOutOfRangeLogsAndAFailedListingCountsOneDisplay) {
    admitGameStreamViewer();
    // Index 7 with two displays selects nothing, yet the viewer still gets a 200 with the current
    // state.
    const auto outOfRange = exchange(request(QStringLiteral("/monitors"), {{"index", "7"}}));
    ASSERT_TRUE(outOfRange.has_value());
    EXPECT_EQ(outOfRange->value(u"body").toString(),
              kXml + QStringLiteral("<root status_code=\"200\"><monitors count=\"2\" index=\"0\"/></root>"));
    EXPECT_TRUE(logged(QStringLiteral("Ignoring out-of-range /monitors index 7 (2 displays)")));
    EXPECT_TRUE(monitors.picks.isEmpty());

    // When the listing fails, the body reports one display but the range check uses the real
    // number, 0, so even index 0 is out of range.
    monitors.sources = std::unexpected(QStringLiteral("capturer gone"));
    const auto unlisted = exchange(request(QStringLiteral("/monitors"), {{"index", "0"}}));
    ASSERT_TRUE(unlisted.has_value());
    EXPECT_EQ(unlisted->value(u"body").toString(),
              kXml + QStringLiteral("<root status_code=\"200\"><monitors count=\"1\" index=\"0\"/></root>"));
    EXPECT_TRUE(logged(QStringLiteral("Could not enumerate displays for /monitors: capturer gone")));
    EXPECT_TRUE(logged(QStringLiteral("Ignoring out-of-range /monitors index 0 (0 displays)")));
}

TEST_F(GameStreamControlRelayTest, RelayedAnswersAreBoundedAndRefusalsAnswerUnavailable) {
    admitGameStreamViewer();
    struct Case {
        const char* name;
        QString path;
        CaptureResponse controllerAnswer;
        int status;
        QString body;
    };
    const QString launched = QStringLiteral("<root status_code=\"200\"><gamesession>1</gamesession></root>");
    // A usable body passes with its own status. In the other cases the relay writes the body: 502
    // for one that is too large, 503 for a refusal, and the host's own status, here 404, for a
    // success without a body.
    const std::vector<Case> cases{
        {"a successful answer passes unchanged",
         QStringLiteral("/launch"),
         {.success = true, .statusCode = 200, .body = launched},
         200,
         launched},
        {"a body of 70,000 bytes is too large",
         QStringLiteral("/launch"),
         {.success = true, .statusCode = 200, .body = QString(70'000, u'x')},
         502,
         kXml + QStringLiteral(
                    "<root status_code=\"502\"><error>GameStream control response was too large</error></root>")},
        {"a refusal is unavailable with 503", QStringLiteral("/serverinfo"),
         CaptureResponse::failure(QStringLiteral("Invalid macOS GameStream control response")), 503,
         kXml +
             QStringLiteral("<root status_code=\"503\"><error>GameStream control request unavailable</error></root>")},
        {"a success without a body is unavailable with its own status",
         QStringLiteral("/cancel"),
         {.success = true, .statusCode = 404},
         404,
         kXml +
             QStringLiteral("<root status_code=\"404\"><error>GameStream control request unavailable</error></root>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted->answer = c.controllerAnswer;
        const auto answer = exchange(request(c.path, {{"uniqueid", "0123456789ABCDEF"}}));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->value(u"status_code"), c.status);
        EXPECT_EQ(answer->value(u"body").toString(), c.body);
        // Shows that the native host was really asked, so the replaced bodies are the relay's
        // reaction to its answer and not an earlier refusal.
        EXPECT_EQ(scripted->paths.last(), c.path);
    }
}

TEST_F(GameStreamControlRelayTest, RequestsThatAreMalformedOrNotFromTheCurrentGameStreamSessionGetNoAnswer) {
    admitGameStreamViewer();
    QJsonObject numberQuery = request(QStringLiteral("/monitors"));
    // The index is a JSON number here; the same value as the text "1" would be accepted.
    numberQuery.insert(u"query", QJsonObject{{"index", 1}});
    expectNoAnswer(numberQuery);
    EXPECT_TRUE(logged(QStringLiteral("Ignoring non-string GameStream control query value")));

    QJsonObject noPath = request(QStringLiteral("/serverinfo"));
    noPath.remove(u"path");
    expectNoAnswer(noPath);
    EXPECT_TRUE(logged(QStringLiteral("Ignoring malformed GameStream control request")));

    // The right viewer but session "s0" instead of "s1": the viewer's id alone is not enough.
    expectNoAnswer(request(QStringLiteral("/serverinfo"), {}, QStringLiteral("s0")));
    EXPECT_TRUE(logged(QStringLiteral("Ignoring GameStream control request from non-active viewer viewer-gs")));
    // The marker requests ask for "/monitors" without an index, so they leave no path and no
    // switch of their own, and both lists must still be empty.
    EXPECT_TRUE(scripted->paths.isEmpty());
    EXPECT_TRUE(monitors.picks.isEmpty());
}

TEST_F(GameStreamControlRelayTest, AnAnswerThatCompletesAfterHostingStoppedIsDropped) {
    admitGameStreamViewer();
    scripted->holding = true;
    h.sendFromViewer(QStringLiteral("GameStreamControlRequest"), request(QStringLiteral("/launch")));
    // The request now waits inside control(), so the stop that follows overlaps with it.
    ASSERT_TRUE(waitUntil([&] { return scripted->paths.size() == 1; }));
    testing::TaskProbe<> stop(h.host->stopHosting());
    // The stop may already have finished when this looks, so a settled task counts as well.
    // Releasing the answer before this point could let it go out as a normal one.
    ASSERT_TRUE(waitUntil([&] { return h.host->isStopping() || stop.settled(); }));
    scripted->released.set();
    EXPECT_TRUE(logged(QStringLiteral(
        "Dropping completed GameStream control request because viewer-gs or its host lifecycle is no longer active")));
    EXPECT_TRUE(waitUntil([&] { return stop.settled(); }));
    // Checked only after the stop has finished, when the held request has been logged as dropped.
    EXPECT_TRUE(answers().isEmpty());
}

TEST_F(GameStreamControlRelayTest, ARelayedRequestReachesTheRealNativeHostAndItsAnswerComesBack) {
    ASSERT_TRUE(testing::relayToNativeHost(*h.gameStream)) << "liblumaris_native cannot be opened";
    // Swaps the scripted controller for the harness's own before the viewer is admitted.
    useController(h.controller);
    admitGameStreamViewer();
    // The native host answers a relayed request only for the viewer it names.
    const auto answer = exchange(request(QStringLiteral("/serverinfo"), {{"uniqueid", kViewer}}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value(u"status_code"), 200);
    const QString body = answer->value(u"body").toString();
    EXPECT_TRUE(body.contains(QStringLiteral("<hostname>Studio Mac</hostname>"))) << body.toStdString();
    // The request went through the native side exactly once, so the answer was neither made up by
    // the relay nor asked for twice.
    EXPECT_EQ(h.gameStream->count("control"), 1u);
}

}  // namespace
}  // namespace lumaris::app
