/*
 * Sends GameStream control requests from a viewer through the service double to a host and follows
 * the answers back. The fixture connects and registers both sides, then collects the payloads the
 * host receives, so that a test can answer any of them by index. Requests are held in probes,
 * which show whether and how each one ended. Network progress is awaited with waitUntil, while
 * time limits and reconnect delays are driven by the harness clock.
 */
#include <gtest/gtest.h>

#include "await_task.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "signaling/signaling_service.hpp"
#include "signaling_harness.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using RelayProbe = testing::TaskProbe<std::expected<GameStreamControlResponse, SignalingError>>;

// A viewer and a host of one account at the service double; the host sees the viewer's requests.
class GameStreamControlRelayTest : public ::testing::Test {
protected:
    // Both sides must be registered before a test sends a request, because the request helper
    // dereferences the host's client id.
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        host_ = harness_.makeService(false, &hostIdentity_);
        viewer_ = harness_.makeService();
        ASSERT_TRUE(harness_.connect(*host_));
        ASSERT_TRUE(harness_.connect(*viewer_));
        const auto hosted = testing::waitWithin(host_->registerHost(QStringLiteral("Host"), {}));
        // The first test rules out a wait that ran out of time, the second a registration that
        // ended in an error.
        ASSERT_TRUE(hosted && *hosted);
        ASSERT_TRUE(harness_.registerViewer(*viewer_));
        // This listens only after both registrations, and requests_ keeps the payloads in order of
        // arrival, which is the index that answer() takes.
        QObject::connect(host_.get(), &SignalingService::messageReceived, host_.get(),
                         [this](const SignalingMessage& m) {
                             if (m.type == u"GameStreamControlRequest") requests_.append(m.payload);
                         });
    }

    std::unique_ptr<RelayProbe> request(std::chrono::microseconds limit = 5s,
                                        QString path = QStringLiteral("/serverinfo")) {
        return std::make_unique<RelayProbe>(
            viewer_->gameStreamControlRequest(std::move(path), GameStreamControlQuery{{"uniqueid", "0123456789ABCDEF"}},
                                              "session-1", *host_->clientId(), limit));
    }

    // The host answers the request it received as `index`.
    void answer(qsizetype index, const QString& body = QStringLiteral("<root status_code=\"200\"/>")) {
        // Sender, request id and session id are copied from the received request, because an
        // answer is accepted only if it matches the waiting one.
        const QJsonObject& request = requests_.at(index);
        ASSERT_TRUE(host_->sendGameStreamControlResponse(request.value(u"from_id").toString(), body,
                                                         request.value(u"request_id").toString(),
                                                         request.value(u"session_id").toString(), 200));
    }

    qsizetype logged(const QString& text) { return harness_.signalingLog().filter(text).size(); }

    // Members are destroyed in reverse order, so both services go before the identity store and
    // the harness they were made with.
    testing::SignalingHarness harness_;
    testing::MemoryPreferenceStore hostIdentity_;
    std::unique_ptr<SignalingService> host_;
    std::unique_ptr<SignalingService> viewer_;
    QList<QJsonObject> requests_;
};

TEST_F(GameStreamControlRelayTest, TheHostsAnswerReachesTheViewer) {
    const auto pending = request();
    ASSERT_TRUE(waitUntil([&] { return requests_.size() == 1; }));
    EXPECT_EQ(requests_[0].value(u"from_id").toString(), viewer_->clientId());
    EXPECT_EQ(requests_[0].value(u"path").toString(), QStringLiteral("/serverinfo"));
    EXPECT_EQ(requests_[0].value(u"query").toObject().value(u"uniqueid").toString(),
              QStringLiteral("0123456789ABCDEF"));
    answer(0);
    ASSERT_TRUE(waitUntil([&] { return pending->settled(); }));
    ASSERT_TRUE(pending->value().has_value()) << pending->value().error().message.toStdString();
    EXPECT_EQ(pending->value()->fromId, host_->clientId());
    EXPECT_EQ(pending->value()->statusCode, 200);
    EXPECT_EQ(pending->value()->body, QStringLiteral("<root status_code=\"200\"/>"));
}

TEST_F(GameStreamControlRelayTest, TimeLimitsAreBoundedAndKept) {
    // Both values lie 1 µs outside the accepted range, and such a request is settled at once
    // without waiting for the clock.
    for (const std::chrono::microseconds refused : {std::chrono::microseconds(999), 15s + 1us}) {
        const auto probe = request(refused);
        ASSERT_TRUE(probe->settled());
        EXPECT_EQ(probe->value().error().message, QStringLiteral("timeout: must be between 1ms and 15s"));
    }
    const auto shortest = request(1ms);
    const auto longest = request(15s);
    // The limit is valid here, so the refusal is due to the path alone. The request never reaches
    // the host, which is why two payloads are awaited below and not three.
    const auto refusedPath = request(5s, QStringLiteral("/pair"));
    EXPECT_EQ(refusedPath->value().error().message, QStringLiteral("path: is not a setup RPC path: /pair"));
    ASSERT_TRUE(waitUntil([&] { return requests_.size() == 2; }));
    // This ends the 1 ms request. The next step brings the total to 15 s less 1 ms, with the long
    // request still waiting, and the last millisecond reaches its limit exactly.
    harness_.clock.advance(1ms);
    EXPECT_EQ(shortest->value().error().message, QStringLiteral("GameStream control request timed out"));
    EXPECT_EQ(shortest->value().error().timeLimit, 1ms);
    harness_.clock.advance(15s - 2ms);
    EXPECT_FALSE(longest->settled());
    harness_.clock.advance(1ms);
    EXPECT_EQ(longest->value().error().kind, SignalingErrorKind::Timeout);
    // An answer after the limit is dropped as unsolicited.
    answer(1);
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("Dropped unsolicited or source-mismatched")) == 1; }));
}

