#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMimeData>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

#include "await_task.hpp"
#include "core/clipboard_image_chunk.hpp"
#include "core/system_clipboard_io.hpp"
#include "event_wait.hpp"
#include "fake_clock.hpp"
#include "host/host_clipboard_sync.hpp"
#include "host/host_viewer_records.hpp"
#include "loopback_peers.hpp"
#include "memory_clipboard_io.hpp"
#include "memory_preference_store.hpp"
#include "session/remote_session_clipboard.hpp"
#include "x_selection_owner.hpp"
#include "xvfb_display.hpp"

// The viewer's clipboard synchronisation on the clipboard of this test program's X server, against
// the host's own clipboard mirror (its clipboard in memory) over an "input-reliable" channel
// between two peers on loopback: what crosses, what must not come back, and what a remote update,
// a stop, a closed channel or a stalled send buffer does to a local image being sent.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using lumaris::testing::XSelectionOwner;
using testing::waitUntil;
using testing::waitWithin;

QStringList gViewerClipboardLog;

void recordViewerClipboardLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (QByteArrayView(context.category) != "RemoteSession") return;
    gViewerClipboardLog << (type == QtWarningMsg ? QStringLiteral("warning ") : QStringLiteral("info ")) + message;
}

// Opaque bytes that begin like a PNG: neither side looks inside.
QByteArray pngBytes(qsizetype size, int seed) {
    QByteArray png(size, '\0');
    for (qsizetype i = 0; i < size; ++i) png[i] = static_cast<char>((i * 131 + seed * 17 + 7) % 251);
    png.replace(0, 8, QByteArray("\x89PNG\r\n\x1a\n", 8));
    return png;
}

QClipboard& xClipboard() {
    return *QGuiApplication::clipboard();
}

QByteArray viewerImage() {
    const QMimeData* offered = xClipboard().mimeData();
    return offered ? offered->data(QStringLiteral("image/png")) : QByteArray();
}

// Another application on the test's X server takes the clipboard with `text`.
std::unique_ptr<XSelectionOwner> ownClipboard(
    const std::string& text, XSelectionOwner::Behaviour behaviour = XSelectionOwner::Behaviour::Answer) {
    return XSelectionOwner::start(testing::xvfbDisplay()->toStdString(), "UTF8_STRING", text, behaviour);
}

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

QString formatOf(const QByteArray& message) {
    return QJsonDocument::fromJson(message).object().value(u"format").toString();
}

