/*
 * Checks clipboard sharing between the host and one viewer in both directions. A poll reads the
 * clipboard, compares it with what was last offered or received and sends it through a callback,
 * in chunks if it is large. An incoming message is written at once or waits for the next write
 * turn, and is remembered so that a later poll does not return it. The fixture's clock drives
 * polls and write turns, and a message handler collects the log lines, so tests can check what was
 * sent, written and logged.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include <vector>

#include "await_task.hpp"
#include "core/clipboard_image_chunk.hpp"
#include "fake_clock.hpp"
#include "host/host_clipboard_sync.hpp"
#include "memory_clipboard_io.hpp"
#include "qt_printers.hpp"

// The host's clipboard synchronisation with one viewer, on a clipboard held in memory: what a
// poll offers, what an incoming message writes, and that nothing written comes back.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Global because a Qt message handler is a plain function that cannot carry a pointer to the
// fixture.
QStringList gClipboardLog;

// Keeps only the clipboard category and puts the level in front, so expected lines check both.
// Anything that is not a warning is marked as info.
void recordClipboardLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (QByteArrayView(context.category) != "HostClipboard") return;
    gClipboardLog << (type == QtWarningMsg ? QStringLiteral("warning ") : QStringLiteral("info ")) + message;
}

// Fills the buffer with a fixed pattern that starts 7, 138, 18 and repeats every 251 bytes, so
// lost or misplaced bytes tend to show up in a comparison. There is no PNG header: the bytes only
// have to survive the transport.
QByteArray pngOfSize(qsizetype size) {
    QByteArray png(size, '\0');
    for (qsizetype i = 0; i < size; ++i) png[i] = static_cast<char>((i * 131 + 7) % 251);
    return png;
}

QJsonObject textMessage(const QString& text) {
    return {{"type", "clipboard"}, {"format", "text"}, {"text", text}};
}

class HostClipboardSyncTest : public ::testing::Test {
protected:
    // The log outlives each test, so it is emptied before the handler starts to fill it.
    void SetUp() override {
        gClipboardLog.clear();
        previous_ = qInstallMessageHandler(recordClipboardLog);
    }
    // Puts the earlier handler back, so messages logged after the test go where they went before.
    void TearDown() override { qInstallMessageHandler(previous_); }

    // One poll to its end; true when it sent something.
    bool poll() { return testing::waitWithin(sync.pollOnce()).value_or(false); }

    QList<QJsonObject> sentMessages() const {
        QList<QJsonObject> messages;
        for (const QByteArray& text : sent) messages << QJsonDocument::fromJson(text).object();
        return messages;
    }

    // The synchronisation is built from the clock, the clipboard and the records, and its callback
    // uses the sent list and the refusal. They are declared before it, so they exist when it is
    // built and are destroyed after it.
    testing::FakeClock clock;
    testing::MemoryClipboardIo io;
    std::vector<QByteArray> sent;
    // Refuses every message while set, as a channel refuses one too large for it.
    std::optional<QString> refusal;
    HostViewerRecords records{clock};
    HostClipboardSync sync{io, clock,
                           [this](const QByteArray& message) -> std::expected<void, QString> {
                               if (refusal) return std::unexpected(*refusal);
                               sent.push_back(message);
                               return {};
                           },
                           records, QStringLiteral("viewer-1")};

private:
    QtMessageHandler previous_ = nullptr;
};

// Both texts have five characters, so a comparison by length alone would miss the second. The
// first message is compared as raw text, which fixes the order of its keys; parsing it would lose
// that order.
TEST_F(HostClipboardSyncTest, ATextIsOfferedOnceAndADifferentTextOfTheSameLengthAgain) {
    EXPECT_FALSE(poll()) << "an empty clipboard offers nothing";
    io.content = ClipboardContent::text(QStringLiteral("alpha"));
    EXPECT_TRUE(poll());
    EXPECT_FALSE(poll());
    io.content = ClipboardContent::text(QStringLiteral("bravo"));
    EXPECT_TRUE(poll());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"type":"clipboard","format":"text","text":"alpha"})");
    EXPECT_EQ(sentMessages()[1], textMessage(QStringLiteral("bravo")));
}

TEST_F(HostClipboardSyncTest, APictureOfTheSameLengthThatBeginsAlikeIsOfferedToo) {
    const QByteArray first = pngOfSize(100'000);
    QByteArray second = first;
    // Flips one bit of the last byte, so length and beginning stay equal and the change shows only
    // if the whole content counts.
    second[99'999] = static_cast<char>(second[99'999] ^ 0x01);
    io.content = ClipboardContent::png(first);
    EXPECT_TRUE(poll());
    const std::size_t chunks = sent.size();
    io.content = ClipboardContent::png(second);
    EXPECT_TRUE(poll());
    EXPECT_EQ(sent.size(), 2 * chunks);
}

// Sends 70'000 bytes out in two chunks, takes the same text in by the same route, and then tries a
// text one byte above the largest allowed.
TEST_F(HostClipboardSyncTest, ATextLongerThanOneMessageGoesInChunksBothWaysAndNotAtAllPastTheLargest) {
    // A two-byte character across the first chunk's end.
    const QString longText = QString(43'007, u'a') + QStringLiteral("ä") + QString(26'991, u'b');
    // 43'007 single bytes, two for the "ä" and 26'991 more make 70'000. The "ä" starts as the last
    // byte of the first chunk, so the chunks must be joined before the text is decoded.
    ASSERT_EQ(longText.toUtf8().size(), 70'000);
    io.content = ClipboardContent::text(longText);
    EXPECT_TRUE(poll());
    ClipboardImageChunkReassembler viewer(clock);
    ClipboardImageChunkResult result;
    for (const QJsonObject& message : sentMessages()) {
        EXPECT_EQ(message.value(u"format"), QStringLiteral("text_chunk"));
        result = viewer.add(message);
    }
    EXPECT_EQ(sent.size(), 2u);
    ASSERT_EQ(result.status, ClipboardImageChunkStatus::Complete);
    EXPECT_EQ(QString::fromUtf8(result.bytes()), longText);

    // Emptied so that the content found afterwards can only come from the incoming chunks.
    io.content.reset();
    const auto chunks = buildClipboardTextChunkMessages(longText.toUtf8());
    ASSERT_TRUE(chunks);
    for (const ClipboardChunkMessage& chunk : *chunks) {
        EXPECT_TRUE(sync.handleMessage(QJsonDocument::fromJson(chunk.toJson()).object()));
    }
    EXPECT_EQ(io.content, ClipboardContent::text(longText));
    EXPECT_FALSE(poll()) << "an applied text is not sent back";

    sent.clear();
    io.content = ClipboardContent::text(QString(kClipboardTextMaximumBytes + 1, u'x'));
    // Two polls of the same oversized text log one line, so content that cannot be sent is
    // remembered as well and does not fill the log at each poll.
    EXPECT_FALSE(poll());
    EXPECT_FALSE(poll());
    EXPECT_TRUE(sent.empty());
    // Filtered because applying the incoming text has already logged a line of its own.
    EXPECT_EQ(gClipboardLog.filter(u"too large"),
              QStringList{"info Local clipboard text is too large to share (6290689 B)"});
}

// Content counts as offered only once the channel has taken it; if it were remembered before the
// send, the refused text would be lost to the viewer.
TEST_F(HostClipboardSyncTest, ContentTheChannelRefusedIsOfferedAgainOnTheNextPoll) {
    io.content = ClipboardContent::text(QStringLiteral("refused once"));
    refusal = QStringLiteral("Requested to send a string that is too large");
    EXPECT_FALSE(poll());
    refusal.reset();
    EXPECT_TRUE(poll());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sentMessages()[0], textMessage(QStringLiteral("refused once")));
    EXPECT_EQ(gClipboardLog, QStringList{"warning Could not send the local clipboard: Requested to send a string "
                                         "that is too large"});
}

// A read takes time, and a viewer's message can arrive meanwhile. The result of that read is then
// outdated and must be dropped, or the host would answer the viewer's newer content.
TEST_F(HostClipboardSyncTest, AReadOvertakenByContentFromTheViewerIsNotSent) {
    io.content = ClipboardContent::text(QStringLiteral("copied on the host"));
    io.heldReads = std::make_shared<AsyncEvent>();
    // Keeps the event alive after the clipboard lets go of it, so the pending read can still be
    // released while later reads are no longer held.
    const auto held = io.heldReads;
    auto polling = sync.pollOnce();
    EXPECT_TRUE(sync.isPolling());
    EXPECT_FALSE(poll()) << "a second poll waits for none";
    EXPECT_TRUE(sync.handleMessage(textMessage(QStringLiteral("from the viewer"))));
    io.heldReads.reset();
    held->set();
    EXPECT_EQ(testing::waitWithin(std::move(polling)), false);
    EXPECT_FALSE(poll()) << "what the viewer sent is not sent back";
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(io.content, ClipboardContent::text(QStringLiteral("from the viewer")));
}

// The first poll comes one full interval after the start, not with it. The last advance spans
// three intervals, so a timer left running after the stop would have sent the new text.
TEST_F(HostClipboardSyncTest, PollsEverySevenHundredMillisecondsUntilStopped) {
    sync.start();
    io.content = ClipboardContent::text(QStringLiteral("copied"));
    clock.advance(699ms);
    EXPECT_TRUE(sent.empty());
    clock.advance(1ms);
    EXPECT_EQ(sent.size(), 1u);
    io.content = ClipboardContent::text(QStringLiteral("copied again"));
    clock.advance(700ms);
    EXPECT_EQ(sent.size(), 2u);
    sync.stop();
    io.content = ClipboardContent::text(QStringLiteral("after the stop"));
    clock.advance(2100ms);
    EXPECT_EQ(sent.size(), 2u);
}

// The text is written at once because no write came before it. The picture that follows directly
// must wait for the next turn, and neither may come back from a poll.
TEST_F(HostClipboardSyncTest, IncomingContentIsWrittenAndNeverSentBack) {
    EXPECT_TRUE(sync.handleMessage(textMessage(QStringLiteral("from the viewer"))));
    EXPECT_EQ(io.content, ClipboardContent::text(QStringLiteral("from the viewer")));
    EXPECT_FALSE(poll());

    const QByteArray png = pngOfSize(100'000);
    const auto chunks = buildClipboardImageChunkMessages(png);
    ASSERT_TRUE(chunks.has_value());
    ASSERT_EQ(chunks->size(), 3u);
    // Out of order, as the reassembly allows.
    for (const std::size_t index : {2u, 0u, 1u}) {
        EXPECT_TRUE(sync.handleMessage(QJsonDocument::fromJson((*chunks)[index].toJson()).object()));
    }
    // Its turn comes a write interval after the text's.
    EXPECT_FALSE(poll());
    clock.advance(HostClipboardSync::kApplyInterval);
    EXPECT_EQ(io.content, ClipboardContent::png(png));
    EXPECT_FALSE(poll());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(gClipboardLog, (QStringList{"info Applied incoming clipboard (text)",
                                          "info Applied incoming clipboard (image, 100000 B)"}));
}

// A viewer that floods the clipboard costs the loop one write, and the log one line, a write
// interval: the latest content waits for its turn and replaces whatever waited before it, which is
// then never decoded nor written; what still waits when the synchronisation stops is written.
TEST_F(HostClipboardSyncTest, AFloodIsWrittenOnceAnIntervalTheLatestReplacingWhatWaited) {
    // The first message finds the turn free and is written at once. Of the other 999, each
    // replaces the one waiting before it, so only "flood 999" is left when the interval ends and
    // the count goes from 1 to 2.
    for (int n = 0; n < 1'000; ++n) sync.handleMessage(textMessage(QStringLiteral("flood %1").arg(n)));
    EXPECT_EQ(io.writes, 1);
    EXPECT_EQ(io.content, ClipboardContent::text(QStringLiteral("flood 0")));
    EXPECT_FALSE(poll()) << "a poll while something waits would offer what it replaces";
    clock.advance(HostClipboardSync::kApplyInterval - 1ms);
    EXPECT_EQ(io.writes, 1);
    clock.advance(1ms);
    EXPECT_EQ(io.writes, 2);
    EXPECT_EQ(io.content, ClipboardContent::text(QStringLiteral("flood 999")));

    const QByteArray png = pngOfSize(1'000);
    // These cannot be decoded, yet the log expected at the end has no warning about them: the
    // valid picture replaces the last one before its turn comes, and decoding happens only then.
    for (int n = 0; n < 1'000; ++n) {
        sync.handleMessage({{"type", "clipboard"}, {"format", "image"}, {"data", "not*base64"}});
    }
    sync.handleMessage({{"type", "clipboard"}, {"format", "image"}, {"data", QString::fromLatin1(png.toBase64())}});
    clock.advance(HostClipboardSync::kApplyInterval);
    EXPECT_EQ(io.writes, 3);
    EXPECT_EQ(io.content, ClipboardContent::png(png));

    // The previous write has just used the turn, so this text is still waiting when the stop
    // comes, and the stop writes it without waiting for the interval.
    sync.handleMessage(textMessage(QStringLiteral("last")));
    sync.stop();
    EXPECT_EQ(io.writes, 4);
    EXPECT_EQ(io.content, ClipboardContent::text(QStringLiteral("last")));
    // Four writes give four lines for 2'002 messages.
    EXPECT_EQ(
        gClipboardLog,
        (QStringList{"info Applied incoming clipboard (text)", "info Applied incoming clipboard (text)",
                     "info Applied incoming clipboard (image, 1000 B)", "info Applied incoming clipboard (text)"}));
    EXPECT_TRUE(sent.empty());
}

// One byte above the limit nothing is sent, and two polls log it once. Exactly at the limit, the
// picture takes the largest number of chunks allowed, and the viewer's side can still put it
// together.
TEST_F(HostClipboardSyncTest, ALocalPngAboveTheChunkLimitIsLoggedOnceAndOneAtTheLimitIsSentInChunks) {
    io.content = ClipboardContent::png(pngOfSize(kClipboardPngMaximumBytes + 1));
    EXPECT_FALSE(poll());
    EXPECT_FALSE(poll());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(gClipboardLog, QStringList{"info Local clipboard image is too large to share (6290689 B)"});

    const QByteArray largest = pngOfSize(kClipboardPngMaximumBytes);
    io.content = ClipboardContent::png(largest);
    EXPECT_TRUE(poll());
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(kClipboardChunkMaximumCount));
    ClipboardImageChunkReassembler viewer(clock);
    ClipboardImageChunkResult result;
    for (const QJsonObject& message : sentMessages()) {
        EXPECT_EQ(message.value(u"format"), QStringLiteral("image_chunk"));
        // Each call returns the state so far, so after the loop the result is that of the last
        // chunk, which must complete the transfer.
        result = viewer.add(message);
    }
    EXPECT_EQ(result.status, ClipboardImageChunkStatus::Complete);
    EXPECT_EQ(result.bytes(), largest);
}

TEST_F(HostClipboardSyncTest, ASingleMessageImageIsRefusedAboveTheChunkLimitBeforeDecodingOrWhenUnreadable) {
    const QByteArray largest = pngOfSize(kClipboardPngMaximumBytes);
    const QString largestBase64 = QString::fromLatin1(largest.toBase64());
    // Base64 turns each 3 bytes into 4 characters: 6'290'688 bytes give 8'387'584, with no
    // padding. One byte more starts a new group and gives 8'387'588, so the length of the text is
    // enough to refuse a picture before decoding it.
    ASSERT_EQ(largestBase64.size(), HostClipboardSync::kMaxSingleImageBase64);
    // A missing written value means that the clipboard must stay empty. The row of "!" is both too
    // long and not Base64, and its expected line names the size, which shows that the length is
    // checked first.
    struct Case {
        const char* name;
        QJsonValue data;
        std::optional<QByteArray> written;
        QString logged;
    };
    const std::vector<Case> cases{
        {"one byte above the limit", QString::fromLatin1(pngOfSize(kClipboardPngMaximumBytes + 1).toBase64()),
         std::nullopt,
         QStringLiteral("warning Incoming clipboard image is too large to apply (8387588 Base64 characters)")},
        {"longer than any image, and not Base64 either", QString(HostClipboardSync::kMaxSingleImageBase64 + 1, u'!'),
         std::nullopt,
         QStringLiteral("warning Incoming clipboard image is too large to apply (8387585 Base64 characters)")},
        {"not Base64", QStringLiteral("not*base64"), std::nullopt,
         QStringLiteral("warning Incoming clipboard image was unreadable: invalid Base64")},
        {"at the limit", largestBase64, largest, QStringLiteral("info Applied incoming clipboard (image, 6290688 B)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each in a write turn of its own.
        clock.advance(HostClipboardSync::kApplyInterval);
        // Log and clipboard start empty for each row, so what is found afterwards belongs to that
        // row alone.
        gClipboardLog.clear();
        io.content.reset();
        // A refused picture still counts as handled, because the message was meant for the
        // clipboard.
        EXPECT_TRUE(sync.handleMessage({{"type", "clipboard"}, {"format", "image"}, {"data", c.data}}));
        EXPECT_EQ(io.content, c.written ? std::optional(ClipboardContent::png(*c.written)) : std::nullopt);
        EXPECT_EQ(gClipboardLog, QStringList{c.logged});
    }
}

// The return value says whether a message belongs to the clipboard, not whether it was applied. An
// unknown format and a text that is not a string are dropped without a line, while the incomplete
// chunk logs one.
TEST_F(HostClipboardSyncTest, OnlyClipboardMessagesAreConsumedAndDefectiveChunksAreLogged) {
    EXPECT_FALSE(sync.handleMessage({{"type", "mouse"}}));
    EXPECT_TRUE(sync.handleMessage({{"type", "clipboard"}, {"format", "rtf"}}));
    EXPECT_TRUE(sync.handleMessage({{"type", "clipboard"}, {"format", "text"}, {"text", 7}}));
    EXPECT_TRUE(sync.handleMessage({{"type", "clipboard"}, {"format", "image_chunk"}, {"transfer_id", "x"}}));
    EXPECT_EQ(io.writes, 0);
    ASSERT_EQ(gClipboardLog.size(), 1);
    EXPECT_TRUE(gClipboardLog[0].startsWith(u"warning Clipboard image chunk rejected: "))
        << gClipboardLog[0].toStdString();
}

// A viewer that keeps sending what cannot be applied costs the log a few lines a minute and a count.
TEST_F(HostClipboardSyncTest, RepeatedRefusalsAreLoggedAFewTimesAndThenCounted) {
    for (int i = 0; i < 100; ++i) {
        sync.handleMessage({{"type", "clipboard"}, {"format", "image"}, {"data", "not*base64"}});
        sync.handleMessage({{"type", "clipboard"}, {"format", "image_chunk"}, {"transfer_id", "x"}});
        // Gives each bad picture a write turn of its own. Without this the next one would replace
        // it before decoding, and its refusal would not be counted.
        clock.advance(HostClipboardSync::kApplyInterval);
    }
    // Pictures and chunks are limited separately, so each kind gets its full number of lines.
    EXPECT_EQ(gClipboardLog.filter(u"was unreadable: invalid Base64").size(), PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(gClipboardLog.filter(u"chunk rejected: ").size(), PeerRefusalLog::kLinesPerWindow);
    gClipboardLog.clear();
    // When the window ends, the rest is reported as one number for each kind: of 100 refusals 5
    // were logged, which leaves 95.
    clock.advance(PeerRefusalLog::kWindow);
    EXPECT_EQ(gClipboardLog, (QStringList{"warning Incoming clipboard image was unreadable: suppressed 95 more",
                                          "warning Clipboard image chunk rejected: suppressed 95 more"}));
}

// A failed read ends its poll without sending anything. Content from the viewer is remembered even
// when writing it fails, so the same text found on the clipboard later is still taken for the
// viewer's and not sent back.
TEST_F(HostClipboardSyncTest, FailedReadsSkipThePollAndAFailedWriteIsNotSentBack) {
    io.readFailure = QStringLiteral("owner did not answer");
    EXPECT_FALSE(poll());
    io.readFailure.reset();

    io.writeFailure = QStringLiteral("clipboard locked");
    EXPECT_TRUE(sync.handleMessage(textMessage(QStringLiteral("lost"))));
    io.writeFailure.reset();
    // Places the text there directly, as if the write had gone through after all.
    io.content = ClipboardContent::text(QStringLiteral("lost"));
    EXPECT_FALSE(poll());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(gClipboardLog, (QStringList{"warning Could not read the local clipboard: owner did not answer",
                                          "warning Failed to apply incoming clipboard text: clipboard locked"}));
}

}  // namespace
}  // namespace lumaris::app
