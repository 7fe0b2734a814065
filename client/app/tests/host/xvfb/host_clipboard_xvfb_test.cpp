#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMimeData>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <memory>

#include "await_task.hpp"
#include "core/system_clipboard_io.hpp"
#include "host/host_clipboard_service.hpp"
#include "host_webrtc_harness.hpp"
#include "memory_clipboard_io.hpp"
#include "x_selection_owner.hpp"
#include "xvfb_display.hpp"

// The clipboard of this test program's X server, synchronised by host mode with a viewer's own
// synchronisation over the clipboard channel of a GameStream viewer's data companion: text and
// images cross both ways, and nothing that arrives is sent back.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using lumaris::testing::XSelectionOwner;
using testing::waitUntil;

[[maybe_unused]] const bool kSyntheticDisplayForClipboard = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

const QString kClipboardViewer = QStringLiteral("viewer-gs");
const QString kClipboardSession = QStringLiteral("session-1");

// A PNG of noise, so that it does not compress below a few chunks.
QByteArray noisePng(int side, quint32 seed) {
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) image.setPixel(x, y, random.generate() | 0xff000000u);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Another application on the test's X server takes the clipboard with `text`.
std::unique_ptr<XSelectionOwner> ownClipboard(
    const std::string& text, XSelectionOwner::Behaviour behaviour = XSelectionOwner::Behaviour::Answer) {
    return XSelectionOwner::start(testing::xvfbDisplay()->toStdString(), "UTF8_STRING", text, behaviour);
}

QClipboard& xClipboard() {
    return *QGuiApplication::clipboard();
}

class HostClipboardXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        ASSERT_TRUE(h.start());
        started_ = true;
        service = std::make_unique<HostClipboardService>(HostClipboardServiceParts{
            .clock = h.clock,
            .records = h.records,
            .clipboardSyncEnabled = [this] { return syncEnabled; },
            .makeIo =
                [this] {
                    auto io = std::make_unique<SystemClipboardIo>();
                    hostIo = io.get();
                    return io;
                },
        });
        service->attach(*h.host, *h.transport);
        h.clipboard = service.get();
        xClipboard().clear();
    }

    void TearDown() override {
        companion.reset();
        if (started_) h.stopHosting();
        h.clipboard = nullptr;
    }

    // A GameStream viewer with its data companion, whose clipboard channel is open at both ends.
    void openClipboardChannel() {
        ASSERT_TRUE(h.startHosting());
        h.sendFromViewer(QStringLiteral("ConnectionRequest"),
                         h.connectionRequest(kClipboardViewer, kClipboardSession, true));
        ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("ConnectionResponse"), 1));
        companion = std::make_unique<testing::TestHostViewer>(h, *h.factory, kClipboardViewer, kClipboardSession,
                                                              QStringLiteral("data"));
        h.sendFromViewer(QStringLiteral("StartDataTransport"),
                         {{"viewer_id", kClipboardViewer}, {"session_id", kClipboardSession}});
        ASSERT_TRUE(waitUntil(
            [&] {
                companion->pump();
                const auto channel = companion->channel("clipboard");
                return channel && channel->state() == webrtc::DataChannelState::Open;
            },
            20s))
            << h.hostLog().join(u'\n').toStdString();
        viewerChannel = companion->channel("clipboard");
        ASSERT_TRUE(waitUntil([&] { return service->clipboardSync() != nullptr; }));
    }

    // Hands what reached the viewer to the viewer's synchronisation; answers how many came so far.
    qsizetype deliverToViewer() {
        for (; delivered_ < companion->clipboardMessages.size(); ++delivered_) {
            viewer.handleMessage(QJsonDocument::fromJson(companion->clipboardMessages[delivered_].toUtf8()).object());
        }
        return delivered_;
    }
    // Copies on the host's desktop, and waits until host mode's clipboard has seen the change, so
    // that the next poll reads.
    void copyOnHost(const std::function<void()>& copy) {
        const std::optional<std::uint64_t> before = hostIo ? hostIo->changeCount() : std::nullopt;
        copy();
        if (before) {
            ASSERT_TRUE(waitUntil([&] { return hostIo->changeCount() != before; }));
        }
    }

    // One period of the host's poll, and the poll it started to its end.
    void hostPoll() {
        h.clock.advance(HostClipboardSync::kPollPeriod);
        h.drainPostedEvents();
        ASSERT_TRUE(waitUntil(
            [&] { return service->clipboardSync() == nullptr || !service->clipboardSync()->isPolling(); }, 30s));
    }
    // One poll of the viewer's clipboard; true when it sent something.
    bool viewerPoll() { return testing::waitWithin(viewer.pollOnce()).value_or(false); }
    QStringList formatsReachedViewer(qsizetype from) const {
        QStringList formats;
        for (qsizetype i = from; i < companion->clipboardMessages.size(); ++i) {
            formats << QJsonDocument::fromJson(companion->clipboardMessages[i].toUtf8())
                           .object()
                           .value(u"format")
                           .toString();
        }
        formats.removeDuplicates();
        return formats;
    }
    // A record of the named logger.
    bool logged(const QString& logger, const QString& text) {
        return waitUntil([&] { return !h.logLines().filter(QStringLiteral("[%1] %2").arg(logger, text)).isEmpty(); });
    }

    testing::HostWebRtcHarness h;
    bool syncEnabled = true;
    std::unique_ptr<HostClipboardService> service;
    // Host mode's desktop clipboard, once it is made.
    SystemClipboardIo* hostIo = nullptr;
    std::unique_ptr<testing::TestHostViewer> companion;
    std::shared_ptr<webrtc::DataChannel> viewerChannel;
    testing::MemoryClipboardIo viewerClipboard;
    HostClipboardSync viewer{viewerClipboard, h.clock,
                             [this](const QByteArray& message) -> std::expected<void, QString> {
                                 const auto sent =
                                     viewerChannel->send(std::string_view(message.constData(), message.size()));
                                 if (!sent) return std::unexpected(QString::fromStdString(sent.error().message()));
                                 return {};
                             },
                             h.records, QStringLiteral("host")};

