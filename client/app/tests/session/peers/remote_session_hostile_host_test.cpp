#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "await_task.hpp"
#include "event_wait.hpp"
#include "fake_clock.hpp"
#include "hostile_host_messages.hpp"
#include "loop_turns.hpp"
#include "loopback_peers.hpp"
#include "process_figures.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/host_opened_channels.hpp"
#include "session/resident_memory.hpp"
#include "session_peers_fixture.hpp"
#include "warning_capture.hpp"

// A hostile host against the viewer's session over real peers: messages the
// viewer takes, sent without end; messages over the size the viewer announced;
// and channels by the hundred. Each case prints what it cost the viewer's log,
// loop, descriptors, threads and memory, and holds the figures that the faults
// it guards against exceeded many times over.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using webrtc::testing::LoopTurns;

class RemoteSessionHostileHost : public testing::SessionPeersFixture {
protected:
    RemoteSessionNotifier* openWithHost(testing::TestWebRtcHost::Options options = {}) {
        startHost(options);
        return openConnectedSession(false);
    }

    // The records the log holds of lines with `text`, with those that a window of
    // `kind` counted.
    qsizetype recorded(const QString& text, const QString& kind) {
        static const QRegularExpression suppressed(QStringLiteral(": suppressed (\\d+) more"));
        qsizetype records = 0;
        for (const QString& line : harness.logLines()) {
            const auto match = suppressed.match(line);
            if (match.hasMatch() && line.contains(kind + QStringLiteral(": suppressed"))) {
                records += match.captured(1).toLongLong();
            } else if (!match.hasMatch() && line.contains(text)) {
                ++records;
            }
        }
        return records;
    }

    // The cursor at `x` reached the session: what the host sent before it on the
    // channel was read.
    bool cursorAt(int x, std::chrono::milliseconds limit = 120s) {
        return host->sendToViewer(QStringLiteral(R"({"type":"cursor","x":%1,"y":0})").arg(x)) &&
               waitUntil([&] { return session->cursor() && session->cursor()->x == x; }, limit);
    }

    struct Figures {
        qint64 logBytes = 0;
        qint64 longestPauseMs = 0;
        qsizetype descriptors = 0;
        qsizetype threads = 0;
        qint64 memoryMiB = 0;
    };

    // Runs `attack`, which returns once the viewer has read it, and measures what
    // it cost.
    Figures measure(const char* name, const std::function<void(LoopTurns&)>& attack) {
        const qint64 logBefore = logBytes();
        const qsizetype descriptors = testing::openDescriptors();
        const qsizetype threads = testing::processThreads();
        const qint64 memory = residentMemoryMiB().value_or(0);
        LoopTurns loop;
        attack(loop);
        const Figures figures{logBytes() - logBefore, loop.longestPauseMs(), testing::openDescriptors() - descriptors,
                              testing::processThreads() - threads, residentMemoryMiB().value_or(0) - memory};
        std::cout << name << ": log +" << figures.logBytes << " bytes, longest pause of the loop "
                  << figures.longestPauseMs << " ms, descriptors " << figures.descriptors << ", threads "
                  << figures.threads << ", resident memory " << figures.memoryMiB << " MiB\n";
        return figures;
    }
};