TEST_F(GameStreamControlRelayTest, AnAnswerFromAnotherSenderIsDroppedAndTheRequestWaitsOn) {
    const auto pending = request();
    ASSERT_TRUE(waitUntil([&] { return requests_.size() == 1; }));
    // The forged answers must carry the real request id, otherwise they would be dropped for an
    // unknown id and the sender check would not be tested.
    const QString requestId = requests_[0].value(u"request_id").toString();
    ASSERT_TRUE(
        harness_.service->sendSignaling(*viewer_->clientId(), {{"type", "GameStreamControlResponse"},
                                                               {"payload", QJsonObject{{"from_id", "intruder"},
                                                                                       {"session_id", "session-1"},
                                                                                       {"request_id", requestId},
                                                                                       {"status_code", 200},
                                                                                       {"body", "forged"}}}}));
    // The sender, session and request id are all right this time. The status code 600 makes the
    // answer malformed, so it is dropped with a different log line.
    ASSERT_TRUE(
        harness_.service->sendSignaling(*viewer_->clientId(), {{"type", "GameStreamControlResponse"},
                                                               {"payload", QJsonObject{{"from_id", *host_->clientId()},
                                                                                       {"session_id", "session-1"},
                                                                                       {"request_id", requestId},
                                                                                       {"status_code", 600},
                                                                                       {"body", ""}}}}));
    // Both frames travel over the same socket in order, so once the second is logged as malformed
    // the first has been handled too, and its log line can be checked without waiting.
    ASSERT_TRUE(
        waitUntil([&] { return logged(QStringLiteral("Dropped malformed GameStream control response")) == 1; }));
    EXPECT_EQ(
        logged(QStringLiteral("Dropped unsolicited or source-mismatched GameStream control response %1 from intruder")
                   .arg(requestId)),
        1);
    EXPECT_FALSE(pending->settled());
    answer(0, QStringLiteral("genuine"));
    ASSERT_TRUE(waitUntil([&] { return pending->settled(); }));
    EXPECT_EQ(pending->value()->body, QStringLiteral("genuine"));
}

TEST_F(GameStreamControlRelayTest, SixteenRequestsWaitAtOnceAndALostSocketEndsThemAll) {
    std::vector<std::unique_ptr<RelayProbe>> pending;
    for (int i = 0; i < 16; ++i) pending.push_back(request());
    // The seventeenth request is refused on the viewer's side, so the host sees only 16 payloads.
    const auto refused = request();
    EXPECT_EQ(refused->value().error().message, QStringLiteral("Too many pending GameStream control requests"));
    ASSERT_TRUE(waitUntil([&] { return requests_.size() == 16; }));
    // One answer frees one place, and the request added next takes it. With the answered probe
    // still in the list, pending holds 17 entries, of which 16 are waiting.
    answer(0);
    ASSERT_TRUE(waitUntil([&] { return pending[0]->settled(); }));
    pending.push_back(request());
    EXPECT_FALSE(pending.back()->settled());

    ASSERT_EQ(harness_.service->dropSignaling(*viewer_->clientId()), 1);
    ASSERT_TRUE(waitUntil([&] { return !viewer_->isConnected(); }));
    // Index 0 was answered before the socket was lost, so the check starts at 1.
    for (std::size_t i = 1; i < pending.size(); ++i) {
        ASSERT_TRUE(pending[i]->settled());
        EXPECT_EQ(pending[i]->value().error().message,
                  QStringLiteral("Signaling connection closed during GameStream setup"));
    }
    // The viewer reconnects after 1 s and gets a client id again without the test registering it.
    // The host was not dropped, so its id can still be used for the next request.
    harness_.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return viewer_->clientId().has_value(); }));
    const auto beforeClose = request();
    // Closing on purpose ends a waiting request with another message than a lost socket does. A
    // request made after that fails at once as not connected.
    viewer_->close();
    EXPECT_EQ(beforeClose->value().error().message, QStringLiteral("Signaling connection closed"));
    const auto whileClosed = request();
    EXPECT_EQ(whileClosed->value().error(), SignalingError::notConnected());
}

}  // namespace
}  // namespace lumaris::app