private:
    qsizetype delivered_ = 0;
    bool started_ = false;
};

TEST_F(HostClipboardXvfbTest, TextAndImagesCrossBothWaysAndNothingComesBack) {
    openClipboardChannel();
    EXPECT_TRUE(logged(QStringLiteral("HostService"), QStringLiteral("Clipboard sync started")));

    // Viewer to host: text lands on the X clipboard, and the host's next poll does not offer it back.
    const QString greeting = QStringLiteral("Grüße vom Viewer ✓");
    viewerClipboard.content = ClipboardContent::text(greeting);
    ASSERT_TRUE(viewerPoll());
    ASSERT_TRUE(waitUntil([&] { return xClipboard().text() == greeting; }));
    hostPoll();

    // Host to viewer: an image copied on the host reaches the viewer in chunks; the first message
    // the viewer sees is of that image, so the text was not echoed before it.
    const QByteArray hostImage = noisePng(200, 1);
    auto copied = std::make_unique<QMimeData>();
    copied->setData(QStringLiteral("image/png"), hostImage);
    copyOnHost([&] { xClipboard().setMimeData(copied.release()); });
    hostPoll();
    ASSERT_TRUE(waitUntil([&] {
        deliverToViewer();
        return viewerClipboard.content == ClipboardContent::png(hostImage);
    }));
    EXPECT_GT(companion->clipboardMessages.size(), 1);
    EXPECT_EQ(formatsReachedViewer(0), QStringList{"image_chunk"});
    EXPECT_FALSE(viewerPoll()) << "the viewer does not send the image back";

    // Viewer to host: an image lands on the X clipboard as a PNG item, byte for byte.
    const QByteArray viewerImage = noisePng(160, 2);
    viewerClipboard.content = ClipboardContent::png(viewerImage);
    ASSERT_TRUE(viewerPoll());
    ASSERT_TRUE(waitUntil([&] {
        const QMimeData* offered = xClipboard().mimeData();
        return offered && offered->data(QStringLiteral("image/png")) == viewerImage;
    }));
    EXPECT_TRUE(logged(QStringLiteral("HostClipboard"),
                       QStringLiteral("Applied incoming clipboard (image, %1 B)").arg(viewerImage.size())));
    const qsizetype before = deliverToViewer();
    hostPoll();

    // A later copy on the host is the next thing the viewer sees: the viewer's image never came back.
    copyOnHost([] { xClipboard().setText(QStringLiteral("copied on the host")); });
    hostPoll();
    ASSERT_TRUE(waitUntil([&] {
        deliverToViewer();
        return viewerClipboard.content == ClipboardContent::text(QStringLiteral("copied on the host"));
    }));
    EXPECT_EQ(companion->clipboardMessages.size(), before + 1);
    EXPECT_EQ(formatsReachedViewer(before), QStringList{"text"});
}