// Each message is read and does what it does, but the log keeps a few lines of
// each kind a minute and counts the rest, with long texts cut.
TEST_F(RemoteSessionHostileHost, MessagesTheViewerTakesAreLoggedAFewTimesAMinuteHoweverMany) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    int modes = 0;
    const QString largest = testing::displayModesOfTheLargestMessage(800, false, &modes);
    const QString candidate = QStringLiteral("candidate:1 1 udp 2122260223 127.0.0.1 9 typ host ") + QString(600, u'x');
    struct Flood {
        const char* name;
        int count;
        // What each logged line carries, and the kind its window counts under.
        QString line;
        QString kind;
        std::function<bool(int)> send;
    };
    const std::vector<Flood> floods{
        {"display_change_result", 2000, QStringLiteral("Host display change result"),
         QStringLiteral("Host display change result"),
         [&](int index) {
             return host->sendToViewer(
                 QStringLiteral(R"({"type":"display_change_result","ok":true,"width":%1,"height":1})").arg(index));
         }},
        {"monitor_info", 2000, QStringLiteral("Host monitor info"), QStringLiteral("Host monitor info"),
         [&](int index) {
             return host->sendToViewer(
                 QStringLiteral(R"({"type":"monitor_info","count":2,"index":%1})").arg(index % 2));
         }},
        {"display_modes of 64 KiB", 40, QStringLiteral("Received 64 host display modes"),
         QStringLiteral("Received host display modes"), [&](int) { return host->sendToViewer(largest); }},
        {"trickled ICE candidates of 650 bytes", 300, QStringLiteral("Received remote ICE candidate"),
         QStringLiteral("Received remote ICE candidate"), [&](int) { return host->sendIceCandidate(candidate); }},
    };
    int marker = 0;
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const qsizetype before = recorded(flood.line, flood.kind);
        const qsizetype linesBefore = harness.logLines().filter(flood.line).size();
        int windows = 1;
        measure(flood.name, [&](LoopTurns& loop) {
            for (int index = 0; index < flood.count; ++index) ASSERT_TRUE(flood.send(index));
            loop.restart();
            ASSERT_TRUE(cursorAt(++marker));
            // Candidates come through the service, beside the channel; once the
            // session's queue is through, the window ends and counts them.
            waitUntil([] { return false; }, 1s);
            ASSERT_TRUE(waitUntil(
                [&] {
                    harness.clock.advance(PeerRefusalLog::kWindow);
                    ++windows;
                    if (recorded(flood.line, flood.kind) - before == flood.count) return true;
                    waitUntil([] { return false; }, 1s);
                    return false;
                },
                60s));
        });
        EXPECT_LE(harness.logLines().filter(flood.line).size() - linesBefore, windows * PeerRefusalLog::kLinesPerWindow)
            << "a line per message would be " << flood.count;
    }
    ASSERT_EQ(opened->hostDisplayModes().size(), kMaximumHostDisplayModes);
    EXPECT_EQ(opened->hostDisplayModes().front(), (HostDisplayMode{800 + modes - 1, 600 + (modes - 1) % 7, 60}))
        << "the largest are kept, largest first";
    EXPECT_GE(logged(QStringLiteral("Ignoring %1 host display modes beyond 64").arg(modes - 64)), 1);
    EXPECT_EQ(opened->state().status, SessionStatus::Connected);
}

