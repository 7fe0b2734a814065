/*
 * Drives monitor selection through a scripted connection manager, a fake clock and a channel that
 * records what is sent. A selection reserves an authority and goes out on the channel; if no
 * answer arrives in time, or no channel is open, the request goes to the manager instead. Answers
 * from either path end in the same listener, which the tests read through the heard list. The
 * authority's session and generation decide whether an answer still counts, so the order of
 * selections and answers matters throughout.
 */
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <deque>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "json_object.hpp"
#include "memory_preference_store.hpp"
#include "session/remote_monitor_selection.hpp"
#include "warning_capture.hpp"

// Monitor selection beside a GameStream session: messages on the companion's channel under an
// authority, the control path as the fallback, and only answers of the latest authority applied.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Authority = GameStreamMonitorControlAuthority;

// The connection manager's monitor control, answering control-path requests when told.
class ScriptedMonitorControl final : public RemoteSessionConnectionManager {
public:
    // One control-path request, held open until the test answers it. An answer left empty resumes
    // the caller with no monitor info.
    struct Request {
        std::optional<int> monitor;
        std::optional<Authority> authority;
        std::shared_ptr<AsyncEvent> answered = std::make_shared<AsyncEvent>();
        std::optional<HostMonitorInfo> answer;
    };

    bool beginGameStreamSignalingRecovery(const QString&, const QString&, GameStreamSignalingRecoveryFlags) override {
        return false;
    }
    bool observeGameStreamSessionRouteReady(const QString&, const QString&) override { return false; }
    void notifyWebRtcSessionConnected(const QString&) override {}
    bool gameStreamDirectMode() const override { return direct; }
    bool nativeMonitorReconnectRunning() const override { return false; }
    // Records the monitor and reports success only in direct mode, which tells the selection
    // whether a relaunch has already made the switch.
    QCoro::Task<bool> reconnectForNativeGameStreamMonitor(int monitor) override {
        nativeReconnects.push_back(monitor);
        co_return direct;
    }
    void rememberGameStreamMonitorIntent(int monitor) override { intents.push_back(monitor); }
    // Advancing raises the generation, which makes authorities handed out earlier stale. Without
    // advancing, the caller gets the current one again. With no session there is no authority at
    // all.
    std::optional<Authority> reserveGameStreamMonitorControlAuthority(bool advance) override {
        if (!session) return std::nullopt;
        if (advance) ++generation;
        return Authority{*session, QStringLiteral("epoch-1"), generation};
    }
    bool gameStreamMonitorControlAuthorityIsCurrent(const Authority& authority) const override {
        // The epoch is not compared, because this fake hands out a single fixed one.
        return session && authority.gameSession == *session && authority.selectionGeneration == generation;
    }
    QCoro::Task<std::optional<HostMonitorInfo>> gameStreamMonitorControl(std::optional<int> monitor,
                                                                         std::optional<Authority> authority) override {
        requests.push_back(std::make_shared<Request>(Request{monitor, authority}));
        // A copy of the pointer, not a reference into the vector: a further request may make the
        // vector grow while this coroutine is suspended.
        const auto request = requests.back();
        co_await request->answered->wait();
        co_return request->answer;
    }

    void answer(std::size_t index, HostMonitorInfo info) {
        // The answer must be stored before the event is set, since the waiting coroutine reads it
        // as soon as it resumes. An index with no request throws instead of passing silently.
        requests.at(index)->answer = info;
        requests.at(index)->answered->set();
    }

    std::optional<std::int64_t> session = 41;
    std::int64_t generation = 0;
    // A GameStream session at the host's native resolution, which a monitor switch launches again.
    bool direct = false;
    std::vector<int> nativeReconnects;
    std::vector<int> intents;
    std::vector<std::shared_ptr<Request>> requests;
};

class RemoteMonitorSelectionTest : public ::testing::Test {
protected:
    // Builds the selection on first use and attaches the listener once. The callbacks read the
    // fixture's flags when called, so a test may change companion or channelOpen at any point.
    RemoteMonitorSelection& selection() {
        if (!selection_) {
            selection_ = std::make_unique<RemoteMonitorSelection>(
                RemoteMonitorSelectionContext{.clock = clock,
                                              .tracker = tracker,
                                              .connectionManager = manager,
                                              .settings = settings,
                                              .sessionWorkBlocked = [] { return false; },
                                              .companionMode = [this] { return companion; },
                                              .channel = [this]() -> MonitorControlSend {
                                                  // An empty function stands for a closed channel, and
                                                  // the selection must test for it before sending.
                                                  if (!channelOpen) return {};
                                                  return [this](const std::string& text) -> webrtc::VoidResult {
                                                      sent.push_back(QString::fromStdString(text));
                                                      return {};
                                                  };
                                              },
                                              .connectionGeneration = [] { return std::int64_t{1}; },
                                              .connectionActive = [] { return true; }});
            selection_->setMonitorInfoListener([this](int count, int index) { heard.push_back({count, index}); });
        }
        return *selection_;
    }

