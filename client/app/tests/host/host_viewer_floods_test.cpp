/*
 * A fixture connects one viewer to a host over WebRTC, and a table of cases then sends more
 * messages of each kind than the log allows in one window. The test waits for each kind to reach
 * its allowance, repeats one kind under two other viewer ids, and counts the lines exactly. Only
 * then does it move the clock past the window and look for the summaries. That order matters,
 * since a summary contains the text of the lines it sums up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "await_task.hpp"
#include "core/peer_refusal_log.hpp"
#include "host_webrtc_harness.hpp"
#include "memory_clipboard_io.hpp"

// What a viewer's messages lead host mode to log, over the real channels of a WebRTC session and
// the service double: of each kind a few lines a minute and then a count, under the name of the
// viewer's device, whatever connection the device comes back on.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::compactJson;
using testing::waitUntil;

// Runs during static initialization, so the variable is set before main starts a test. Only the
// side effect is wanted, hence the unused constant.
[[maybe_unused]] const bool kSyntheticDisplayForFloods = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

const QString kFloodViewer = QStringLiteral("viewer-1");
const QString kFloodSession = QStringLiteral("session-1");
// The name the service gives viewer-1's device (see HostViewerHarness::connectionRequest).
const QString kFloodDevice = QStringLiteral("Viewer viewer-1");
// Three above the allowance, so a single flood from one device ends in "suppressed 3 more".
constexpr int kFloodMessages = PeerRefusalLog::kLinesPerWindow + 3;

// The session id belongs to no session of these tests, so the host drops the candidate as stale.
QJsonObject madeUpCandidate(const QString& viewerId) {
    return {{"from_id", viewerId},
            {"session_id", "made-up"},
            {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
            {"sdp_mid", "0"}};
}

class HostViewerFloodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.start());
        // Monitor switches need a second source to alternate with the first.
        h.capturer->sources.push_back({"1", "Second screen", "screen"});
        clipboard = std::make_unique<HostClipboardService>(HostClipboardServiceParts{
            .clock = h.clock,
            .records = h.records,
            .clipboardSyncEnabled = [] { return true; },
            .makeIo =
                [this] {
                    auto io = std::make_unique<testing::MemoryClipboardIo>();
                    // The service owns the clipboard; the test keeps a plain pointer to count its
                    // writes. It stays null until the service asks for one, which is why SetUp
                    // waits for it.
                    clipboardIo = io.get();
                    return io;
                },
        });
        // The service is attached and handed to the harness before hosting starts, so it is in
        // place when the viewer's channels open.
        clipboard->attach(*h.host, *h.transport);
        h.clipboard = clipboard.get();
        h.useControlRelay();

        ASSERT_TRUE(h.startHosting());
        viewer = std::make_unique<testing::TestHostViewer>(h, *h.factory, kFloodViewer, kFloodSession);
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kFloodViewer, kFloodSession));
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
        ASSERT_TRUE(waitUntil(
            [&] {
                // The viewer has to be pumped on every poll to take its part in the handshake.
                // Tests start only once the peer is connected, the clipboard exists and the input
                // channel is open.
                viewer->pump();
                const auto input = viewer->channel("input-reliable");
                return h.transport->isPeerConnected() && clipboardIo != nullptr && input &&
                       input->state() == webrtc::DataChannelState::Open;
            },
            20s));
    }

    // The viewer goes first, then hosting stops while the clipboard service is still alive. The
    // harness's pointer is cleared last, because the service is destroyed before the harness and
    // would leave it dangling.
    void TearDown() override {
        viewer.reset();
        h.stopHosting();
        h.clipboard = nullptr;
    }

    // The host's records that hold `text`, and those that end with it.
    qsizetype logged(const QString& text) { return h.logLines().filter(text).size(); }
    // Matching the end tells a summary without a device name from one that goes on with " from "
    // and a name.
    qsizetype loggedEnding(const QString& text) {
        return std::ranges::count_if(h.logLines(), [&](const QString& line) { return line.endsWith(text); });
    }

    // Sends on the input channel and waits for the `answer` it brings on the same channel.
    void sendAnswered(const QJsonObject& message, const QString& answer) {
        // Counted before sending, so an answer to an earlier message cannot satisfy the wait.
        const qsizetype before = viewer->reliableMessages.filter(answer).size();
        ASSERT_TRUE(viewer->send(QStringLiteral("input-reliable"), compactJson(message)));
        ASSERT_TRUE(waitUntil([&] { return viewer->reliableMessages.filter(answer).size() > before; }));
    }

    testing::HostWebRtcHarness h;
    std::unique_ptr<HostClipboardService> clipboard;
    testing::MemoryClipboardIo* clipboardIo = nullptr;
    std::unique_ptr<testing::TestHostViewer> viewer;
};

// One kind of viewer message that leads to a host record: message `n` of a flood, the record it
// leads to, and the count its flood ends with.
struct FloodCase {
    const char* name;
    std::function<void(int n)> send;
    // Looked for anywhere in a line, while the count below has to be how a line ends.
    QString record;
    QString count;
};

TEST_F(HostViewerFloodsTest, EveryKindAViewerCanDriveIsLoggedAFewTimesAMinuteThenCounted) {
    const auto signaling = [this](QString type, QJsonObject payload) {
        // Type and payload are captured by value because the returned function outlives this call.
        // The message number is ignored: each message of such a flood is the same.
        return [this, type, payload](int) { h.sendFromViewer(type, payload); };
    };
    const QString more = QStringLiteral(": suppressed %1 more").arg(kFloodMessages - PeerRefusalLog::kLinesPerWindow);
    const QString fromDevice = more + QStringLiteral(" from ") + kFloodDevice;
    const std::vector<FloodCase> cases{
        {"clipboard texts, each in a write turn of its own",
         [this](int n) {
             // Moving the clock by the apply interval gives each text its own write. All these
             // steps together must stay within one log window, or the allowance would start
             // afresh.
             h.advance(HostClipboardSync::kApplyInterval);
             ASSERT_TRUE(viewer->send(
                 QStringLiteral("input-reliable"),
                 compactJson({{"type", "clipboard"}, {"format", "text"}, {"text", QStringLiteral("t%1").arg(n)}})));
             // Message 0 brings the first write, so the total after message n is n + 1. This holds
             // only while no other case writes to the clipboard before it.
             ASSERT_TRUE(waitUntil([&] { return clipboardIo->writes == n + 1; }));
         },
         QStringLiteral("[HostClipboard] Applied incoming clipboard (text)"),
         QStringLiteral("[HostClipboard] Applied incoming clipboard") + fromDevice},
        {"monitor switches",
         [this](int n) {
             // The index runs 1, 0, 1 and so on, so each request names a different monitor from
             // the one before.
             sendAnswered({{"type", "select_monitor"}, {"index", (n + 1) % 2}}, QStringLiteral("monitor_info"));
         },
         QStringLiteral("viewer-1 now capturing monitor"),
         QStringLiteral("Now capturing another monitor") + fromDevice},
        {"quality requests",
         [this](int n) {
             // Bitrate and request id change with n, so no two requests are alike.
             sendAnswered({{"type", "quality"},
                           {"bitrate", 4000 + n},
                           {"fps", 30},
                           {"request_id", QStringLiteral("q%1").arg(n)}},
                          QStringLiteral("quality_result"));
         },
         QStringLiteral("Applied WebRTC quality: "), QStringLiteral("Applied WebRTC quality") + fromDevice},
        {"candidates for a made-up session", signaling(QStringLiteral("IceCandidate"), madeUpCandidate(kFloodViewer)),
         QStringLiteral("Ignoring ICE candidate from stale session"),
         QStringLiteral("Ignoring ICE candidate from stale session") + fromDevice},
        {"answers for a made-up session",
         signaling(QStringLiteral("SdpAnswer"), {{"from_id", kFloodViewer}, {"session_id", "made-up"}, {"sdp", "v=0"}}),
         QStringLiteral("Ignoring SDP answer from stale session"),
         QStringLiteral("Ignoring SDP answer from stale session") + fromDevice},
        {"companion re-requests",
         signaling(QStringLiteral("StartFileTransport"), {{"viewer_id", kFloodViewer}, {"session_id", kFloodSession}}),
         QStringLiteral("File-only transport already exists; ignoring re-request"),
         QStringLiteral("File-only transport already exists; ignoring re-request") + fromDevice},
        {"fallbacks for a made-up session",
         signaling(QStringLiteral("StartWebRtcFallback"),
                   {{"viewer_id", kFloodViewer}, {"session_id", "made-up"}, {"reason", "x"}, {"codec", "h264"}}),
         QStringLiteral("Ignoring WebRTC fallback for non-GameStream or stale session viewer-1/made-up"),
         QStringLiteral("Ignoring WebRTC fallback for non-GameStream or stale session") + fromDevice},
        {"GameStream control requests of a viewer without a GameStream session",
         signaling(QStringLiteral("GameStreamControlRequest"), {{"from_id", kFloodViewer},
                                                                {"session_id", kFloodSession},
                                                                {"request_id", "6b1f3a4e-4e1d-4f8e-9b44-8d2f0c7a1e55"},
                                                                {"path", "/serverinfo"},
                                                                {"query", QJsonObject{}}}),
         QStringLiteral("Ignoring GameStream control request from non-active viewer viewer-1"),
         QStringLiteral("Ignoring GameStream control request from non-active viewer") + fromDevice},
        {"connection attempts of a second device while the first holds the transport",
         [this](int n) {
             // Each attempt names a new session, s0, s1 and so on, but the device stays the same,
             // and its summary carries that device's name.
             h.sendFromViewer(QStringLiteral("ConnectionRequest"),
                              h.connectionRequest(QStringLiteral("viewer-2"), QStringLiteral("s%1").arg(n)));
         },
         QStringLiteral("Rejecting WebRTC connection from viewer-2"),
         QStringLiteral("Rejecting WebRTC connection while the transport belongs to another viewer") + more +
             QStringLiteral(" from Viewer viewer-2")},
    };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 0; n < kFloodMessages; ++n) c.send(n);
        // Signaling cases do not wait for their own effect, so the log is polled here. Reaching
        // the allowance is enough for now; going over it shows in the exact counts further down.
        ASSERT_TRUE(waitUntil([&] { return logged(c.record) >= PeerRefusalLog::kLinesPerWindow; }));
    }

    // The device comes back on another signaling connection: it starts no new allowance. A device
    // that never asked to connect has one of its own.
    h.sendFromViewer(QStringLiteral("ConnectionRequest"),
                     {{"viewer_id", "viewer-1-again"}, {"viewer_name", kFloodDevice}, {"session_id", "s-again"}});
    const QString stale = QStringLiteral("Ignoring ICE candidate from stale session");
    for (int n = 0; n < kFloodMessages; ++n) {
        // This id carries the first viewer's device name, whose allowance for stale candidates is
        // already spent, so its messages only add to the suppressed count. The stranger's messages
        // draw on a separate one.
        h.sendFromViewer(QStringLiteral("IceCandidate"), madeUpCandidate(QStringLiteral("viewer-1-again")));
        h.sendFromViewer(QStringLiteral("IceCandidate"), madeUpCandidate(QStringLiteral("stranger")));
    }
    // One allowance was filled by the first viewer's case above, the other by the stranger.
    ASSERT_TRUE(waitUntil([&] { return logged(stale) >= 2 * PeerRefusalLog::kLinesPerWindow; }));

    // What is still on its way is handled before the lines are counted.
    waitUntil([] { return false; }, 300ms);
    for (const FloodCase& c : cases) {
        // Stale candidates are left out because two devices logged them; their total is checked
        // after the loop.
        if (c.record != stale) EXPECT_EQ(logged(c.record), PeerRefusalLog::kLinesPerWindow) << c.name;
    }
    EXPECT_EQ(logged(stale), 2 * PeerRefusalLog::kLinesPerWindow);

    // The minute ends at once for every kind: the counts are written as it ends.
    h.clock.advance(PeerRefusalLog::kWindow);
    for (const FloodCase& c : cases) {
        if (c.record != stale) EXPECT_EQ(loggedEnding(c.count), 1) << c.name;
    }
    // Both connections of the device sent a full flood but shared one allowance. With an allowance
    // of 5, that is 2 * 8 - 5 = 11 suppressed.
    const int suppressed = 2 * kFloodMessages - PeerRefusalLog::kLinesPerWindow;
    EXPECT_EQ(loggedEnding(stale + QStringLiteral(": suppressed %1 more from ").arg(suppressed) + kFloodDevice), 1);
    // The stranger sent one flood, so three are suppressed, and the line ends without a name
    // because it never gave one.
    EXPECT_EQ(loggedEnding(stale + more), 1) << "the stranger's count";
}

}  // namespace
}  // namespace lumaris::app
