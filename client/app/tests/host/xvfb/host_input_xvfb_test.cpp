#include <QJsonDocument>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "await_task.hpp"
#include "capture_test_support.hpp"
#include "host_webrtc_harness.hpp"
#include "lumaris_screen_capture_kit_bridge.hpp"
#include "x_test_window.hpp"
#include "xvfb_display.hpp"
#include "xvfb_monitors.hpp"
#include "xvfb_server.hpp"

// A WebRTC viewer drives this test program's X server through host mode: its messages on both
// input channels reach the native library's injection exports, which post them with XTEST; the
// pointer is read back with xdotool and a focused window receives the keys. The program's own
// screen capturer captures the server's monitors.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::compactJson;
using testing::waitUntil;

const QString kInputViewer = QStringLiteral("viewer-x");
const QString kInputSession = QStringLiteral("session-x");

// Where the X server says the pointer is, asked by another client.
std::optional<std::pair<int, int>> pointerLocation() {
    const std::string command = "DISPLAY=" + testing::xvfbDisplay()->toStdString() + " xdotool getmouselocation";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    char line[256] = {};
    if (std::fgets(line, sizeof(line), pipe.get()) == nullptr) return std::nullopt;
    std::cmatch match;
    if (!std::regex_search(line, match, std::regex(R"(x:(-?\d+) y:(-?\d+))"))) return std::nullopt;
    return std::pair{std::stoi(match[1]), std::stoi(match[2])};
}

// Keys the X server holds pressed; a connection of the test's own.
class XServerState {
public:
    bool anyKeyDown() const {
        std::unique_ptr<xcb_query_keymap_reply_t, decltype(&free)> keymap(
            xcb_query_keymap_reply(connection_.get(), xcb_query_keymap(connection_.get()), nullptr), &free);
        return keymap && std::ranges::any_of(keymap->keys, [](std::uint8_t bits) { return bits != 0; });
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_{xcb_connect(nullptr, nullptr),
                                                                             &xcb_disconnect};
};

class HostInputXvfbTest : public ::testing::Test {
protected:
    // Injection must reach this program's X server: the native library makes its platform on the
    // first call that needs one, from $DISPLAY unless the synthetic display is asked for.
    static void SetUpTestSuite() { qunsetenv("LUMARIS_SYNTHETIC_DISPLAY"); }

    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (!lumaris::testing::XvfbServer::find_program("xdotool")) GTEST_SKIP() << "xdotool is needed";
        auto environment = program::testing::x11CaptureEnvironment();
        ASSERT_TRUE(environment);
        environment_ = std::move(*environment);
        h.factory->mediaDevices().setDisplayMediaHandler(std::make_shared<program::LumarisScreenCaptureKitBridge>(
            [this] { return environment_; }, program::desktopScreenName));
        ASSERT_TRUE(h.start());
        started_ = true;
    }

    void TearDown() override {
        viewer_.reset();
        if (started_) h.stopHosting();
    }

    void connectViewer() {
        ASSERT_TRUE(h.startHosting());
        viewer_ = std::make_unique<testing::TestHostViewer>(h, *h.factory, kInputViewer, kInputSession);
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kInputViewer, kInputSession));
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
        ASSERT_TRUE(waitUntil(
            [&] {
                viewer_->pump();
                return h.transport->isPeerConnected() &&
                       viewer_->send("input-realtime", compactJson({{"type", "keepalive"}})) &&
                       viewer_->send("input-reliable", compactJson({{"type", "keepalive"}}));
            },
            30s))
            << h.hostLog().join(u'\n').toStdString();
    }

    void send(const char* label, const QJsonObject& message) {
        ASSERT_TRUE(viewer_->send(QString::fromLatin1(label), compactJson(message)));
    }
    // A move in a frame of the screen's size, as the viewer of a 1280 x 800 picture sends it.
    static QJsonObject moveTo(int x, int y, const char* action = "move", int width = 1280, int height = 800) {
        return {{"type", "mouse"},      {"action", action},      {"x", x}, {"y", y}, {"button", 0},
                {"screenWidth", width}, {"screenHeight", height}};
    }
    static QJsonObject key(int keyCode, int scanCode, bool pressed, bool shift = false, bool ctrl = false) {
        return {{"type", "key"},
                {"keyCode", keyCode},
                {"scanCode", scanCode},
                {"pressed", pressed},
                {"modifiers", QJsonObject{{"shift", shift}, {"ctrl", ctrl}, {"alt", false}, {"meta", false}}}};
    }
    bool pointerReaches(std::pair<int, int> where, std::chrono::milliseconds limit = 10s) {
        return waitUntil([&] { return pointerLocation() == where; }, limit);
    }
    QStringList received(const QString& type, qsizetype count) {
        const auto ofType = [&] {
            return viewer_->reliableMessages.filter(QStringLiteral("\"type\":\"%1\"").arg(type));
        };
        waitUntil([&] { return ofType().size() >= count; }, 15s);
        return ofType();
    }

    program::LumarisCaptureEnvironment environment_;
    testing::HostWebRtcHarness h;
    std::unique_ptr<testing::TestHostViewer> viewer_;
    bool started_ = false;
};