    // With an authority this is a protocol 2 report that can be matched to a session and
    // generation; without one it is the legacy form, which carries only count and index.
    QJsonObject monitorInfo(int count, int index, std::optional<Authority> authority) {
        QJsonObject message{{"type", "monitor_info"}, {"count", count}, {"index", index}};
        if (authority) {
            message.insert("gamesession", qint64(authority->gameSession));
            message.insert("signaling_epoch", authority->signalingEpoch);
            message.insert("selection_generation", qint64(authority->selectionGeneration));
            message.insert("protocol", 2);
        }
        return message;
    }

    testing::FakeClock clock;
    AsyncQuiescenceTracker tracker;
    ScriptedMonitorControl manager;
    testing::MemoryPreferenceStore store;
    SettingsNotifier settings{store, ServiceUrlConfig{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")}};
    bool companion = true;
    bool channelOpen = true;
    QStringList sent;
    std::vector<HostMonitorInfo> heard;
    // Declared last so that it is destroyed first, while the clock, the manager, the settings and
    // the lists its callbacks write to still exist.
    std::unique_ptr<RemoteMonitorSelection> selection_;
};

// The generation starts at 0 and a selection advances it, so the message carries 1. The fallback
// request must carry that same authority, or its answer could not be matched to this selection.
TEST_F(RemoteMonitorSelectionTest, ASilentChannelFallsBackToTheControlPathAfter800Ms) {
    selection().selectMonitor(2);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front(), R"({"type":"select_monitor","index":2,"gamesession":41,"signaling_epoch":"epoch-1",)"
                            R"("selection_generation":1,"protocol":2})");
    EXPECT_EQ(manager.intents, (std::vector<int>{2}));

    // One millisecond short of the limit nothing may be requested; the next one completes the 800
    // ms.
    clock.advance(799ms);
    EXPECT_TRUE(manager.requests.empty());
    clock.advance(1ms);
    ASSERT_EQ(manager.requests.size(), 1u);
    EXPECT_EQ(manager.requests[0]->monitor, 2);
    EXPECT_EQ(manager.requests[0]->authority, (Authority{41, QStringLiteral("epoch-1"), 1}));

    manager.answer(0, {3, 2});
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{3, 2}}));
    EXPECT_EQ(selection().monitorCount(), 3);
    EXPECT_EQ(selection().selectedMonitorIndex(), 2);
}

TEST_F(RemoteMonitorSelectionTest, AnAnswerOnTheChannelStopsTheFallback) {
    selection().selectMonitor(1);
    // The authority equals the one the selection reserved, so this report counts as the answer and
    // the pending fallback is dropped.
    selection().handleMonitorInfo(monitorInfo(2, 1, Authority{41, QStringLiteral("epoch-1"), 1}));
    clock.advance(800ms);
    EXPECT_TRUE(manager.requests.empty());
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{2, 1}}));
}

TEST_F(RemoteMonitorSelectionTest, ALegacyMonitorInfoAfterAProtocol2OneIsIgnored) {
    selection().requestMonitorInfo();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(
        sent.front(),
        R"({"type":"get_monitors","gamesession":41,"signaling_epoch":"epoch-1","selection_generation":0,"protocol":2})");
    // Asking for the monitors does not advance the generation, so 0 is current and this report is
    // applied. The three after it fail in turn: no authority once protocol 2 was seen, generation
    // 7 instead of 0, and session 40 instead of 41.
    selection().handleMonitorInfo(monitorInfo(2, 0, Authority{41, QStringLiteral("epoch-1"), 0}));
    selection().handleMonitorInfo(monitorInfo(4, 3, std::nullopt));
    selection().handleMonitorInfo(monitorInfo(5, 1, Authority{41, QStringLiteral("epoch-1"), 7}));
    selection().handleMonitorInfo(monitorInfo(5, 1, Authority{40, QStringLiteral("epoch-1"), 0}));
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{2, 0}}));
}

TEST_F(RemoteMonitorSelectionTest, LegacyAnswersCountUntilProtocol2AndClampTheirValues) {
    companion = false;
    selection().selectMonitor(1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front(), R"({"type":"select_monitor","index":1})");
    // Out-of-range low values are raised rather than refused: a count of 0 becomes 1 and an index
    // of -3 becomes 0.
    selection().handleMonitorInfo(testing::jsonObject(R"({"type":"monitor_info","count":0,"index":-3})"));
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{1, 0}}));
    clock.advance(1s);
    EXPECT_TRUE(manager.requests.empty()) << "no fallback without an authority";
}

