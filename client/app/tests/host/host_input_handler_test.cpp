/*
 * Sends JSON input messages to a HostInputHandler and checks, as ordered lists, what reaches the
 * injector, the log and the routing callbacks. The fixture joins the handler to a recording
 * injector, a key ledger, refusal records on a fake clock, and routes that append to a list.
 * Injected events are cleared before each message, but the ledger and the refusal counts carry
 * over within a test. So the first key a test gets through brings eight modifier releases with it,
 * and a test with many refusals has to move the clock itself.
 */
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <vector>

#include "describing_host_input.hpp"
#include "fake_clock.hpp"
#include "host/host_input_handler.hpp"
#include "host/host_service_log.hpp"
#include "warning_capture.hpp"

// The host's reading of the input channels' messages, against an injector that records the
// events it would post.
namespace lumaris::app {
namespace {

// Keeps injected events as lines of text, so that order and arguments are compared in one step.
// The base class hands its descriptions to record(); text is described here because a test chooses
// its result through acceptText. Refused text is recorded too, which shows that it was tried.
class RecordingInjector final : public testing::DescribingHostInput {
public:
    bool injectText(const QString& text) override {
        events << QStringLiteral("text ") + text;
        return acceptText;
    }

    QStringList events;
    bool acceptText = true;

protected:
    void record(const QString& event) override { events << event; }
};

// The releases that precede the first key event: every modifier, ascending.
const QStringList kFirstKeyReleases{"key 0 29 up",    "key 0 42 up",    "key 0 54 up",    "key 0 56 up",
                                    "key 0 57373 up", "key 0 57400 up", "key 0 57435 up", "key 0 57436 up"};

// Member order matters: records takes the clock, and the handler takes the injector, the ledger
// and the records, so it is built after them and destroyed before them. GoogleTest makes a new
// fixture for each test, so held keys and refusal counts do not pass from one test to another.
class HostInputHandlerTest : public ::testing::Test {
protected:
    // Returns the events of this one message only. Warnings and routed messages are not cleared
    // here and add up over several calls.
    QStringList handle(const QString& text, const QString& viewerId = QStringLiteral("viewer-1")) {
        injector.events.clear();
        handler.handle(viewerId, text, nullptr);
        return injector.events;
    }
    // Goes through compact JSON text so that the handler's own parsing is part of what is tested.
    // Text that is not a JSON object needs the overload above.
    QStringList handle(const QJsonObject& message) {
        return handle(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    // Clears the ledger's unknown modifier state with a key that is not held afterwards.
    void settleModifiers() { handle(QJsonObject{{"type", "key"}, {"scanCode", 30}, {"pressed", false}}); }
    // Matches any part of a logged line, so a test can give just the fixed start of a warning.
    bool warned(const QString& text) const { return !logged.warnings().filter(text).isEmpty(); }

    testing::WarningCapture logged;
    testing::FakeClock clock;
    HostViewerRecords records{clock};
    RecordingInjector injector;
    RemoteInputKeyLedger ledger;
    QList<QPair<QString, QJsonObject>> routed;
    // Each route tags what it gets with its own name, so the list shows which route was called and
    // in what order.
    HostInputHandler handler{injector, ledger,
                             HostInputRoutes{
                                 .quality =
                                     [this](const QJsonObject& m, webrtc::DataChannel*) {
                                         routed.append({"quality", m});
                                     },
                                 .monitorControl =
                                     [this](const QJsonObject& m, webrtc::DataChannel*) {
                                         routed.append({"monitor", m});
                                     },
                                 .displayModes =
                                     [this](webrtc::DataChannel*) {
                                         // This route is handed no message, so an empty object
                                         // takes its place in the list.
                                         routed.append({"modes", QJsonObject()});
                                     },
                                 .clipboard =
                                     [this](const QJsonObject& m) {
                                         routed.append({"clipboard", m});
                                     },
                             },
                             records};
};

// Pairs of values count only when complete. A move with screenWidth 1920 but no screenHeight is
// posted as absolute, and a button message with x but no y does not move the pointer. A missing
// button reads as 0, and a missing scroll axis as 0 unless both are missing. No row is a key
// message, so no modifier releases show up among the expected events.
TEST_F(HostInputHandlerTest, PointerMessagesBecomeMovesAndButtons) {
    const struct {
        const char* name;
        QJsonObject message;
        QStringList events;
    } cases[] = {
        {"a move in the viewer's frame is scaled",
         {{"type", "mouse"}, {"action", "move"}, {"x", 960}, {"y", 540}, {"screenWidth", 1920}, {"screenHeight", 1080}},
         {"scaled 960 540 of 1920x1080"}},
        {"a move without a frame size is absolute",
         {{"type", "mouse"}, {"action", "move"}, {"x", 960}, {"y", 540}},
         {"move 960 540 absolute"}},
        {"a move with only one frame dimension is absolute",
         {{"type", "mouse"}, {"action", "move"}, {"x", 5}, {"y", 6}, {"screenWidth", 1920}},
         {"move 5 6 absolute"}},
        {"a relative move is a delta",
         {{"type", "mouse"}, {"action", "move_relative"}, {"x", -4}, {"y", 7}},
         {"move -4 7 relative"}},
        {"a press without coordinates stays where the pointer is",
         {{"type", "mouse"}, {"action", "down"}, {"button", 1}},
         {"button 1 down"}},
        {"a press with coordinates moves first",
         {{"type", "mouse"},
          {"action", "down"},
          {"button", 2},
          {"x", 10},
          {"y", 20},
          {"screenWidth", 100},
          {"screenHeight", 50}},
         {"scaled 10 20 of 100x50", "button 2 down"}},
        {"a release with only x does not move", {{"type", "mouse"}, {"action", "up"}, {"x", 10}}, {"button 0 up"}},
        {"an unknown action does nothing", {{"type", "mouse"}, {"action", "wiggle"}, {"x", 1}, {"y", 1}}, {}},
        {"a scroll of both axes", {{"type", "scroll"}, {"deltaX", 3}, {"deltaY", -120}}, {"scroll 3 -120"}},
        {"a vertical scroll", {{"type", "scroll"}, {"deltaY", -120}}, {"scroll 0 -120"}},
        {"a scroll of nothing", {{"type", "scroll"}}, {}},
        {"text is typed as a unit", {{"type", "text"}, {"text", "héllo"}}, {"text héllo"}},
        {"empty text types nothing", {{"type", "text"}, {"text", ""}}, {}},
        {"text that is not text types nothing", {{"type", "text"}, {"text", 5}}, {}},
        {"a keepalive injects nothing", {{"type", "keepalive"}}, {}},
        {"a gamepad injects nothing", {{"type", "gamepad"}, {"buttons", 3}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handle(c.message), c.events) << c.name;
    }
    // Unknown actions, text of the wrong type and gamepad messages are passed over silently; they
    // are not refusals and must not add to the log.
    EXPECT_TRUE(logged.warnings().isEmpty()) << logged.warnings().join(u'\n').toStdString();
}

// A field of the wrong kind drops the whole message instead of being rounded, cut or converted:
// 10.5 does not become 10, and 4294967296, which is 2^32, does not wrap to 0.
TEST_F(HostInputHandlerTest, AMessageThatCannotBeReadInjectsNothingAndTheNextOneWorks) {
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"a fractional coordinate", R"({"type":"mouse","action":"move","x":10.5,"y":3})"},
        {"a fractional frame size",
         R"({"type":"mouse","action":"move","x":10,"y":3,"screenWidth":19.5,"screenHeight":3})"},
        {"a coordinate beyond 32 bits", R"({"type":"mouse","action":"move","x":4294967296,"y":3})"},
        {"a pressed flag that is not a boolean", R"({"type":"key","scanCode":30,"pressed":1})"},
        {"a scan code that is text", R"({"type":"key","scanCode":"30","pressed":true})"},
        {"a wheel delta that is text", R"({"type":"scroll","deltaY":"down"})"},
        {"text that is not JSON", "mouse move"},
        {"JSON that is not an object", R"(["mouse"])"},
    };
    for (const auto& c : cases) {
        logged.clear();
        // For the two key messages the empty list also shows that reading fails before any key is
        // handled. The ledger is still fresh, so otherwise the eight modifier releases would
        // appear.
        EXPECT_EQ(handle(c.text), QStringList()) << c.name;
        EXPECT_TRUE(warned("Failed to handle input message")) << c.name;
        // Starts a new log window for each case. All eight cases come from the same viewer, and a
        // window takes only five lines of a kind, so without this the sixth warning would be
        // counted instead of logged.
        clock.advance(PeerRefusalLog::kWindow);
    }
    EXPECT_EQ(handle(QJsonObject{{"type", "mouse"}, {"action", "move"}, {"x", 1}, {"y", 2}}),
              QStringList{"move 1 2 absolute"});
}

// The ledger remembers which modifiers the viewer pressed, and each key message may carry the
// viewer's own view of them. Where the two differ, the host releases what the viewer no longer
// holds, and does so before injecting the key itself.
TEST_F(HostInputHandlerTest, TheFirstKeyReleasesEveryModifierAndHeldModifiersFollowTheViewer) {
    QStringList first = kFirstKeyReleases;
    first << "key 65 30 down";
    EXPECT_EQ(handle(QJsonObject{{"type", "key"}, {"keyCode", 65}, {"scanCode", 30}, {"pressed", true}}), first);
    EXPECT_EQ(handle(QJsonObject{{"type", "key"}, {"keyCode", 65}, {"scanCode", 30}, {"pressed", false}}),
              QStringList{"key 65 30 up"});

    const QJsonObject shiftDown{{"type", "key"}, {"scanCode", 42}, {"pressed", true}};
    const auto keyA = [](const QJsonValue& modifiers) {
        QJsonObject message{{"type", "key"}, {"scanCode", 30}, {"pressed", true}};
        if (!modifiers.isUndefined()) message.insert("modifiers", modifiers);
        return message;
    };
    handle(shiftDown);
    EXPECT_EQ(handle(keyA(QJsonObject{{"shift", true}})), QStringList{"key 0 30 down"}) << "Shift is still held";
    EXPECT_EQ(handle(keyA(QJsonValue())), QStringList{"key 0 30 down"}) << "without modifiers nothing is known";
    // Left Shift (42) was held up to here. The string "yes" does not count as held, so 42 goes up
    // first and the key is then typed without Shift.
    EXPECT_EQ(handle(keyA(QJsonObject{{"shift", "yes"}})), (QStringList{"key 0 42 up", "key 0 30 down"}))
        << "only the boolean true holds a modifier";

    // Both Shift keys held; the viewer releases the left one and reports Shift up.
    handle(shiftDown);
    handle(QJsonObject{{"type", "key"}, {"scanCode", 54}, {"pressed", true}});
    // The right Shift (54) is released because the viewer reports no Shift at all. The left one is
    // the key of this message, so it goes up once, as the key event, and not a second time as a
    // correction.
    EXPECT_EQ(handle(QJsonObject{
                  {"type", "key"}, {"scanCode", 42}, {"pressed", false}, {"modifiers", QJsonObject{{"shift", false}}}}),
              (QStringList{"key 0 54 up", "key 0 42 up"}));
}

// A Korean layout's Hangul key carries its 64-bit logical id; the key is injected by its scan
// code (the host's input-source toggle), the id going on as the code of no key.
TEST_F(HostInputHandlerTest, AKeyIdWiderThan32BitsIsTakenAndAFractionIsNot) {
    // Uses up the eight releases of the first key, so that the lists below hold only the key under
    // test.
    settleModifiers();
    // 0x100000711 needs 33 bits, so the id is replaced by -1, while scan code 0x72 (114) goes
    // through unchanged.
    EXPECT_EQ(handle(QJsonObject{{"type", "key"}, {"keyCode", 0x100000711LL}, {"scanCode", 0x72}, {"pressed", true}}),
              QStringList{"key -1 114 down"});
    // 0x01001103 is 16781571 and fits in 32 bits, so it is passed on as it is.
    EXPECT_EQ(handle(QJsonObject{{"type", "key"}, {"keyCode", 0x01001103}, {"scanCode", 0xE038}, {"pressed", true}}),
              QStringList{"key 16781571 57400 down"});
    EXPECT_TRUE(handle(QJsonObject{{"type", "key"}, {"keyCode", 65.5}, {"scanCode", 30}, {"pressed", true}}).isEmpty());
    EXPECT_TRUE(warned(QStringLiteral("Failed to handle input message: keyCode is not an integer")));
}

TEST_F(HostInputHandlerTest, AfterADrainTheNextKeyReleasesEveryModifierAgain) {
    settleModifiers();
    handle(QJsonObject{{"type", "key"}, {"scanCode", 29}, {"pressed", true}});
    // Only 29 is held, yet all eight modifiers come back, in ascending order and with 29 listed
    // once. Key 30 is missing because settleModifiers() released it. Draining also puts the ledger
    // back to not knowing the modifiers, which is why the next key brings the full set of releases
    // again.
    const std::vector<int> drained = ledger.drain();
    EXPECT_EQ(drained, (std::vector<int>{29, 42, 54, 56, 57373, 57400, 57435, 57436}));
    QStringList expected = kFirstKeyReleases;
    expected << "key 0 30 down";
    EXPECT_EQ(handle(QJsonObject{{"type", "key"}, {"scanCode", 30}, {"pressed", true}}), expected);
}

TEST_F(HostInputHandlerTest, RefusedTextIsLoggedAndNotRetried) {
    injector.acceptText = false;
    // A single event shows that the refused text was tried once and not sent again.
    EXPECT_EQ(handle(QJsonObject{{"type", "text"}, {"text", "abc"}}), QStringList{"text abc"});
    EXPECT_TRUE(warned("Failed to inject remote text input"));
}

// A viewer that floods the host with messages it cannot read, or with text it refuses, costs the
// log a few lines and a count a minute, and no other viewer's refusals.
TEST_F(HostInputHandlerTest, AFloodOfRefusedMessagesIsLoggedAFewTimesAndThenCounted) {
    injector.acceptText = false;
    // The names appear in the summary lines at the end, which say "studio-laptop" and not
    // "viewer-1".
    records.nameViewer(QStringLiteral("viewer-1"), QStringLiteral("studio-laptop"));
    records.nameViewer(QStringLiteral("viewer-2"), QStringLiteral("attic-desktop"));
    // The clock stands still during the loop, so all 20,000 refusals fall into one window.
    // Unreadable messages and refused text are counted apart, 10,000 of each.
    for (int i = 0; i < 10'000; ++i) {
        handle(R"({"type":"mouse","action":"move","x":10.5,"y":3})");
        handle(R"({"type":"text","text":"abc"})");
    }
    handle(R"({"type":"scroll","deltaY":"down"})", QStringLiteral("viewer-2"));
    const QString unread = QStringLiteral("Failed to handle input message: x is not an integer");
    QStringList expected;
    // The two kinds alternate as they were sent, each up to its own limit. The line from viewer-2
    // still follows, because the limit is kept per viewer.
    for (int i = 0; i < PeerRefusalLog::kLinesPerWindow; ++i) expected << unread << kRemoteTextRefused;
    expected << QStringLiteral("Failed to handle input message: deltaY is not an integer");
    EXPECT_EQ(logged.warnings(), expected);

    logged.clear();
    // The end of the window alone writes the summaries; no further message is needed. Each kind
    // had 10,000 refusals with 5 logged, which leaves 9,995. The single refusal of viewer-2 was
    // logged in full, so it gets no summary.
    clock.advance(PeerRefusalLog::kWindow);
    EXPECT_EQ(
        logged.warnings(),
        (QStringList{QStringLiteral("Failed to handle input message: suppressed 9995 more from studio-laptop"),
                     QStringLiteral("Failed to inject remote text input: suppressed 9995 more from studio-laptop")}));
}

// Both monitor messages, select_monitor and get_monitors, share one route, which has to tell them
// apart by the type in the message. Routed messages arrive whole and inject nothing.
TEST_F(HostInputHandlerTest, QualityMonitorClipboardAndDisplayModeMessagesAreRouted) {
    const QJsonObject quality{{"type", "quality"}, {"bitrate", 4000}, {"fps", 30}};
    const QJsonObject pick{{"type", "select_monitor"}, {"index", 1}};
    const QJsonObject list{{"type", "get_monitors"}};
    const QJsonObject clipboard{{"type", "clipboard"}, {"text", "copied"}};
    const QJsonObject modes{{"type", "list_display_modes"}};
    for (const auto& message : {quality, pick, list, clipboard, modes}) EXPECT_EQ(handle(message), QStringList());
    // Stops the test if a message was not routed, since the indexing below needs five entries.
    ASSERT_EQ(routed.size(), 5);
    EXPECT_EQ(routed[0], (QPair<QString, QJsonObject>{"quality", quality}));
    EXPECT_EQ(routed[1], (QPair<QString, QJsonObject>{"monitor", pick}));
    EXPECT_EQ(routed[2], (QPair<QString, QJsonObject>{"monitor", list}));
    EXPECT_EQ(routed[3], (QPair<QString, QJsonObject>{"clipboard", clipboard}));
    EXPECT_EQ(routed[4], (QPair<QString, QJsonObject>{"modes", QJsonObject()}));
}

}  // namespace
}  // namespace lumaris::app