TEST_F(HostInputXvfbTest, PointerAndKeysFromBothChannelsLandOnTheScreenAndHeldKeysAreReleasedWhenTheViewerLeaves) {
    native::testing::XTestWindow window(testing::xvfbDisplay()->toStdString());
    ASSERT_TRUE(window.ready());
    connectViewer();

    // A point of the viewer's 1920 x 1080 picture lands at the same place of the 1280 x 800 screen.
    // Not the middle: the pointer starts there, and the reliable channel's click below must not be
    // sent before this move has landed, since the two channels keep no order between them.
    send("input-realtime", moveTo(480, 810, "move", 1920, 1080));
    ASSERT_TRUE(pointerReaches({320, 600}));

    send("input-reliable", moveTo(320, 200, "down"));
    send("input-reliable", moveTo(320, 200, "up"));
    ASSERT_TRUE(pointerReaches({320, 200}));
    const auto click = window.next_click();
    ASSERT_TRUE(click);
    EXPECT_EQ(click->button, 1);
    EXPECT_EQ(std::pair(int(click->x), int(click->y)), std::pair(320, 200));

    send("input-reliable", key(16, 0x2A, true, true));
    send("input-reliable", key(65, 0x1E, true, true));
    send("input-reliable", key(65, 0x1E, false, true));
    send("input-reliable", key(16, 0x2A, false));
    send("input-reliable", key(66, 0x30, true));
    send("input-reliable", key(66, 0x30, false));
    send("input-reliable", {{"type", "text"}, {"text", QStringLiteral("\u00e9t\u00e9")}});
    // Messages of the reliable channel are handled in order: once this move landed, the keys did.
    send("input-reliable", moveTo(100, 100));
    ASSERT_TRUE(pointerReaches({100, 100}));
    EXPECT_EQ(window.typed(5), U"Ab\u00e9t\u00e9");
    EXPECT_FALSE(XServerState().anyKeyDown());

    // Control stays held when the viewer goes; its departure releases it.
    send("input-reliable", key(17, 0x1D, true, false, true));
    XServerState server;
    ASSERT_TRUE(waitUntil([&] { return server.anyKeyDown(); }));
    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kInputViewer}, {"session_id", kInputSession}, {"final_disconnect", true}});
    ASSERT_TRUE(waitUntil([&] { return !h.transport->hasMainPeerConnection(); }));
    EXPECT_TRUE(waitUntil([&] { return !server.anyKeyDown(); }));
}

// A text as long as a viewer may send is typed off the host's loop, and the key and the move sent
// after it land after its last character.
TEST_F(HostInputXvfbTest, ALongTextLandsWholeBeforeWhatTheViewerSentAfterIt) {
    native::testing::XTestWindow window(testing::xvfbDisplay()->toStdString());
    ASSERT_TRUE(window.ready());
    connectViewer();

    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789.,");
    QString text;
    while (text.size() < 60'000) text += alphabet;
    text.truncate(60'000);
    send("input-reliable", {{"type", "text"}, {"text", text}});
    send("input-reliable", key(66, 0x30, true));
    send("input-reliable", key(66, 0x30, false));
    send("input-reliable", moveTo(200, 150));
    // The move lands once all the text is typed, which takes a busy machine many seconds.
    ASSERT_TRUE(pointerReaches({200, 150}, 60s));
    const std::u32string typed = window.typed(60'001);
    ASSERT_EQ(typed.size(), 60'001u);
    EXPECT_TRUE(typed == text.toStdU32String() + U"b");
    EXPECT_FALSE(XServerState().anyKeyDown());
}

TEST_F(HostInputXvfbTest, ASelectedMonitorIsCapturedAndScaledMovesLandOnIt) {
    testing::XvfbMonitors monitors;
    const auto left = monitors.add("LUMARIS-LEFT", 0, 640, 800);
    const auto right = monitors.add("LUMARIS-RIGHT", 640, 640, 800);
    if (!left || !right) GTEST_SKIP() << "the X server shows no RandR monitors of a test's own";
    connectViewer();

    send("input-reliable", {{"type", "get_monitors"}});
    const QStringList infos = received("monitor_info", 1);
    ASSERT_EQ(infos.size(), 1);
    const QJsonObject info = QJsonDocument::fromJson(infos.front().toUtf8()).object();
    EXPECT_GE(info.value(u"count").toInt(), 2);
    EXPECT_EQ(info.value(u"index").toInt(), 0);

    // The position of the right-hand monitor in the host's own list of screens.
    auto listing = h.factory->mediaDevices().getDesktopSources({"screen"});
    ASSERT_TRUE(waitUntil([&] { return listing.isFinished(); }));
    const webrtc::DesktopSourcesResult listed = listing.result();
    ASSERT_TRUE(listed.has_value());
    const std::vector<webrtc::DesktopSource>& sources = *listed;
    const auto found = std::ranges::find(sources, std::to_string(*right), &webrtc::DesktopSource::id);
    ASSERT_NE(found, sources.end());
    const int index = int(found - sources.begin());

    send("input-reliable", {{"type", "select_monitor"}, {"index", index}});
    const QStringList answers = received("monitor_info", 2);
    ASSERT_EQ(answers.size(), 2) << h.hostLog().join(u'\n').toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(answers[1].toUtf8()).object().value(u"index").toInt(), index);
    EXPECT_EQ(h.transport->selectedMonitorIndex(), index);
    const auto captured = h.transport->capturedStream()->videoTracks().front();
    ASSERT_TRUE(waitUntil([&] { return captured->settings().has_value(); }));
    EXPECT_EQ(std::pair(captured->settings()->width, captured->settings()->height), std::pair(640, 800));

    // The middle of the viewer's picture of that monitor is the middle of the right half.
    send("input-reliable", moveTo(320, 400, "move", 640, 800));
    EXPECT_TRUE(pointerReaches({960, 400}));
}

}  // namespace
}  // namespace lumaris::app
