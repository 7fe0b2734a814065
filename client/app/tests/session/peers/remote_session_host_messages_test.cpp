/*
 * Plays the host against a connected viewer session: JSON messages go to the viewer over the
 * reliable channel, and the tests check the session's state, its listeners, its log and what it
 * writes back. Each test starts the host, opens the session and then sends. Delivery takes time,
 * so results are awaited, and the channel's order lets a later message prove that the earlier ones
 * were read. Time limits and polling are reached by advancing the harness clock instead of
 * waiting.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "memory_clipboard_io.hpp"
#include "session_peers_fixture.hpp"

// The host's messages on the reliable input channel as the viewer session reads them, and the
// host-control commands that they confirm.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;

class RemoteSessionHostMessages : public testing::SessionPeersFixture {
protected:
    // The host must be running before the session connects to it. Callers check the result for
    // null before they use it.
    RemoteSessionNotifier* openWithHost() {
        startHost();
        return openConnectedSession();
    }

    // The last message of `type` the host received, once there.
    std::optional<QJsonObject> received(const QString& type) {
        std::optional<QJsonObject> found;
        // The result of the wait is dropped on purpose: on a timeout nothing was found and the
        // caller gets an empty optional. Each poll rereads the whole list, so a later match
        // replaces an earlier one.
        waitUntil([&] {
            for (const QString& text : host->reliableMessages()) {
                const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
                if (object.value(u"type").toString() == type) found = object;
            }
            return found.has_value();
        });
        return found;
    }

    // True means that the message was sent, not that the viewer has read it; tests wait for its
    // effect.
    bool hostSends(const char* text) { return host->sendToViewer(QString::fromUtf8(text)); }
};

TEST_F(RemoteSessionHostMessages, AHostControlCommandIsConfirmedByItsResult) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(waitWithin(opened->sendCtrlAltDel()), HostControlCommandResult::Rejected) << "support not advertised";
    // Protocol 2 is refused and logged, protocol 1 accepted. As the refused one goes first, its
    // log line is there once the session is capable.
    ASSERT_TRUE(hostSends(R"({"type":"host_control_capability","protocol":2})"));
    ASSERT_TRUE(hostSends(R"({"type":"host_control_capability","protocol":1})"));
    ASSERT_TRUE(waitUntil([&] { return opened->hostControlCapable(); }));
    EXPECT_EQ(logged("Ignoring unsupported host-control capability"), 1);

    // The task is kept without waiting, so that the request stays open for the checks that follow.
    auto command = opened->sendCtrlAltDel();
    const auto request = received(QStringLiteral("sas"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->keys(), (QStringList{"request_id", "type"}));
    EXPECT_FALSE(opened->hostControlCapable()) << "the actions wait while the request is open";
    // A second command during an open request ends at once as Indeterminate, unlike the Rejected
    // given when the host has not advertised support.
    EXPECT_EQ(waitWithin(opened->sendRestart()), HostControlCommandResult::Indeterminate);

    const QString id = request->value(u"request_id").toString();
    // The right id with the wrong action must not settle the request; both have to match. The next
    // message has both and completes the command.
    ASSERT_TRUE(host->sendToViewer(
        QStringLiteral(R"({"type":"host_control_result","request_id":"%1","action":"restart","ok":true})").arg(id)));
    ASSERT_TRUE(host->sendToViewer(
        QStringLiteral(R"({"type":"host_control_result","request_id":"%1","action":"sas","ok":true})").arg(id)));
    EXPECT_EQ(waitWithin(std::move(command)), HostControlCommandResult::Accepted);
    EXPECT_EQ(logged("Ignoring mismatched host-control acknowledgment"), 1);
    EXPECT_TRUE(opened->hostControlCapable());
    const bool restartSent = std::ranges::any_of(host->reliableMessages(),
                                                 [](const QString& text) { return text.contains(u"\"restart\""); });
    EXPECT_FALSE(restartSent) << "nothing was sent for the refused restart";
}

TEST_F(RemoteSessionHostMessages, AnUnconfirmedCommandIsIndeterminateAfterFiveSeconds) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(hostSends(R"({"type":"host_control_capability","protocol":1})"));
    ASSERT_TRUE(waitUntil([&] { return opened->hostControlCapable(); }));
    auto command = opened->sendRestart();
    // Makes sure the command has reached the host before the clock moves, so that it is the
    // confirmation that is missing, not the delivery.
    ASSERT_TRUE(received(QStringLiteral("restart")));
    // One millisecond short of the limit the request is still open; the next millisecond ends it.
    harness.clock.advance(RemoteSessionNotifier::kHostControlConfirmationLimit - 1ms);
    EXPECT_FALSE(opened->hostControlCapable());
    harness.clock.advance(1ms);
    EXPECT_EQ(waitWithin(std::move(command)), HostControlCommandResult::Indeterminate);
    EXPECT_EQ(logged("Delivery of host restart could not be confirmed"), 1);
    EXPECT_TRUE(opened->hostControlCapable()) << "the way is free for the next command";
}

TEST_F(RemoteSessionHostMessages, StateMessagesReachTheSessionAndItsListeners) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    std::optional<CursorData> cursor;
    opened->setCursorListener([&cursor](const CursorData& data) { cursor = data; });
    QList<HostDisplayMode> modes;
    opened->setDisplayModesListener(
        [&modes](const QList<HostDisplayMode>& list, const std::optional<QSize>&) { modes = list; });

    opened->requestDisplayModes();
    ASSERT_TRUE(received(QStringLiteral("list_display_modes")));
    opened->setHostDisplayResolution(1280, 720);
    const auto resolution = received(QStringLiteral("set_display_resolution"));
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->value(u"width").toInt(), 1280);

    ASSERT_TRUE(hostSends(R"({"type":"cursor_policy","cursorInVideo":true})"));
    // The spaces around the reason are trimmed: " locked " is expected as "locked" below.
    ASSERT_TRUE(hostSends(R"({"type":"input_capability","enabled":false,"reason":" locked "})"));
    ASSERT_TRUE(hostSends(R"({"type":"host_stats","encodeTimeMs":3,"encoderName":"x264"})"));
    // The mode of width 0 is left out of the list, and a current size of 0 by 0 counts as unknown,
    // not as a size.
    ASSERT_TRUE(hostSends(R"({"type":"display_modes","modes":[{"width":1920,"height":1080,"refresh":60},)"
                          R"({"width":0,"height":720}],"current":{"width":0,"height":0}})"));
    ASSERT_TRUE(hostSends(R"({"type":"cursor","x":5,"y":6,"positionRevision":1})"));
    // Neither an array nor a type that is not a string can be handled. Each is logged, which gives
    // the two lines counted at the end.
    ASSERT_TRUE(hostSends(R"(["not an object"])"));
    ASSERT_TRUE(hostSends(R"({"type":7})"));
    // The policy, capability and modes messages were sent before the cursor, so its arrival shows
    // that they were read. The two malformed messages came after it, hence the separate wait for
    // their log lines.
    ASSERT_TRUE(waitUntil([&] { return cursor.has_value(); }));

    ASSERT_TRUE(waitUntil([&] { return opened->state().stats.hostSummary == u"x264"; }));
    EXPECT_TRUE(opened->state().cursorEmbeddedInVideo);
    EXPECT_FALSE(opened->state().remoteInputAvailable);
    EXPECT_EQ(opened->state().remoteInputUnavailableReason, QStringLiteral("locked"));
    EXPECT_EQ(modes, (QList<HostDisplayMode>{{1920, 1080, 60}}));
    EXPECT_EQ(opened->currentHostDisplaySize(), std::nullopt);
    EXPECT_EQ(cursor->x, 5);
    EXPECT_TRUE(waitUntil([&] { return logged("Failed to handle input channel message") == 2; }));
}

// Cursor shapes and monitor reports that no machine makes, as a hostile host would send them while
// the viewer draws the cursor itself: each is refused with a few log lines, the position that came
// with a shape still applies, and the session goes on.
TEST_F(RemoteSessionHostMessages, HostileCursorShapesAndMonitorCountsAreRefusedAndTheSessionGoesOn) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    std::vector<int> monitorCounts;
    opened->setMonitorInfoListener([&monitorCounts](int count, int) { monitorCounts.push_back(count); });
    ASSERT_TRUE(hostSends(R"({"type":"cursor_policy","cursorInVideo":false})"));
    const QString sixteenBytes = QString::fromLatin1(QByteArray(16, '\x7f').toBase64());
    struct Shape {
        int type, width, height, pitch;
    };
    // The sizes aim at integer overflow: 1'073'741'825 times 4 bytes is 4'294'967'300, which wraps
    // to 4 in 32 bits and would seem to fit into the sixteen bytes sent. Others use the largest
    // signed 32-bit value, a negative width, or sizes far beyond the data. The last has the size
    // and pitch of the shape accepted at the end, but type 9.
    const Shape shapes[] = {{2, 1'073'741'825, 1, 0},
                            {4, 1'073'741'825, 1, 0},
                            {1, 2'147'483'647, 2, 0},
                            {2, 1, 1, 2'147'483'647},
                            {2, -1, 1, 0},
                            {2, 513, 1, 0},
                            {1, 8, 1'026, 1},
                            {9, 1, 1, 4}};
    // Each message gets its own x, 1 to 8, which tells the test when that very message has been
    // applied.
    int x = 0;
    for (const Shape& shape : shapes) {
        ASSERT_TRUE(host->sendToViewer(
            QStringLiteral(R"({"type":"cursor","x":%1,"y":2,"shapeChanged":true,"shapeType":%2,"width":%3,)"
                           R"("height":%4,"pitch":%5,"shapeData":"%6"})")
                .arg(++x)
                .arg(shape.type)
                .arg(shape.width)
                .arg(shape.height)
                .arg(shape.pitch)
                .arg(sixteenBytes)));
        // As the remote view does with every cursor it is told of.
        ASSERT_TRUE(waitUntil([&] { return opened->cursor() && opened->cursor()->x == x; })) << x;
        // The position was taken over but the shape was not: no bytes are kept and there is
        // nothing to decode.
        EXPECT_EQ(decodeRemoteCursorImage(*opened->cursor()), std::nullopt) << x;
        EXPECT_FALSE(opened->cursor()->shapeBytes) << x;
    }
    // 33 is one above the limit and 1e300 fits no integer type. The last has a valid count but an
    // index of 40, and is refused with the same log line.
    for (const char* refused : {R"("count":100000,"index":0)", R"("count":33,"index":0)", R"("count":1e300,"index":0)",
                                R"("count":2,"index":40)"}) {
        ASSERT_TRUE(host->sendToViewer(QStringLiteral(R"({"type":"monitor_info",%1})").arg(refused)));
    }
    // Sent after the refused reports, so a listener that has seen nothing but 3 proves that none
    // of them got through.
    ASSERT_TRUE(hostSends(R"({"type":"monitor_info","count":3,"index":2})"));
    ASSERT_TRUE(waitUntil([&] { return !monitorCounts.empty(); }));
    EXPECT_EQ(monitorCounts, (std::vector<int>{3}));
    EXPECT_EQ(opened->monitorCount(), 3);

    EXPECT_EQ(logged("Ignoring malformed cursor shape"), PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(logged("Ignoring monitor_info beyond 32 monitors"), 4);
    // Eight shapes were refused, and the summary speaks of 3 more, which fits a window of five
    // lines. Advancing the clock by the window brings the summary out.
    harness.clock.advance(PeerRefusalLog::kWindow);
    EXPECT_TRUE(waitUntil([&] { return logged("Ignoring malformed cursor shape: suppressed 3 more") == 1; }));

    // A well-formed shape still works after the refusals. The first and third colour bytes change
    // places and the last byte stays: 10 20 30 80 becomes 30 20 10 80.
    const QByteArray pixel = QByteArray::fromHex("10203080");
    ASSERT_TRUE(host->sendToViewer(
        QStringLiteral(R"({"type":"cursor","x":100,"y":2,"shapeChanged":true,"shapeType":2,"width":1,"height":1,)"
                       R"("pitch":4,"shapeData":"%1"})")
            .arg(QString::fromLatin1(pixel.toBase64()))));
    ASSERT_TRUE(waitUntil([&] { return opened->cursor() && opened->cursor()->x == 100; }));
    EXPECT_EQ(decodeRemoteCursorImage(*opened->cursor()), (DecodedCursorImage{QByteArray::fromHex("30201080"), 1, 1}));
    EXPECT_EQ(opened->state().status, SessionStatus::Connected);
}

TEST_F(RemoteSessionHostMessages, AManualQualityChangeStopsAdaptationAndIsConfirmed) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    // The session sends a quality request of its own on connecting. It must be answered first, so
    // that the manual request below is the last one the host has received.
    ASSERT_TRUE(
        waitUntil([&] { return !host->qualityRequests().isEmpty() && opened->quality().pendingRequests() == 0; }));
    // Called without an argument, this leaves adaptation off, as the next line checks.
    opened->setAdaptiveQuality();
    EXPECT_FALSE(opened->quality().adaptive());
    // The task yields true once the change is confirmed, so the host's list can be read right
    // after it without another wait.
    EXPECT_EQ(waitWithin(opened->sendQualitySettings(1280, 720, 8000, 30)), true);
    EXPECT_EQ(host->qualityRequests().back().value(u"width").toInt(), 1280);
    EXPECT_EQ(logged("Adaptive quality disabled"), 1);
}

TEST_F(RemoteSessionHostMessages, AnOversizedImageChunkFrameIsDroppedBeforeDecoding) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    // Above the 61,440 bytes of a chunk frame, within the channel's message size.
    const QString padding(62000, u'a');
    ASSERT_TRUE(
        host->sendToViewer(QStringLiteral(R"({"type":"clipboard","format":"image_chunk","data":"%1"})").arg(padding)));
    // The same padding in a cursor message passes, so the limit belongs to image chunks and not to
    // the channel. Its arrival also shows that the chunk before it has been read, and the log can
    // be checked at once.
    ASSERT_TRUE(host->sendToViewer(QStringLiteral(R"({"type":"cursor","x":1,"y":1,"pad":"%1"})").arg(padding)));
    ASSERT_TRUE(waitUntil([&] { return opened->cursor().has_value(); })) << "another large message passes";
    EXPECT_EQ(logged("Dropping oversized clipboard image chunk frame"), 1);
}

TEST_F(RemoteSessionHostMessages, TheClipboardCrossesOnTheInputChannelOnceTheTransportIsPolled) {
    testing::MemoryClipboardIo* clipboard = nullptr;
    // Has to be set before the session is opened, which then obtains its clipboard here. The
    // session side owns the object; the raw pointer is kept so that the test can look into it and
    // is valid as long as that owner lives.
    localClipboard = [&clipboard] {
        auto io = std::make_unique<testing::MemoryClipboardIo>();
        io->content = ClipboardContent::text(QStringLiteral("copied on the viewer"));
        clipboard = io.get();
        return io;
    };
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    // The clipboard is looked at once per poll period, so the text goes out when the clock has
    // moved on by one.
    harness.clock.advance(RemoteSessionClipboard::kPollPeriod);
    const auto sent = received(QStringLiteral("clipboard"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->value(u"text"), QStringLiteral("copied on the viewer"));

    ASSERT_TRUE(hostSends(R"({"type":"clipboard","format":"text","text":"copied on the host"})"));
    ASSERT_TRUE(
        waitUntil([&] { return clipboard->content == ClipboardContent::text(QStringLiteral("copied on the host")); }));
    // A further poll now finds the host's text in the local clipboard. The count stays at one,
    // from the viewer's own text, so the two sides do not echo each other.
    harness.clock.advance(RemoteSessionClipboard::kPollPeriod);
    EXPECT_EQ(logged("Clipboard sent to host (text)"), 1) << "the host's text is not sent back";
}

}  // namespace
}  // namespace lumaris::app
