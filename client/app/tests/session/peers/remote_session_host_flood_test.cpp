#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>

#include "await_task.hpp"
#include "event_wait.hpp"
#include "loop_turns.hpp"
#include "session/resident_memory.hpp"
#include "session_peers_fixture.hpp"

// A hostile host that floods the viewer's reliable input channel, on which hosts send their
// messages: tens of thousands of small and malformed messages, and more than the viewer can read;
// and a host that closes that channel while the session runs.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using webrtc::testing::holdsWithoutTheLoop;
using webrtc::testing::LoopTurns;

class RemoteSessionHostFlood : public testing::SessionPeersFixture {
protected:
    RemoteSessionNotifier* openWithHost(bool reconnectTarget = true) {
        startHost();
        return openConnectedSession(reconnectTarget);
    }

    bool endedAsLost(RemoteSessionNotifier& opened) {
        return waitUntil([&] {
            return opened.state().status == SessionStatus::Error && opened.state().errorMessage == u"Connection lost";
        });
    }

    bool viewerWrote(const QString& type) {
        return waitUntil([&] {
            return std::ranges::any_of(host->reliableMessages(), [&](const QString& text) {
                return QJsonDocument::fromJson(text.toUtf8()).object().value(u"type").toString() == type;
            });
        });
    }

    static void report(const char* what, qint64 beforeMiB, const LoopTurns& loop) {
        std::cout << what << ": resident memory " << beforeMiB << " -> " << residentMemoryMiB().value_or(-1) << " MiB, "
                  << loop.turns() << " loop turns, longest pause " << loop.longestPauseMs() << " ms\n";
    }
};

TEST_F(RemoteSessionHostFlood, SmallAndMalformedMessagesLeaveTheLoopTurningAndTheSessionUsable) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    std::optional<CursorData> cursor;
    opened->setCursorListener([&cursor](const CursorData& data) { cursor = data; });
    const char* const malformed[] = {
        "not json",
        "[1,2]",
        R"({"type":7})",
        R"({"type":"no_such_type","x":1})",
        R"({"type":"cursor","x":1,"y":1,"shapeChanged":true,"shapeData":"%%%"})",
        R"({"type":"cursor_policy"})",
        R"({"type":"input_capability","enabled":"yes"})",
        R"({"type":"monitor_info","protocol":2,"gamesession":5})",
        R"({"type":"host_control_result","request_id":"nobody","action":"sas","ok":true})",
        R"({"type":"quality_result","request_id":"nobody","ok":true})",
        R"({"type":"display_modes","modes":"many"})",
        R"({"type":"host_stats","encoderName":{}})",
    };
    const qint64 before = residentMemoryMiB().value_or(-1);
    LoopTurns loop;
    constexpr int kMessages = 40'000;
    int lastRevision = 0;
    for (int index = 0; index < kMessages; ++index) {
        const bool position = index % 2 == 0;
        if (position) lastRevision = index;
        const QString text = position
                                 ? QStringLiteral(R"({"type":"cursor","x":%1,"y":2,"positionRevision":%1})").arg(index)
                                 : QString::fromUtf8(malformed[(index / 2) % std::size(malformed)]);
        ASSERT_TRUE(host->sendToViewer(text)) << index;
    }
    ASSERT_TRUE(host->sendToViewer(QStringLiteral(R"({"type":"host_control_capability","protocol":1})")));
    loop.restart();
    ASSERT_TRUE(waitUntil([&] { return opened->hostControlCapable(); }, 180s));
    report("small messages", before, loop);
    EXPECT_GE(loop.turns(), kMessages / 100)
        << "the flood is read in many short turns of the loop, not a few long ones";
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->x, lastRevision) << "every position arrived, in order";
    EXPECT_EQ(opened->state().status, SessionStatus::Connected);
    opened->requestDisplayModes();
    EXPECT_TRUE(viewerWrote(QStringLiteral("list_display_modes"))) << "the session still talks to its host";

    // Each kind of refusal was logged a few times, and the rest counted once the minute is over.
    const QStringList kinds{QStringLiteral("Failed to handle input channel message"),
                            QStringLiteral("Ignoring malformed WebRTC cursor policy"),
                            QStringLiteral("Ignoring malformed remote input capability"),
                            QStringLiteral("Ignoring stale, downgraded, or mismatched monitor_info"),
                            QStringLiteral("Ignoring mismatched host-control acknowledgment")};
    for (const QString& kind : kinds) EXPECT_EQ(logged(kind), PeerRefusalLog::kLinesPerWindow) << kind.toStdString();
    harness.clock.advance(PeerRefusalLog::kWindow);
    for (const QString& kind : kinds) {
        EXPECT_TRUE(waitUntil([&] { return logged(kind + QStringLiteral(": suppressed ")) == 1; }))
            << kind.toStdString();
    }
}

// The channel goes and the session ends as a lost connection, instead of staying up with no word
// from the host.
TEST_F(RemoteSessionHostFlood, AHostThatSendsFarAheadOfWhatTheViewerReadsLosesTheChannelAndTheSession) {
    RemoteSessionNotifier* opened = openWithHost(false);
    ASSERT_NE(opened, nullptr);
    const qint64 before = residentMemoryMiB().value_or(-1);
    LoopTurns loop;
    // 84 MB of messages of no known type, sent while the viewer's loop cannot read any of them.
    const QString text = QStringLiteral(R"({"type":"flood","pad":"%1"})").arg(QString(60'000, u'a'));
    for (int index = 0; index < 1400; ++index) ASSERT_TRUE(host->sendToViewer(text)) << index;
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return host->reliableBufferedAmount() == 0; }));
    std::cout << "backlog sent: resident memory " << residentMemoryMiB().value_or(-1) << " MiB\n";
    loop.restart();
    const auto closing = [&] {
        return harness.logLines().filter(QStringLiteral("Closing data channel input-reliable")).size();
    };
    EXPECT_TRUE(waitUntil([&] { return closing() == 1; }, 120s));
    EXPECT_TRUE(waitUntil([&] { return !host->reliableOpen(); }));
    EXPECT_TRUE(endedAsLost(*opened));
    EXPECT_EQ(
        logged(QStringLiteral("Data channel input-reliable closed: the host sent more than the viewer could read")), 1);
    report("backlog", before, loop);
}

// A host that closes the input channel and stays says nothing more: once the time for its notice
// has passed, the session ends as a lost connection.
TEST_F(RemoteSessionHostFlood, AHostThatClosesTheInputChannelEndsTheSessionAsALostConnection) {
    RemoteSessionNotifier* opened = openWithHost(false);
    ASSERT_NE(opened, nullptr);
    host->closeReliable();
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("waiting for the host's notice")) == 1; }));
    harness.clock.advance(RemoteSessionNotifier::kClosedInputChannelGrace - 1ms);
    EXPECT_FALSE(waitUntil([&] { return opened->state().status != SessionStatus::Connected; }, 200ms));
    harness.clock.advance(1ms);
    EXPECT_TRUE(endedAsLost(*opened));
    EXPECT_EQ(logged(QStringLiteral("Input channel closed while connected")), 2);
}

}  // namespace
}  // namespace lumaris::app