TEST_F(RemoteMonitorSelectionTest, WithoutAChannelOnlyTheNewestControlPathAnswerIsApplied) {
    channelOpen = false;
    selection().selectMonitor(2);
    // Even for the same monitor a second selection takes a new generation, 2 after 1. The first
    // answer then holds a stale authority and is discarded, and its arrival is what lets the
    // second request start.
    selection().selectMonitor(2);
    ASSERT_EQ(manager.requests.size(), 1u) << "the second waits for the first";
    manager.answer(0, {3, 1});
    ASSERT_EQ(manager.requests.size(), 2u);
    EXPECT_TRUE(heard.empty()) << "the first answer was superseded";
    manager.answer(1, {3, 2});
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{3, 2}}));
}

// A host reports no more monitors than a machine can drive, and none past them; a report beyond
// that changes nothing, and a flood of them is logged a few times a minute, then counted.
TEST_F(RemoteMonitorSelectionTest, MonitorInfoBeyondWhatAMachineCanHaveIsRefused) {
    companion = false;
    testing::WarningCapture warnings;
    // The largest count accepted is 32 and the largest index 31. The huge values guard the
    // conversion: 2147483648 does not fit a signed 32-bit integer, 4294967296 would wrap to 0 in
    // 32 bits, and 1e300 fits no integer type. A report with one of the two fields missing is
    // still refused for the other.
    const char* const refused[] = {
        R"({"type":"monitor_info","count":100000,"index":0})", R"({"type":"monitor_info","count":33,"index":1})",
        R"({"type":"monitor_info","count":2,"index":32})",     R"({"type":"monitor_info","count":1e300,"index":0})",
        R"({"type":"monitor_info","count":2,"index":1e300})",  R"({"type":"monitor_info","count":2147483648})",
        R"({"type":"monitor_info","index":4294967296})",
    };
    for (const char* text : refused) selection().handleMonitorInfo(testing::jsonObject(text));
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(selection().monitorCount(), 1);
    const QString beyond = QStringLiteral("Ignoring monitor_info beyond 32 monitors");
    EXPECT_EQ(warnings.warnings().filter(beyond).size(), PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("(count=100000, index=0)")).size(), 1);
    // Of the seven refusals, those over the limit per window were only counted. Once the window
    // has passed on the fake clock, one line reports the 2 left over.
    clock.advance(PeerRefusalLog::kWindow);
    EXPECT_EQ(warnings.warnings().last(), beyond + QStringLiteral(": suppressed 2 more"));

    // The largest allowed pair is still applied, so earlier refusals do not block later valid
    // reports.
    selection().handleMonitorInfo(testing::jsonObject(R"({"type":"monitor_info","count":32,"index":31})"));
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{32, 31}}));
}

// At the native resolution a switch launches the stream again; the monitor the new stream shows
// is then asked for, so that the picker shows it rather than the monitor it showed before.
TEST_F(RemoteMonitorSelectionTest, AfterANativeSwitchTheMonitorShownIsAskedFor) {
    manager.direct = true;
    selection().selectMonitor(1);
    EXPECT_EQ(manager.nativeReconnects, std::vector<int>{1});
    ASSERT_EQ(sent.size(), 1u) << "no select_monitor: the launch switched the native stream";
    EXPECT_EQ(QJsonDocument::fromJson(sent.front().toUtf8()).object().value(u"type"), QStringLiteral("get_monitors"));
    // Reads the current authority without advancing it, so the report matches whatever generation
    // the switch left behind.
    selection().handleMonitorInfo(monitorInfo(2, 1, manager.reserveGameStreamMonitorControlAuthority(false)));
    EXPECT_EQ(heard, (std::vector<HostMonitorInfo>{{2, 1}}));
}

TEST_F(RemoteMonitorSelectionTest, ANonDefaultSelectionIsReappliedAfterTheChannelOpens) {
    companion = false;
    selection().reapplySelection();
    clock.advance(1s);
    EXPECT_TRUE(sent.isEmpty()) << "output 0 is not re-applied";
    // This selection sends its own message at once. The list is cleared so that what follows shows
    // only the re-applied one, which waits 800 ms.
    selection().selectMonitor(1);
    sent.clear();
    selection().reapplySelection();
    clock.advance(799ms);
    EXPECT_TRUE(sent.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(sent, QStringList{R"({"type":"select_monitor","index":1})"});
}

}  // namespace
}  // namespace lumaris::app