TEST_F(HostClipboardXvfbTest, AnOwnerThatNeverAnswersHoldsNeitherTheLoopNorThePollPastTheReadLimit) {
    openClipboardChannel();
    auto hanging = ownClipboard("never handed over", XSelectionOwner::Behaviour::Hang);
    ASSERT_TRUE(hanging);
    h.clock.advance(HostClipboardSync::kPollPeriod);
    EXPECT_TRUE(service->clipboardSync()->isPolling()) << "the poll held the loop until the read was over";
    ASSERT_TRUE(waitUntil([&] { return !service->clipboardSync()->isPolling(); }, 30s)) << "the read never gave up";
    EXPECT_TRUE(logged(QStringLiteral("HostClipboard"),
                       QStringLiteral("Could not read the local clipboard: No answer from the clipboard's owner "
                                      "within 2000 ms")));

    hanging.reset();
    const auto owner = ownClipboard("answered at last");
    ASSERT_TRUE(owner);
    hostPoll();
    ASSERT_TRUE(waitUntil([&] {
        deliverToViewer();
        return viewerClipboard.content == ClipboardContent::text(QStringLiteral("answered at last"));
    }));
}

TEST_F(HostClipboardXvfbTest, TheClipboardIsReadOnlyOnceItsOwnerChanged) {
    openClipboardChannel();
    const auto first = ownClipboard("first copy");
    ASSERT_TRUE(first);
    // The first poll may come before the reader watches the owner, and then the next one reads too.
    hostPoll();
    hostPoll();
    ASSERT_TRUE(waitUntil([&] {
        deliverToViewer();
        return viewerClipboard.content == ClipboardContent::text(QStringLiteral("first copy"));
    }));
    const int asked = first->requests();
    for (int i = 0; i < 5; ++i) hostPoll();
    EXPECT_EQ(first->requests(), asked) << "polls read a clipboard that had not changed";
    EXPECT_EQ(deliverToViewer(), 1);

    const auto second = ownClipboard("second copy");
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitUntil([&] {
        hostPoll();
        deliverToViewer();
        return viewerClipboard.content == ClipboardContent::text(QStringLiteral("second copy"));
    })) << "the change of owner was not seen";
    EXPECT_EQ(first->requests(), asked);
}

TEST_F(HostClipboardXvfbTest, WithSynchronisationOffInTheSettingsAChannelOpeningStopsTheRunningOne) {
    openClipboardChannel();
    syncEnabled = false;
    service->startClipboardSync(*viewerChannel, h.host->lifecycleGeneration());
    EXPECT_EQ(service->clipboardSync(), nullptr);
    EXPECT_TRUE(logged(QStringLiteral("HostService"), QStringLiteral("Clipboard sync is off in settings")));

    copyOnHost([] { xClipboard().setText(QStringLiteral("not shared")); });
    hostPoll();
    EXPECT_EQ(xClipboard().text(), QStringLiteral("not shared"));
    EXPECT_EQ(deliverToViewer(), 0);
}

}  // namespace
}  // namespace lumaris::app
