/*
 * Covers the way of a clipboard picture or long text through chunk messages: the writer cuts the
 * bytes into base64 chunks, and the reassembler joins them again in whatever order they come. The
 * tests pass messages through their JSON form, as a receiver would see them, or build them by hand
 * to give the reassembler what the writer would not produce. Partial transfers are state kept
 * between calls of add, so several tests follow how they are counted, evicted, expired and dropped
 * after a defect. A FakeClock decides their age.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_image_chunk_reassembler.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ChunkStatus = ClipboardImageChunkStatus;
using Rejection = ClipboardImageChunkRejection;

// Bytes that start like a PNG and are otherwise random, so that misplaced chunks show.
QByteArray pngOfSize(qsizetype size) {
    // The size is the seed, so the same size gives the same bytes in every run.
    std::mt19937 random(static_cast<unsigned>(size));
    QByteArray png(size, Qt::Uninitialized);
    std::ranges::generate(png, [&] { return static_cast<char>(random()); });
    const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    // Only as much of the signature is written as fits: a size of 1 gets its first byte alone, and
    // the length never changes.
    png.replace(0, std::min(size, signature.size()), signature.left(size));
    return png;
}

// Going through the serialised bytes tests the written JSON as well, not just the fields of the
// message.
QJsonObject received(const ClipboardChunkMessage& message) {
    return QJsonDocument::fromJson(message.toJson()).object();
}

// When the build fails, the expectation reports it and the result is empty, so callers check the
// size or take care before indexing.
std::vector<QJsonObject> chunksOf(const QByteArray& png) {
    const auto messages = buildClipboardImageChunkMessages(png);
    EXPECT_TRUE(messages.has_value());
    std::vector<QJsonObject> chunks;
    for (const ClipboardChunkMessage& message : messages.value_or(std::vector<ClipboardChunkMessage>{})) {
        chunks.push_back(received(message));
    }
    return chunks;
}

// Nothing is checked here, so a test can state an index, count or total that does not fit the
// bytes. The bytes are encoded as given.
QJsonObject chunk(const QString& transferId, qsizetype index, qsizetype count, qsizetype total,
                  const QByteArray& bytes) {
    return {{"type", "clipboard"},  {"format", "image_chunk"},
            {"mime", "image/png"},  {"transfer_id", transferId},
            {"chunk_index", index}, {"chunk_count", count},
            {"total_bytes", total}, {"data", QString::fromLatin1(bytes.toBase64())}};
}

const QString kTransfer = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kOtherTransfer = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

TEST(ClipboardImageChunkWriter, SplitsIntoFullChunksAndARemainder) {
    struct Case {
        qsizetype size;
        qsizetype chunks;
        qsizetype lastChunkBytes;
    };
    // The sizes sit on the edges of a chunk, which holds 43008 raw bytes: that many fit in one,
    // and one byte more needs a second chunk holding 1 byte. The largest size makes 146 full
    // chunks, or 6279168 bytes, and leaves 11520 for the 147th.
    const Case cases[] = {{1, 1, 1}, {43008, 1, 43008}, {43009, 2, 1}, {6290688, 147, 11520}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray png = pngOfSize(c.size);
        const auto messages = buildClipboardImageChunkMessages(png);
        ASSERT_TRUE(messages.has_value());
        ASSERT_EQ(static_cast<qsizetype>(messages->size()), c.chunks);
        QByteArray joined;
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const ClipboardChunkMessage& message = (*messages)[i];
            EXPECT_EQ(message.chunkIndex, static_cast<qsizetype>(i));
            EXPECT_EQ(message.chunkCount, c.chunks);
            EXPECT_EQ(message.totalBytes, c.size);
            // The reassembler groups chunks by transfer id, so all chunks of one image must share
            // it.
            EXPECT_EQ(message.transferId, messages->front().transferId);
            // The limit applies to the whole JSON text, so the base64 growth and the keys count
            // towards it.
            EXPECT_LE(message.toJson().size(), kClipboardChunkFrameLimit);
            joined += QByteArray::fromBase64(message.data);
        }
        EXPECT_EQ(QByteArray::fromBase64(messages->back().data).size(), c.lastChunkBytes);
        EXPECT_EQ(joined, png);
    }
}

TEST(ClipboardImageChunkWriter, WritesTheMessageKeysInOrderWithAFreshLowerCaseUuid) {
    const auto first = buildClipboardImageChunkMessages(QByteArray("\x89PNG", 4));
    const auto second = buildClipboardImageChunkMessages(QByteArray("\x89PNG", 4));
    ASSERT_TRUE(first && second);
    const ClipboardChunkMessage& message = first->front();
    // The text is compared byte for byte, which fixes the order of the keys too. The four bytes 89
    // 50 4E 47 encode to iVBORw==, with two padding characters.
    EXPECT_EQ(message.toJson(), QByteArray(R"({"type":"clipboard","format":"image_chunk","mime":"image/png",)"
                                           R"("transfer_id":")") +
                                    message.transferId.toLatin1() +
                                    R"(","chunk_index":0,"chunk_count":1,"total_bytes":4,"data":"iVBORw=="})");
    EXPECT_TRUE(isValidClipboardTransferId(message.transferId));
    EXPECT_EQ(message.transferId, message.transferId.toLower());
    // In the 8-4-4-4-12 form, index 14 is the first digit of the third group, where a UUID carries
    // its version.
    EXPECT_EQ(message.transferId[14], u'4') << "version 4";
    EXPECT_NE(message.transferId, second->front().transferId);
}

TEST(ClipboardImageChunkWriter, RefusesEmptyAndOversizedImages) {
    // The two sizes lie just outside the permitted range, one below its minimum of 1 and one above
    // its maximum.
    for (const qsizetype size : {qsizetype(0), kClipboardPngMaximumBytes + 1}) {
        const auto refused = buildClipboardImageChunkMessages(QByteArray(size, 'x'));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ClipboardChunkBuildError::Kind::PngSize);
        EXPECT_EQ(refused.error().argumentName(), QStringLiteral("png.length"));
        EXPECT_EQ(refused.error().value, size);
        EXPECT_EQ(refused.error().message(), QStringLiteral("Clipboard PNG must be 1..6290688 bytes"));
    }
}

TEST(ClipboardImageChunkWriter, CutsALongTextAsItCutsPicturesUnderAFormatOfItsOwn) {
    // The bytes are random and need not be valid UTF-8: chunks cut at byte positions, and the
    // joined bytes are compared as they are. One byte over a full chunk gives two messages.
    const QByteArray utf8 = pngOfSize(43'009);
    const auto messages = buildClipboardTextChunkMessages(utf8);
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_TRUE(messages->front().toJson().startsWith(
        R"({"type":"clipboard","format":"text_chunk","mime":"text/plain;charset=utf-8","transfer_id":")"));

    testing::FakeClock clock;
    ClipboardImageChunkReassembler reassembler(clock);
    // The second chunk goes first, so the transfer has to be opened by a chunk other than index 0.
    EXPECT_EQ(reassembler.add(received((*messages)[1])).status, ClipboardImageChunkStatus::Pending);
    const ClipboardImageChunkResult result = reassembler.add(received((*messages)[0]));
    ASSERT_EQ(result.status, ClipboardImageChunkStatus::Complete);
    EXPECT_EQ(result.format, ClipboardChunkFormat::Text);
    EXPECT_EQ(result.bytes(), utf8);

    // A transfer does not change its kind midway.
    QJsonObject textChunk = received((*messages)[0]);
    QJsonObject imageChunk = textChunk;
    imageChunk["format"] = "image_chunk";
    imageChunk["mime"] = "image/png";
    // The same transfer id was completed above, and this chunk is pending again: a finished
    // transfer is forgotten, and its id may start anew.
    EXPECT_EQ(reassembler.add(textChunk).status, ClipboardImageChunkStatus::Pending);
    EXPECT_EQ(reassembler.add(imageChunk).rejection, ClipboardImageChunkRejection::MetadataChanged);
    imageChunk["mime"] = "text/plain;charset=utf-8";
    // Here the format and the media type contradict each other, so the envelope itself is refused,
    // whatever transfer it names.
    EXPECT_EQ(reassembler.add(imageChunk).rejection, ClipboardImageChunkRejection::UnsupportedEnvelope);

    const auto refused = buildClipboardTextChunkMessages(QByteArray(kClipboardTextMaximumBytes + 1, 'x'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().argumentName(), QStringLiteral("text.length"));
    EXPECT_EQ(refused.error().message(), QStringLiteral("Clipboard text must be 1..6290688 bytes"));
}

class ClipboardImageChunkReassemblerTest : public ::testing::Test {
protected:
    testing::FakeClock clock_;
    ClipboardImageChunkReassembler reassembler_{clock_};
};

TEST_F(ClipboardImageChunkReassemblerTest, RebuildsTheLargestImageFromShuffledAndRepeatedChunks) {
    const QByteArray png = pngOfSize(kClipboardPngMaximumBytes);
    std::vector<QJsonObject> chunks = chunksOf(png);
    ASSERT_EQ(chunks.size(), 147u);
    std::vector<QJsonObject> arrivals = chunks;
    // The first 20 chunks come twice, which makes 167 arrivals. The last chunk is not among the
    // repeats, so it occurs exactly once.
    arrivals.insert(arrivals.end(), chunks.begin(), chunks.begin() + 20);  // repeats
    std::shuffle(arrivals.begin(), arrivals.end(), std::mt19937(7));
    // The last arrival is one not seen before, so everything before it is pending.
    const auto lastFirstSeen = std::ranges::find(arrivals, chunks.back());
    // Moves that single arrival to the end and shifts those after it one place forward. Without
    // this, the image could complete earlier, and a repeat arriving after that would open a new
    // partial image.
    std::rotate(lastFirstSeen, lastFirstSeen + 1, arrivals.end());

    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
        const ClipboardImageChunkResult result = reassembler_.add(arrivals[i]);
        ASSERT_EQ(result.status, ChunkStatus::Pending)
            << "arrival " << i << ": " << message(*result.rejection).toStdString();
    }
    const ClipboardImageChunkResult result = reassembler_.add(arrivals.back());
    ASSERT_EQ(result.status, ChunkStatus::Complete);
    // Compared with == inside EXPECT_TRUE so that a failure does not print two images of 6 MB
    // each.
    EXPECT_TRUE(result.bytes() == png) << "the image differs from the one sent";
    EXPECT_EQ(reassembler_.partialImageCount(), 0u);
}

TEST_F(ClipboardImageChunkReassemblerTest, CompletesInAnyOrder) {
    const QByteArray single = pngOfSize(1);
    // A transfer of one chunk completes on its first call, without a pending step.
    const ClipboardImageChunkResult once = reassembler_.add(chunksOf(single).front());
    EXPECT_EQ(once.status, ChunkStatus::Complete);
    EXPECT_EQ(once.bytes(), single);

    // Just under three full chunks: the third is 100 bytes short, which shows that the last
    // chunk's length is respected.
    const QByteArray png = pngOfSize(3 * kClipboardChunkRawBytes - 100);
    std::vector<QJsonObject> chunks = chunksOf(png);
    EXPECT_EQ(reassembler_.add(chunks[2]).status, ChunkStatus::Pending);
    EXPECT_EQ(reassembler_.add(chunks[1]).status, ChunkStatus::Pending);
    // If a repeat were counted as a new chunk, this third arrival would complete the image with
    // chunk 0 still absent.
    EXPECT_EQ(reassembler_.add(chunks[1]).status, ChunkStatus::Pending) << "a repeat counts once";
    const ClipboardImageChunkResult done = reassembler_.add(chunks[0]);
    EXPECT_EQ(done.status, ChunkStatus::Complete);
    EXPECT_EQ(done.bytes(), png);

    // Chunks need not be full, only add up: 3 + 7 bytes in two chunks.
    EXPECT_EQ(reassembler_.add(chunk(kTransfer, 1, 2, 10, "1234567")).status, ChunkStatus::Pending);
    EXPECT_EQ(reassembler_.add(chunk(kTransfer, 0, 2, 10, "abc")).bytes(), QByteArray("abc1234567"));
}

TEST_F(ClipboardImageChunkReassemblerTest, RejectsDefectiveChunks) {
    const QByteArray validData = QByteArray("png").toBase64();
    // The starting message is a complete one-chunk transfer that would be accepted, so the one
    // changed key is the sole cause of the rejection.
    auto with = [&](const char* key, const QJsonValue& value) {
        QJsonObject message = chunk(kTransfer, 0, 1, 3, "png");
        message.insert(QLatin1StringView(key), value);
        return message;
    };
    auto without = [&](const char* key) {
        QJsonObject message = chunk(kTransfer, 0, 1, 3, "png");
        message.remove(QLatin1StringView(key));
        return message;
    };
    struct Case {
        const char* name;
        QJsonObject message;
        Rejection expected;
    };
    // Several cases break one limit and keep the others. 101 chunks cannot share 100 bytes, as
    // each needs at least one. 148 chunks could easily hold 148000 bytes, so only their number is
    // wrong; 147 could hold one byte over the maximum, so only the total is. Full chunks of 43008
    // bytes encode to 57344 characters, so 57345 are one too many, and 43009 bytes encode to
    // 57348. With one chunk expected, 4 bytes exceed a declared 3 at once, while against a
    // declared 5 the transfer is complete but short.
    const Case cases[] = {
        {"text format", with("format", "text"), Rejection::UnsupportedEnvelope},
        {"other type", with("type", "file"), Rejection::UnsupportedEnvelope},
        {"jpeg", with("mime", "image/jpeg"), Rejection::UnsupportedEnvelope},
        {"no transfer id", without("transfer_id"), Rejection::MalformedMetadata},
        {"35-digit transfer id", with("transfer_id", kTransfer.chopped(1)), Rejection::MalformedMetadata},
        {"transfer id with a line break", with("transfer_id", kTransfer + u'\n'), Rejection::MalformedMetadata},
        {"index as text", with("chunk_index", "0"), Rejection::MalformedMetadata},
        {"fractional count", with("chunk_count", 1.5), Rejection::MalformedMetadata},
        {"no data", without("data"), Rejection::MalformedMetadata},
        {"data not text", with("data", 7), Rejection::MalformedMetadata},
        {"more chunks than bytes", chunk(kTransfer, 0, 101, 100, "x"), Rejection::MetadataExceedsLimits},
        {"more bytes than the chunks hold", chunk(kTransfer, 0, 1, 43009, "x"), Rejection::MetadataExceedsLimits},
        {"index past the count", chunk(kTransfer, 2, 2, 10, "x"), Rejection::MetadataExceedsLimits},
        {"negative index", chunk(kTransfer, -1, 2, 10, "x"), Rejection::MetadataExceedsLimits},
        {"148 chunks", chunk(kTransfer, 0, 148, 148 * 1000, "x"), Rejection::MetadataExceedsLimits},
        {"image too large", chunk(kTransfer, 0, 147, kClipboardPngMaximumBytes + 1, "x"),
         Rejection::MetadataExceedsLimits},
        {"empty data", with("data", ""), Rejection::BodyExceedsLimits},
        {"57345 characters", with("data", QString(57345, u'A')), Rejection::BodyExceedsLimits},
        {"not base64", with("data", "!!!!"), Rejection::InvalidBase64},
        {"unpadded base64", with("data", "cG5"), Rejection::InvalidBase64},
        {"url-safe alphabet", with("data", "-_-_"), Rejection::InvalidBase64},
        {"decodes to nothing", with("data", "===="), Rejection::InvalidBase64},
        {"text of more than a chunk", chunk(kTransfer, 0, 2, 43010, QByteArray(43009, 'x')),
         Rejection::BodyExceedsLimits},
        {"more bytes than declared", chunk(kTransfer, 0, 1, 3, "four"), Rejection::ChunksExceedDeclaredSize},
        {"fewer bytes than declared", chunk(kTransfer, 0, 1, 5, "four"), Rejection::SizeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClipboardImageChunkResult result = reassembler_.add(c.message);
        EXPECT_EQ(result.status, ChunkStatus::Rejected);
        ASSERT_TRUE(result.rejection.has_value());
        EXPECT_EQ(*result.rejection, c.expected) << message(*result.rejection).toStdString();
        // A rejected result carries no bytes, so a caller cannot take part of an image for a whole
        // one.
        EXPECT_TRUE(result.bytes().isEmpty());
    }
    EXPECT_EQ(message(Rejection::UnsupportedEnvelope), QStringLiteral("Unsupported clipboard chunk envelope"));
    EXPECT_EQ(message(Rejection::MissingChunk), QStringLiteral("Clipboard image is missing a chunk"));
    // None of the defects may leave a partial image behind, even where the metadata was good and
    // only the data failed.
    EXPECT_EQ(reassembler_.partialImageCount(), 0u);
}

TEST_F(ClipboardImageChunkReassemblerTest, ADefectiveChunkEndsItsTransferOnly) {
    auto withData = [](QJsonObject message, const QString& data) {
        message.insert(QStringLiteral("data"), data);
        return message;
    };
    struct Case {
        const char* name;
        QJsonObject defect;
        Rejection expected;
    };
    // Each defect meets a transfer of 3 chunks and 9 bytes that already holds "abc" at index 0.
    // The duplicate names index 0 with other bytes; the next two change the count or the total;
    // the last brings 7 bytes, and 3 + 7 = 10 is more than the declared 9.
    const Case cases[] = {
        {"conflicting duplicate", chunk(kTransfer, 0, 3, 9, "XYZ"), Rejection::ConflictingDuplicate},
        {"count changed", chunk(kTransfer, 1, 4, 9, "def"), Rejection::MetadataChanged},
        {"size changed", chunk(kTransfer, 1, 3, 10, "def"), Rejection::MetadataChanged},
        {"not base64", withData(chunk(kTransfer, 1, 3, 9, "def"), QStringLiteral("!!!!")), Rejection::InvalidBase64},
        {"exceeds the declared size", chunk(kTransfer, 1, 3, 9, "defghij"), Rejection::ChunksExceedDeclaredSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round ends with a partial image under kTransfer, which would disturb the next one.
        reassembler_.clear();
        ASSERT_EQ(reassembler_.add(chunk(kTransfer, 0, 3, 9, "abc")).status, ChunkStatus::Pending);
        ASSERT_EQ(reassembler_.add(chunk(kOtherTransfer, 0, 2, 6, "ghi")).status, ChunkStatus::Pending);
        EXPECT_EQ(reassembler_.add(c.defect).rejection, c.expected);
        EXPECT_EQ(reassembler_.partialImageCount(), 1u) << "the defective transfer is gone";

        // The rest of the defective transfer now starts a new partial image; the other completes.
        EXPECT_EQ(reassembler_.add(chunk(kTransfer, 1, 3, 9, "def")).status, ChunkStatus::Pending);
        // If "abc" were still held, this chunk would be the third of three and complete the image.
        // Pending proves that the earlier bytes were dropped with the transfer.
        EXPECT_EQ(reassembler_.add(chunk(kTransfer, 2, 3, 9, "ghi")).status, ChunkStatus::Pending);
        EXPECT_EQ(reassembler_.add(chunk(kOtherTransfer, 1, 2, 6, "jkl")).bytes(), QByteArray("ghijkl"));
    }
}

TEST_F(ClipboardImageChunkReassemblerTest, TransferIdsDifferingInCaseAreDifferentTransfers) {
    // The id contains letters, so the upper-case form really is a different string.
    const QString upper = kTransfer.toUpper();
    EXPECT_EQ(reassembler_.add(chunk(upper, 0, 2, 6, "abc")).status, ChunkStatus::Pending);
    EXPECT_EQ(reassembler_.add(chunk(kTransfer, 1, 2, 6, "def")).status, ChunkStatus::Pending);
    EXPECT_EQ(reassembler_.partialImageCount(), 2u);
    // Only the upper-case transfer is completed; the other still waits for its own chunk 0.
    EXPECT_EQ(reassembler_.add(chunk(upper, 1, 2, 6, "def")).bytes(), QByteArray("abcdef"));
}

TEST_F(ClipboardImageChunkReassemblerTest, AFifthTransferEvictsTheOneUpdatedLongestAgo) {
    const QString ids[] = {
        QStringLiteral("00000000-0000-4000-8000-000000000001"), QStringLiteral("00000000-0000-4000-8000-000000000002"),
        QStringLiteral("00000000-0000-4000-8000-000000000003"), QStringLiteral("00000000-0000-4000-8000-000000000004"),
        QStringLiteral("00000000-0000-4000-8000-000000000005")};
    // The transfers are last updated at 0, 1, 2 and 3 seconds, so their ages differ and the choice
    // of which to evict is unambiguous.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(reassembler_.add(chunk(ids[i], 0, 2, 6, "abc")).status, ChunkStatus::Pending);
        clock_.advance(seconds(1));
    }
    // The first transfer is the oldest to start but was updated most recently.
    ASSERT_EQ(reassembler_.add(chunk(ids[0], 0, 2, 6, "abc")).status, ChunkStatus::Pending);
    // The first transfer was refreshed at 4 seconds, which leaves the second, from second 1, as
    // the one updated longest ago. Evicting by start time would remove the first instead.
    ASSERT_EQ(reassembler_.add(chunk(ids[4], 0, 2, 6, "abc")).status, ChunkStatus::Pending);
    EXPECT_EQ(reassembler_.partialImageCount(), 4u);

    // The kept transfers are completed before the evicted one is tried: its chunk opens a new
    // transfer, which with four still held would push out another.
    for (const int kept : {0, 2, 3, 4}) {
        EXPECT_EQ(reassembler_.add(chunk(ids[kept], 1, 2, 6, "def")).status, ChunkStatus::Complete) << kept;
    }
    EXPECT_EQ(reassembler_.add(chunk(ids[1], 1, 2, 6, "def")).status, ChunkStatus::Pending) << "evicted, starts again";
}

TEST_F(ClipboardImageChunkReassemblerTest, PartialImagesExpireAfterThirtyIdleSeconds) {
    ASSERT_EQ(reassembler_.add(chunk(kTransfer, 0, 2, 6, "abc")).status, ChunkStatus::Pending);
    const auto lastUpdate = clock_.steadyNow();
    // The time is passed in, so the clock need not move. Exactly 30 idle seconds are still
    // allowed, and the smallest step used beyond them, one microsecond, is not.
    reassembler_.discardExpired(lastUpdate + seconds(30));
    EXPECT_EQ(reassembler_.partialImageCount(), 1u);
    reassembler_.discardExpired(lastUpdate + seconds(30) + std::chrono::microseconds(1));
    EXPECT_EQ(reassembler_.partialImageCount(), 0u);

    // add discards first: the rest of a transfer idle for too long starts over.
    ASSERT_EQ(reassembler_.add(chunk(kTransfer, 0, 2, 6, "abc")).status, ChunkStatus::Pending);
    // The second chunk arrives 50 seconds after the first but only 30 after the repeat, so it
    // completes only if the repeat renewed the time of last update.
    clock_.advance(seconds(20));
    ASSERT_EQ(reassembler_.add(chunk(kTransfer, 0, 2, 6, "abc")).status, ChunkStatus::Pending) << "a repeat refreshes";
    clock_.advance(seconds(30));
    EXPECT_EQ(reassembler_.add(chunk(kTransfer, 1, 2, 6, "def")).status, ChunkStatus::Complete);
    ASSERT_EQ(reassembler_.add(chunk(kTransfer, 0, 2, 6, "abc")).status, ChunkStatus::Pending);
    clock_.advance(seconds(30) + milliseconds(1));
    // The old "abc" has expired by one millisecond, so this chunk finds no partner and opens a new
    // partial image, which the clear below removes.
    EXPECT_EQ(reassembler_.add(chunk(kTransfer, 1, 2, 6, "def")).status, ChunkStatus::Pending);
    reassembler_.clear();
    EXPECT_EQ(reassembler_.partialImageCount(), 0u);
}

}  // namespace
}  // namespace lumaris::app