// A host that ignores the 64 KiB the viewer announced: each larger message is
// refused once, as a whole, and the session reads on.
TEST_F(RemoteSessionHostileHost, AMessageOverTheAnnouncedSizeIsRefusedOnceAsAWhole) {
    RemoteSessionNotifier* opened = openWithHost({.messageSize = 16u << 20});
    ASSERT_NE(opened, nullptr);
    const QString largest = testing::displayModesOfTheLargestMessage();
    // `text` grown to `bytes` by a key of its own.
    const auto padded = [](QString text, qsizetype bytes) {
        const QString pad = QStringLiteral(R"(,"pad":"")");
        text.insert(text.size() - 1, pad);
        text.insert(text.size() - 2, QString(bytes - text.size(), u'p'));
        return text;
    };
    const QString oversized[] = {padded(largest, 66'000),
                                 padded(QStringLiteral(R"({"type":"tcp_transfer_info"})"), 130'000),
                                 padded(largest, 800 << 10)};
    const QString refused = QStringLiteral("Dropping oversized input-channel message");
    const QString unread = QStringLiteral("Failed to handle input channel message");
    int marker = 0;
    const Figures figures = measure("messages over the size", [&](LoopTurns& loop) {
        for (const QString& text : oversized) {
            SCOPED_TRACE(text.size());
            const qsizetype refusedBefore = logged(refused);
            const qsizetype unreadBefore = logged(unread);
            ASSERT_TRUE(host->sendToViewer(text));
            loop.restart();
            ASSERT_TRUE(waitUntil([&] { return logged(refused) > refusedBefore; }));
            // Its pieces mostly arrive together; the first message after them may
            // go as its last piece.
            waitUntil([] { return false; }, 300ms);
            EXPECT_EQ(logged(refused) - refusedBefore, 1) << "refused once, as a whole";
            EXPECT_EQ(logged(unread), unreadBefore) << "no piece was read as a message";
            int taken = 0;
            while (!cursorAt(++marker, 2s)) {
                ASSERT_LT(marker, 20);
                ++taken;
            }
            // The engine can hand a message written meanwhile over amid the
            // pieces. Taken for their end, it lets the pieces after it count as
            // one more refused message, or their last one be read as a message.
            EXPECT_LE(logged(refused) - refusedBefore - 1 + logged(unread) - unreadBefore, taken)
                << "pieces counted again with no message taken for their end";
        }
    });
    EXPECT_TRUE(opened->hostDisplayModes().isEmpty());
    EXPECT_LE(figures.logBytes, 2048);
    ASSERT_TRUE(host->sendToViewer(largest));
    EXPECT_TRUE(waitUntil([&] { return opened->hostDisplayModes().size() == kMaximumHostDisplayModes; }))
        << "a message of the announced size is read";
}

// Hundreds of channels with long labels: a handful are taken, a few more
// closed, and then the connection ends, as each channel costs the viewer
// threads until its connection goes.
TEST_F(RemoteSessionHostileHost, ChannelsBeyondTheHandfulAHostOpensAreClosedAndThenTheConnectionEnds) {
    RemoteSessionNotifier* opened = openWithHost();
    ASSERT_NE(opened, nullptr);
    constexpr int kChannels = 100;
    const std::string label(1024, 'l');
    const qsizetype threadsBefore = testing::processThreads();
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
    const Figures figures = measure("100 host-opened channels", [&](LoopTurns& loop) {
        for (int index = 0; index < kChannels; ++index) {
            auto channel = host->peer()->createDataChannel(label + std::to_string(index));
            ASSERT_TRUE(channel) << index;
            channels.push_back(*channel);
        }
        loop.restart();
        ASSERT_TRUE(waitUntil([&] { return opened->state().status == SessionStatus::Error; }, 120s));
    });
    // The host's end of each channel lives in this process too: its threads go
    // with the host.
    channels.clear();
    host.reset();
    EXPECT_TRUE(waitUntil([&] { return testing::processThreads() <= threadsBefore + 16; }, 30s))
        << testing::processThreads() - threadsBefore << " threads more than before the host opened its channels";
    std::cout << "threads the viewer holds once the host has gone: " << testing::processThreads() - threadsBefore
              << '\n';
    EXPECT_EQ(opened->state().errorMessage, QStringLiteral("Connection lost"));
    EXPECT_EQ(logged(QStringLiteral("Ending the main connection: its host opened 16 data channels")), 1);
    EXPECT_EQ(logged(QStringLiteral("Closing data channel ")), PeerRefusalLog::kLinesPerWindow);
    EXPECT_FALSE(harness.logLines().join(u'\n').contains(QString::fromStdString(label.substr(0, 100))))
        << "labels are logged cut";
    EXPECT_LE(figures.logBytes, 16'384);
}

// The same on the file channel, where a host's same-LAN offer of 130 KB was
// never read: it is refused once, and none of its pieces is taken for a message
// of its own.
TEST(ViewerFileChannelOfAHostileHost, AMessageOverTheAnnouncedSizeIsRefusedOnceAsAWhole) {
    webrtc::PeerConnectionFactory factory(webrtc::EngineOptions{.audioOutput = ""});
    webrtc::testing::LoopbackPeers peers(factory);
    peers.ignoreAnnouncedMessageSize(16u << 20);
    std::string error;
    const auto channels = peers.negotiateChannel("file-bulk", &error);
    ASSERT_TRUE(channels) << error;
    testing::FakeClock clock;
    FileTransferNotifier viewer(clock, [] { return QStringList{}; });
    viewer.setFileChannel(channels->answerer);
    testing::WarningCapture warnings;
    const std::string offer =
        R"({"type":"tcp_transfer_info","token":"t","port":4100,"addresses":[)" + std::string(130'000, ' ') + "]}";
    ASSERT_TRUE(channels->offerer->send(std::string_view(offer)));
    ASSERT_TRUE(waitUntil([&] { return !warnings.warnings().filter(QStringLiteral("Dropping oversized")).isEmpty(); }));
    waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("Dropping oversized file message")).size(), 1);
    EXPECT_TRUE(warnings.warnings().filter(QStringLiteral("Failed to parse file message")).isEmpty());
    webrtc::testing::await(peers.closeOfferer());
}

}  // namespace
}  // namespace lumaris::app