class ViewerClipboardTest : public ::testing::Test {
public:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        gViewerClipboardLog.clear();
        previousHandler_ = qInstallMessageHandler(recordViewerClipboardLog);
        xClipboard().clear();
        factory_ = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
        peers_ = std::make_unique<webrtc::testing::LoopbackPeers>(*factory_);
        std::string error;
        const auto channels = peers_->negotiateChannel("input-reliable", &error);
        ASSERT_TRUE(channels) << error;
        hostChannel = channels->offerer;
        viewerChannel = channels->answerer;
        QObject::connect(hostChannel.get(), &webrtc::DataChannel::messageReceived, hostChannel.get(),
                         [this](const webrtc::DataChannelMessage& message) {
                             const QByteArray text(message.text().data(),
                                                   static_cast<qsizetype>(message.text().size()));
                             toHost << text;
                             hostSync.handleMessage(QJsonDocument::fromJson(text).object());
                         });
        // As the session's channel handler hands the host's clipboard messages on.
        QObject::connect(viewerChannel.get(), &webrtc::DataChannel::messageReceived, viewerChannel.get(),
                         [this](const webrtc::DataChannelMessage& message) {
                             const QByteArray text(message.text().data(),
                                                   static_cast<qsizetype>(message.text().size()));
                             toViewer << text;
                             if (viewer) viewer->enqueueIncomingClipboard(QJsonDocument::fromJson(text).object());
                         });
    }

    void TearDown() override {
        viewer.reset();
        if (peers_) webrtc::testing::await(peers_->closeOfferer());
        hostChannel.reset();
        viewerChannel.reset();
        peers_.reset();
        factory_.reset();
        if (previousHandler_) qInstallMessageHandler(previousHandler_);
    }

    // The viewer's synchronisation, started against the channel; a fixed send-buffer reading
    // holds a chunked send in its drain until the test lets it go.
    void startViewer(Clock& clock, std::optional<std::uint64_t>* buffered = nullptr) {
        RemoteSessionClipboardContext context{.clock = clock,
                                              .tracker = tracker,
                                              .settings = settings,
                                              .sessionWorkBlocked = [] { return false; },
                                              .disposed = [] { return false; },
                                              .makeIo =
                                                  [this] {
                                                      auto io = std::make_unique<SystemClipboardIo>();
                                                      viewerIo = io.get();
                                                      return io;
                                                  }};
        if (buffered) {
            context.bufferedAmount = [buffered](const webrtc::DataChannel& channel) {
                return buffered->value_or(channel.bufferedAmount());
            };
        }
        viewer.reset();
        viewerIo = nullptr;
        viewer = std::make_unique<RemoteSessionClipboard>(std::move(context));
        viewer->startClipboardSync([this] { return viewerChannel; });
    }

    // Copies on the viewer's desktop, and waits until the viewer's clipboard has seen the change, so
    // that the next poll reads.
    void copyTextOnViewer(const QString& text) {
        copyOnViewer([&] { xClipboard().setText(text); });
    }
    void copyImageOnViewer(const QByteArray& png) {
        copyOnViewer([&] {
            auto item = std::make_unique<QMimeData>();
            item->setData(QStringLiteral("image/png"), png);
            xClipboard().setMimeData(item.release());
        });
    }
    void copyOnViewer(const std::function<void()>& copy) {
        const std::optional<std::uint64_t> before = viewerIo ? viewerIo->changeCount() : std::nullopt;
        copy();
        if (before) {
            ASSERT_TRUE(waitUntil([&] { return viewerIo->changeCount() != before; }));
        }
    }

    // One viewer poll to its end; answers what it sent, once as many messages as it reported
    // sending have reached the host and the host had its turn to write them.
    QList<QByteArray> viewerPoll() {
        const qsizetype before = toHost.size();
        const qsizetype logBefore = gViewerClipboardLog.size();
        EXPECT_TRUE(waitWithin(viewer->pollClipboard(), 60s));
        const qsizetype reported = messagesReportedSince(logBefore);
        EXPECT_TRUE(waitUntil([&] { return toHost.size() >= before + reported; }, 60s));
        // The host writes what arrived once its turn comes.
        hostClock.advance(HostClipboardSync::kApplyInterval);
        return toHost.mid(before);
    }
    static qsizetype messagesReportedSince(qsizetype logIndex) {
        static const QRegularExpression chunked(QStringLiteral(R"(sent to host \(\d+ bytes, (\d+) chunks\)$)"));
        qsizetype messages = 0;
        for (const QString& line : gViewerClipboardLog.mid(logIndex)) {
            if (!line.startsWith(u"info Clipboard") || !line.contains(u"sent to host")) continue;
            const QRegularExpressionMatch match = chunked.match(line);
            messages += match.hasMatch() ? match.captured(1).toInt() : 1;
        }
        return messages;
    }
    // One poll of the host's clipboard to its end; true when it sent something.
    bool hostPoll() { return waitWithin(hostSync.pollOnce()).value_or(false); }
    // Everything the host's last poll sent has been applied by the viewer.
    bool viewerApplied(qsizetype messages) {
        return waitUntil([&] { return toViewer.size() >= messages && tracker.inFlight() == 0; }, 60s);
    }
    bool logged(const QString& line) const { return gViewerClipboardLog.contains(line); }

    testing::MemoryPreferenceStore store;
    SettingsNotifier settings{store, ServiceUrlConfig{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")}};
    AsyncQuiescenceTracker tracker;
    SystemClock systemClock;
    testing::FakeClock hostClock;
    testing::MemoryClipboardIo hostClipboard;
    HostViewerRecords hostRecords{hostClock};
    HostClipboardSync hostSync{hostClipboard, hostClock,
                               [this](const QByteArray& message) -> std::expected<void, QString> {
                                   const auto sent =
                                       hostChannel->send(std::string_view(message.constData(), message.size()));
                                   if (!sent) return std::unexpected(QString::fromStdString(sent.error().message()));
                                   return {};
                               },
                               hostRecords, QStringLiteral("viewer")};
    std::shared_ptr<webrtc::DataChannel> hostChannel;
    std::shared_ptr<webrtc::DataChannel> viewerChannel;
    std::unique_ptr<RemoteSessionClipboard> viewer;
    // The viewer's desktop clipboard, once its first poll made it.
    SystemClipboardIo* viewerIo = nullptr;
    QList<QByteArray> toHost;
    QList<QByteArray> toViewer;

private:
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers_;
    QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(ViewerClipboardTest, TextAndTheLargestImageCrossBothWaysAndNothingComesBack) {
    startViewer(systemClock);

    copyTextOnViewer(QStringLiteral("Grüße vom Viewer ✓"));
    ASSERT_EQ(viewerPoll().size(), 1);
    EXPECT_EQ(hostClipboard.content, ClipboardContent::text(QStringLiteral("Grüße vom Viewer ✓")));
    EXPECT_FALSE(hostPoll()) << "the host does not offer it back";
    EXPECT_TRUE(viewerPoll().isEmpty()) << "the same text is sent once";

    hostClipboard.content = ClipboardContent::text(QStringLiteral("copied on the host"));
    ASSERT_TRUE(hostPoll());
    ASSERT_TRUE(viewerApplied(1));
    EXPECT_EQ(xClipboard().text(), QStringLiteral("copied on the host"));
    EXPECT_TRUE(viewerPoll().isEmpty()) << "an applied text is not sent back";

    const QByteArray fromViewer = pngBytes(kClipboardPngMaximumBytes, 1);
    copyImageOnViewer(fromViewer);
    const QList<QByteArray> chunks = viewerPoll();
    EXPECT_EQ(chunks.size(), 147);
    ASSERT_EQ(hostClipboard.content, ClipboardContent::png(fromViewer));
    EXPECT_TRUE(logged(QStringLiteral("info Clipboard image sent to host (6290688 bytes, 147 chunks)")));
    EXPECT_FALSE(hostPoll());
    EXPECT_TRUE(viewerPoll().isEmpty());

    const QByteArray fromHost = pngBytes(kClipboardPngMaximumBytes, 2);
    const qsizetype before = toViewer.size();
    hostClipboard.content = ClipboardContent::png(fromHost);
    ASSERT_TRUE(hostPoll());
    ASSERT_TRUE(viewerApplied(before + 147));
    EXPECT_EQ(viewerImage(), fromHost);
    EXPECT_TRUE(logged(QStringLiteral("info Applied incoming clipboard (image)")));
    EXPECT_TRUE(viewerPoll().isEmpty()) << "an applied image is not sent back";
    EXPECT_FALSE(hostPoll());
}

TEST_F(ViewerClipboardTest, TextsLongerThanOneMessageCrossWholeBothWaysAndNotAtAllPastTheLargest) {
    startViewer(systemClock);
    // 70,000 bytes of UTF-8, with a two-byte character across the first chunk's end.
    const auto longText = [](char16_t letter) {
        return QString(43'007, letter) + QStringLiteral("ä") + QString(26'991, letter);
    };
    const QString fromViewer = longText(u'v');
    copyTextOnViewer(fromViewer);
    QStringList formats;
    for (const QByteArray& message : viewerPoll()) formats << formatOf(message);
    EXPECT_EQ(formats, (QStringList{"text_chunk", "text_chunk"}));
    EXPECT_EQ(hostClipboard.content, ClipboardContent::text(fromViewer));
    EXPECT_TRUE(logged(QStringLiteral("info Clipboard text sent to host (70000 bytes, 2 chunks)")));
    EXPECT_FALSE(hostPoll()) << "the host does not offer it back";

    const QString fromHost = longText(u'h');
    const qsizetype before = toViewer.size();
    hostClipboard.content = ClipboardContent::text(fromHost);
    ASSERT_TRUE(hostPoll());
    ASSERT_TRUE(viewerApplied(before + 2));
    EXPECT_EQ(xClipboard().text(), fromHost);
    EXPECT_TRUE(viewerPoll().isEmpty()) << "an applied text is not sent back";

    copyTextOnViewer(QString(kClipboardTextMaximumBytes + 1, u'x'));
    EXPECT_TRUE(viewerPoll().isEmpty());
    EXPECT_TRUE(viewerPoll().isEmpty());
    EXPECT_EQ(gViewerClipboardLog.filter(QStringLiteral("too large to sync")),
              QStringList{QStringLiteral("warning Clipboard text is too large to sync (6290689 > 6290688 bytes)")})
        << "warned about once";
}

TEST_F(ViewerClipboardTest, PicturesOfOneLengthThatDifferOnlyAfterTheirBeginningCrossBothWays) {
    startViewer(systemClock);
    const QByteArray first = pngBytes(100'000, 5);
    QByteArray second = first;
    second[50'000] = static_cast<char>(second[50'000] ^ 0x01);
    for (const QByteArray& png : {first, second}) {
        const qsizetype before = toViewer.size();
        hostClipboard.content = ClipboardContent::png(png);
        ASSERT_TRUE(hostPoll()) << "the host offered a picture it took for the one before";
        ASSERT_TRUE(viewerApplied(before + 3));
        EXPECT_EQ(viewerImage(), png);
    }
    for (const QByteArray& png : {first, second}) {
        copyImageOnViewer(png);
        EXPECT_EQ(viewerPoll().size(), 3);
        EXPECT_EQ(hostClipboard.content, ClipboardContent::png(png));
    }
}

TEST_F(ViewerClipboardTest, ImagesGoWholeUpToTheSingleMessageLimitInChunksAboveAndNotAtAllPastTheLargest) {
    startViewer(systemClock);
    struct Case {
        const char* name;
        qsizetype size;
        QStringList formats;
    };
    const Case cases[] = {
        {"at the single-message limit", 43'008, {"image"}},
        {"one byte above it", 43'009, {"image_chunk", "image_chunk"}},
        {"one byte past the largest image", kClipboardPngMaximumBytes + 1, {}},
    };
    int seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray png = pngBytes(c.size, ++seed);
        copyImageOnViewer(png);
        QStringList formats;
        for (const QByteArray& message : viewerPoll()) formats << formatOf(message);
        EXPECT_EQ(formats, c.formats);
        if (!c.formats.isEmpty()) {
            EXPECT_EQ(hostClipboard.content, ClipboardContent::png(png));
        }
        EXPECT_TRUE(viewerPoll().isEmpty());
    }
    EXPECT_EQ(gViewerClipboardLog.filter(QStringLiteral("too large to sync")),
              QStringList{QStringLiteral("warning Clipboard image is too large to sync (6290689 > 6290688 bytes)")})
        << "warned about once";
}

// A local image is held in its send-buffer drain after its first chunks; then something happens.
TEST_F(ViewerClipboardTest, AnImageHeldInItsDrainEndsAsWhatHappenedMeanwhileDecides) {
    struct Case {
        const char* name;
        std::function<void(ViewerClipboardTest& test, testing::FakeClock& clock)> meanwhile;
        QString failure;
        // The local clipboard's image reaches the host on the next poll.
        bool imageSentNext;
    };
    const Case cases[] = {
        {"the host's text arrives and is applied",
         [](ViewerClipboardTest& test, testing::FakeClock&) {
             test.hostClipboard.content = ClipboardContent::text(QStringLiteral("the host's newer copy"));
             ASSERT_TRUE(test.hostPoll());
             ASSERT_TRUE(waitUntil([] { return xClipboard().text() == QStringLiteral("the host's newer copy"); }));
         },
         QStringLiteral("Clipboard snapshot was superseded by a remote update"), false},
        {"synchronisation stops and starts again",
         [](ViewerClipboardTest& test, testing::FakeClock&) {
             test.viewer->stopClipboardSync();
             test.viewer->startClipboardSync([&test] { return test.viewerChannel; });
         },
         QStringLiteral("Clipboard snapshot was superseded by a remote update"), true},
        {"the send buffer does not shrink for 15 s",
         [](ViewerClipboardTest&, testing::FakeClock& clock) {
             clock.advance(RemoteSessionClipboard::kDrainStallLimit);
         },
         QStringLiteral("Clipboard data channel send buffer stalled"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toHost.clear();
        toViewer.clear();
        hostClipboard.content.reset();
        gViewerClipboardLog.clear();
        testing::FakeClock clock;
        std::optional<std::uint64_t> buffered = RemoteSessionClipboard::kDrainStartBytes + 1;
        startViewer(clock, &buffered);
        const QByteArray png = pngBytes(1'000'000, 3);
        copyImageOnViewer(png);
        auto poll = viewer->pollClipboard();
        // Three chunks make the first 131,072 bytes.
        ASSERT_TRUE(waitUntil([&] { return toHost.size() >= 3; }));

        c.meanwhile(*this, clock);
        buffered = 0;
        clock.advance(RemoteSessionClipboard::kDrainCheckInterval);
        ASSERT_TRUE(waitWithin(std::move(poll)));
        EXPECT_TRUE(logged(QStringLiteral("warning Failed to send clipboard: ") + c.failure))
            << gViewerClipboardLog.join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return viewerChannel->bufferedAmount() == 0; }));
        EXPECT_EQ(toHost.size(), 3) << "nothing more of that image was sent";
        EXPECT_NE(hostClipboard.content, ClipboardContent::png(png));

        viewerPoll();
        EXPECT_EQ(hostClipboard.content == ClipboardContent::png(png), c.imageSentNext);
    }
}

TEST_F(ViewerClipboardTest, AnOwnerThatNeverAnswersHoldsNeitherTheLoopNorThePollPastTheReadLimit) {
    startViewer(systemClock);
    auto hanging = ownClipboard("never handed over", XSelectionOwner::Behaviour::Hang);
    ASSERT_TRUE(hanging);
    const auto done = std::make_shared<bool>(false);
    auto poll = markDone(viewer->pollClipboard(), done);
    bool turned = false;
    QTimer::singleShot(0, viewerChannel.get(), [&] { turned = true; });
    ASSERT_TRUE(waitUntil([&] { return turned; }));
    EXPECT_FALSE(*done) << "the loop turned only once the read was over";
    ASSERT_TRUE(waitUntil([&] { return *done; }, 30s)) << "the read never gave up";
    EXPECT_TRUE(toHost.isEmpty());

    // Once an owner answers, its text goes on the next poll.
    hanging.reset();
    const auto owner = ownClipboard("answered at last");
    ASSERT_TRUE(owner);
    ASSERT_EQ(viewerPoll().size(), 1);
    EXPECT_EQ(hostClipboard.content, ClipboardContent::text(QStringLiteral("answered at last")));
}

TEST_F(ViewerClipboardTest, TheClipboardIsReadOnlyOnceItsOwnerChanged) {
    startViewer(systemClock);
    const auto first = ownClipboard("first copy");
    ASSERT_TRUE(first);
    ASSERT_EQ(viewerPoll().size(), 1);
    // The first poll may come before the reader watches the owner, and then the next one reads too.
    EXPECT_TRUE(viewerPoll().isEmpty());
    const int asked = first->requests();
    EXPECT_GT(asked, 0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(viewerPoll().isEmpty());
    EXPECT_EQ(first->requests(), asked) << "polls read a clipboard that had not changed";

    const auto second = ownClipboard("second copy");
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitUntil([&] {
        viewerPoll();
        return hostClipboard.content == ClipboardContent::text(QStringLiteral("second copy"));
    })) << "the change of owner was not seen";
    EXPECT_EQ(first->requests(), asked);
}

// Through the X server, the loop would have to serve the content to its own reader, however large.
TEST_F(ViewerClipboardTest, WhatThisProcessPutOnTheClipboardIsReadWithoutTheLoopServingIt) {
    SystemClipboardIo io;
    const QString text(2'000'000, u'z');
    QByteArray png(300'000, 'p');
    for (const ClipboardContent& content : {ClipboardContent::text(text), ClipboardContent::png(png)}) {
        ASSERT_TRUE(content.asText() ? io.writeText(*content.asText()) : io.writeImage(*content.asPng()));
        auto reading = io.read();
        EXPECT_TRUE(reading.isReady()) << "the read waited for the loop";
        const auto read = waitWithin(std::move(reading));
        ASSERT_TRUE(read && *read && **read);
        EXPECT_TRUE(***read == content);
    }

    // Once another application owns it, it is read from that one.
    const auto owner = ownClipboard("another's copy");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(waitUntil([] { return !xClipboard().ownsClipboard(); }));
    const auto read = waitWithin(io.read());
    ASSERT_TRUE(read && *read && **read);
    EXPECT_EQ(***read, ClipboardContent::text(QStringLiteral("another's copy")));
    EXPECT_GT(owner->requests(), 0);
}

TEST_F(ViewerClipboardTest, UpdatesApplyOneAtATimeInArrivalOrderAndNoneQueuedBeforeAStop) {
    startViewer(systemClock);
    const auto text = [](const QString& text) {
        return QJsonObject{{"type", "clipboard"}, {"format", "text"}, {"text", text}};
    };
    viewer->enqueueIncomingClipboard(text(QStringLiteral("first")));
    viewer->enqueueIncomingClipboard(QJsonObject{{"type", "clipboard"}, {"text", QStringLiteral("second, no format")}});
    viewer->enqueueIncomingClipboard(
        QJsonObject{{"type", "clipboard"}, {"format", "rtf"}, {"text", QStringLiteral("x")}});
    EXPECT_TRUE(xClipboard().text().isEmpty()) << "applied on a later turn";
    ASSERT_TRUE(waitUntil([&] { return tracker.inFlight() == 0; }));
    EXPECT_EQ(xClipboard().text(), QStringLiteral("second, no format"));
    EXPECT_EQ(gViewerClipboardLog.filter(QStringLiteral("Applied incoming clipboard (text)")).size(), 2);

    viewer->enqueueIncomingClipboard(text(QStringLiteral("queued before the stop")));
    viewer->stopClipboardSync();
    ASSERT_TRUE(waitUntil([&] { return tracker.inFlight() == 0; }));
    EXPECT_EQ(xClipboard().text(), QStringLiteral("second, no format"));
}

TEST_F(ViewerClipboardTest, UpdatesFasterThanTheyApplyWaitInBoundedNumberAndTheLastOneWins) {
    startViewer(systemClock);
    for (int i = 0; i < 100; ++i) {
        viewer->enqueueIncomingClipboard(
            QJsonObject{{"type", "clipboard"}, {"format", "text"}, {"text", QStringLiteral("update %1").arg(i)}});
    }
    EXPECT_LE(tracker.inFlight(), RemoteSessionClipboard::kMaximumWaitingUpdates);
    ASSERT_TRUE(waitUntil([&] { return tracker.inFlight() == 0; }));
    EXPECT_EQ(xClipboard().text(), QStringLiteral("update 99"));
}

// A host that does not play by the rules writes on the real channel: pictures whose chunks never
// end, totals that lie, chunk counts no picture has, and more updates than the viewer applies.
// The viewer holds a bounded amount, applies none of it, and goes on with what comes next.
TEST_F(ViewerClipboardTest, AHostThatBreaksTheRulesHoldsTheViewerToBoundedMemoryAndTheSessionGoesOn) {
    testing::FakeClock clock;
    startViewer(clock);
    std::size_t mostInFlight = 0;
    std::size_t mostPartial = 0;
    QObject::connect(viewerChannel.get(), &webrtc::DataChannel::messageReceived, viewerChannel.get(), [&] {
        mostInFlight = std::max(mostInFlight, tracker.inFlight());
        mostPartial = std::max(mostPartial, viewer->partialIncomingContents());
    });
    const auto hostSends = [&](const QJsonObject& message) {
        const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
        return hostChannel->send(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))).has_value();
    };
    const auto chunk = [](const QString& transfer, qint64 index, qint64 count, qint64 total, const QByteArray& bytes) {
        return QJsonObject{{"type", "clipboard"},  {"format", "image_chunk"},
                           {"mime", "image/png"},  {"transfer_id", transfer},
                           {"chunk_index", index}, {"chunk_count", count},
                           {"total_bytes", total}, {"data", QString::fromLatin1(bytes.toBase64())}};
    };
    const QByteArray full(kClipboardChunkRawBytes, 'z');
    qsizetype sent = 0;
    // Twelve pictures of the largest size, each cut off after 20 of its 147 chunks.
    for (int picture = 0; picture < 12; ++picture) {
        const QString transfer = QUuid::createUuid().toString(QUuid::WithoutBraces);
        for (int index = 0; index < 20; ++index) {
            ASSERT_TRUE(hostSends(chunk(transfer, index, 147, kClipboardPngMaximumBytes, full)));
            ++sent;
        }
    }
    // Totals that lie, and counts of chunks no picture has.
    const QString liar = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(hostSends(chunk(liar, 0, 2, 43'009, full)));
    ASSERT_TRUE(hostSends(chunk(liar, 1, 2, 43'009, full)));
    ASSERT_TRUE(hostSends(
        chunk(QUuid::createUuid().toString(QUuid::WithoutBraces), 0, qint64(1) << 40, qint64(1) << 50, full)));
    sent += 3;
    // More whole updates than the viewer applies meanwhile.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(
            hostSends({{"type", "clipboard"}, {"format", "text"}, {"text", QStringLiteral("flood %1").arg(i)}}));
    }
    sent += 300;
    ASSERT_TRUE(waitUntil([&] { return toViewer.size() >= sent && tracker.inFlight() == 0; }, 120s));

    EXPECT_LE(mostPartial, ClipboardImageChunkReassembler::kMaximumPartialImages);
    EXPECT_LE(mostInFlight, RemoteSessionClipboard::kMaximumWaitingUpdates);
    EXPECT_EQ(xClipboard().text(), QStringLiteral("flood 299"));
    EXPECT_TRUE(
        logged(QStringLiteral("warning Rejected incoming clipboard image chunk: Clipboard chunks exceed "
                              "declared size")));
    EXPECT_TRUE(
        logged(QStringLiteral("warning Rejected incoming clipboard image chunk: Clipboard chunk metadata "
                              "exceeds limits")));
    // Pictures that never end are let go after 30 idle seconds.
    EXPECT_GT(viewer->partialIncomingContents(), 0u);
    clock.advance(ClipboardImageChunkReassembler::kIdleLifetime + RemoteSessionClipboard::kPollPeriod);
    EXPECT_EQ(viewer->partialIncomingContents(), 0u);

    // What the host sends next is applied as ever.
    hostClipboard.content = ClipboardContent::text(QStringLiteral("after the storm"));
    const qsizetype before = toViewer.size();
    ASSERT_TRUE(hostPoll());
    ASSERT_TRUE(viewerApplied(before + 1));
    EXPECT_EQ(xClipboard().text(), QStringLiteral("after the storm"));
}

TEST_F(ViewerClipboardTest, TheClipboardSettingTurnsSynchronisationOffAndTheCompanionBackOn) {
    startViewer(systemClock);
    settings.setClipboardSync(false);
    copyTextOnViewer(QStringLiteral("kept on the viewer"));
    EXPECT_TRUE(viewerPoll().isEmpty());
    hostClipboard.content = ClipboardContent::text(QStringLiteral("kept on the host"));
    ASSERT_TRUE(hostPoll());
    ASSERT_TRUE(viewerApplied(1));
    EXPECT_EQ(xClipboard().text(), QStringLiteral("kept on the viewer"));
    EXPECT_EQ(hostClipboard.content, ClipboardContent::text(QStringLiteral("kept on the host")));

    // Beside a GameStream session the setting's watch stops the poll, and on again it starts the
    // companion or, once the companion is there, the poll on its open channel.
    bool companionStarted = false;
    int companionStarts = 0;
    viewer->watchClipboardSettingForCompanion({.companionStarted = [&] { return companionStarted; },
                                               .startCompanionTransport = [&] { ++companionStarts; },
                                               .transport = [this] { return viewerChannel; }});
    settings.setClipboardSync(true);
    EXPECT_EQ(companionStarts, 1);
    settings.setClipboardSync(false);
    EXPECT_FALSE(viewer->isRunning());
    companionStarted = true;
    settings.setClipboardSync(true);
    EXPECT_TRUE(viewer->isRunning());
    EXPECT_EQ(companionStarts, 1);
    EXPECT_EQ(viewerPoll().size(), 1) << "a started poll sends the local clipboard once";
    EXPECT_EQ(hostClipboard.content, ClipboardContent::text(QStringLiteral("kept on the viewer")));

    viewer->releaseClipboardSettingWatch();
    settings.setClipboardSync(false);
    EXPECT_TRUE(viewer->isRunning());
}

}  // namespace
}  // namespace lumaris::app
