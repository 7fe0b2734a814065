/*
 * Carries clipboard contents both ways between the host and one viewer. Outwards, a timer runs
 * pollOnce, which reads the clipboard, compares fingerprints and hands new content to offer, which
 * sends it as one message or as chunks. Inwards, handleMessage passes complete contents to
 * receive, which keeps the latest in pending_ until applyPending may write it. The two directions
 * meet in shared state: lastFingerprint_ keeps a content from echoing, while applied_ and pending_
 * hold back polls that would send what is about to be replaced.
 */
#include "host/host_clipboard_sync.hpp"

#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_message.hpp"
#include "host/host_clipboard_content.hpp"

namespace lumaris::app {

namespace {

const QString kClipboardApplied = QStringLiteral("Applied incoming clipboard");

}  // namespace

HostClipboardSync::HostClipboardSync(ClipboardIo& io, Clock& clock, Send send, HostViewerRecords& records,
                                     QString viewerId)
    : io_(io),
      clock_(clock),
      send_(std::move(send)),
      records_(records),
      viewerId_(std::move(viewerId)),
      reassembler_(clock) {}

void HostClipboardSync::start() {
    pollTimer_.reset();
    armPoll();
}

void HostClipboardSync::stop() {
    // Runs first because it also cancels the apply timer, so no delayed write is left behind.
    applyPending();
    pollTimer_.reset();
    reassembler_.clear();
}

void HostClipboardSync::armPoll() {
    pollTimer_ = clock_.startTimer(kPollPeriod, [this] {
        armPoll();
        pollOnce();
    });
}

QCoro::Task<bool> HostClipboardSync::pollOnce() {
    // While something waits in pending_, the clipboard still holds what it will replace, and
    // sending that would overwrite the viewer's newer content. Returning here leaves
    // handledChanges_ alone, so a later poll looks again.
    if (polling_ || pending_) co_return false;
    // Taken before the read, so a change made during it is not missed: with a count of 7 before
    // and 8 after, 7 is stored and the next poll sees 8 and reads again. Without a count, the
    // clipboard is read at every poll.
    const std::optional<std::uint64_t> changes = io_.changeCount();
    if (changes && changes == handledChanges_) co_return false;
    polling_ = true;
    // The object may be destroyed while the read is awaited. This weak pointer expires with the
    // member lifetime_, and once it has, no member may be touched, not even polling_.
    const std::weak_ptr<int> lifetime = lifetime_;
    const std::uint64_t applied = applied_;
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto reading = io_.read();
    const auto read = co_await std::move(reading);
    if (lifetime.expired()) co_return false;
    polling_ = false;
    if (!read) {
        qCWarning(hostClipboardLog).noquote() << "Could not read the local clipboard: " + read.error();
        co_return false;
    }
    // Something was received during the read, so the result is dropped. handledChanges_ stays as
    // it was, which lets the next poll read the clipboard afresh.
    if (applied_ != applied) co_return false;
    if (!*read) {
        handledChanges_ = changes;
        co_return false;
    }
    const ClipboardContent& content = **read;
    QString fingerprint = hostClipboardFingerprint(content);
    // This is the usual end after an incoming content was written: the write moves the change
    // count, the poll reads the content back, and its known fingerprint marks the change as
    // handled without sending it.
    if (fingerprint == lastFingerprint_) {
        handledChanges_ = changes;
        co_return false;
    }
    const std::optional<QString> previous = std::exchange(lastFingerprint_, std::move(fingerprint));
    const auto offered = offer(content);
    if (!offered) {
        // Offered again on the next poll.
        lastFingerprint_ = previous;
        qCWarning(hostClipboardLog).noquote() << "Could not send the local clipboard: " + offered.error();
        co_return false;
    }
    // Also reached when offer returned false, for instance for a content that is too large, so
    // that it is reported once and not at every poll. A refused send returns earlier and leaves
    // the count unhandled, which is what makes the next poll try again.
    handledChanges_ = changes;
    co_return *offered;
}

std::expected<bool, QString> HostClipboardSync::offer(const ClipboardContent& content) {
    ClipboardChunkMessages chunks;
    if (const QString* text = content.asText()) {
        if (const auto message = buildClipboardTextMessageWithin(*text, kClipboardChunkFrameLimit)) {
            if (auto sent = send_(*message); !sent) return std::unexpected(sent.error());
            return true;
        }
        // Longer than one message carries: in chunks, as pictures go.
        if (const qsizetype bytes = clipboardUtf8Length(*text); bytes > kClipboardTextMaximumBytes) {
            qCInfo(hostClipboardLog).noquote()
                << QStringLiteral("Local clipboard text is too large to share (%1 B)").arg(bytes);
            return false;
        }
        chunks = buildClipboardTextChunkMessages(text->toUtf8());
    } else {
        const QByteArray& png = *content.asPng();
        if (png.size() > kClipboardPngMaximumBytes) {
            qCInfo(hostClipboardLog).noquote()
                << QStringLiteral("Local clipboard image is too large to share (%1 B)").arg(png.size());
            return false;
        }
        chunks = buildClipboardImageChunkMessages(png);
    }
    if (!chunks) {
        // Returned as not shared instead of as a failure, so the same content is not tried again
        // until the clipboard changes.
        qCWarning(hostClipboardLog).noquote() << "Could not read the local clipboard: " + chunks.error().message();
        return false;
    }
    // If the channel refuses a chunk partway, the earlier ones have already gone out. The next
    // poll then builds the set again and sends it from the first chunk.
    for (const ClipboardChunkMessage& chunk : *chunks) {
        if (auto sent = send_(chunk.toJson()); !sent) return std::unexpected(sent.error());
    }
    return true;
}

bool HostClipboardSync::handleMessage(const QJsonObject& message) {
    if (message.value(u"type") != QStringLiteral("clipboard")) return false;
    const QJsonValue format = message.value(u"format");
    if (format == QStringLiteral("text")) {
        if (message.value(u"text").isString()) receive(ClipboardContent::text(message.value(u"text").toString()));
    } else if (format == QStringLiteral("image")) {
        const QJsonValue data = message.value(u"data");
        // A clipboard message with missing or malformed fields is ignored but still counts as
        // consumed.
        if (!data.isString()) return true;
        // Refused before anything else: one message may not carry more than a chunked image could.
        if (const qsizetype length = data.toString().size(); length > kMaxSingleImageBase64) {
            records_.logClipboard(
                QtWarningMsg, viewerId_, QStringLiteral("Incoming clipboard image is too large to apply"),
                QStringLiteral("Incoming clipboard image is too large to apply (%1 Base64 characters)").arg(length));
            return true;
        }
        receive(EncodedImage{data.toString()});
    } else if (format == QStringLiteral("image_chunk") || format == QStringLiteral("text_chunk")) {
        // A chunk that neither completes a content nor is rejected with a reason needs nothing
        // more here; the reassembler keeps the partial content between calls.
        const ClipboardImageChunkResult result = reassembler_.add(message);
        if (result.status == ClipboardImageChunkStatus::Complete && result.format == ClipboardChunkFormat::Text) {
            receive(ClipboardContent::text(QString::fromUtf8(result.bytes())));
        } else if (result.status == ClipboardImageChunkStatus::Complete) {
            receive(ClipboardContent::png(result.bytes()));
        } else if (result.status == ClipboardImageChunkStatus::Rejected && result.rejection) {
            records_.logClipboard(QtWarningMsg, viewerId_, QStringLiteral("Clipboard image chunk rejected"),
                                  "Clipboard image chunk rejected: " + lumaris::app::message(*result.rejection));
        }
    }
    return true;
}

void HostClipboardSync::receive(Incoming incoming) {
    // A read under way may hold what this content replaces.
    ++applied_;
    pending_ = std::move(incoming);
    // The running timer will take whatever pending_ holds when it fires, so replacing the content
    // is enough.
    if (applyTimer_) return;
    const auto now = clock_.steadyNow();
    if (!lastTurn_ || now - *lastTurn_ >= kApplyInterval) {
        applyPending();
        return;
    }
    // With the last turn at 1000 ms, a content arriving at 1030 waits 70 ms. If another arrives at
    // 1060 it takes the first one's place, and only the second is written at about 1100.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*lastTurn_ + kApplyInterval - now);
    applyTimer_ = clock_.startTimer(wait, [this] { applyPending(); });
}

void HostClipboardSync::applyPending() {
    applyTimer_.reset();
    if (!pending_) return;
    // The turn is taken whether or not the content can be written: decoding costs as writing does.
    lastTurn_ = clock_.steadyNow();
    // Emptying pending_ here lets polls run again, whether or not the content proves writable.
    const Incoming incoming = *std::exchange(pending_, std::nullopt);
    if (const auto* content = std::get_if<ClipboardContent>(&incoming)) {
        apply(*content);
        return;
    }
    // Strict decoding makes one invalid character fail the whole image; the default would skip it
    // and yield altered bytes.
    const auto decoded = QByteArray::fromBase64Encoding(std::get<EncodedImage>(incoming).base64.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        records_.logClipboard(QtWarningMsg, viewerId_, QStringLiteral("Incoming clipboard image was unreadable"),
                              QStringLiteral("Incoming clipboard image was unreadable: invalid Base64"));
        return;
    }
    apply(ClipboardContent::png(*decoded));
}

void HostClipboardSync::apply(const ClipboardContent& content) {
    // Set before the write, so that a poll that reads this content back recognises it and does not
    // return it to the viewer.
    lastFingerprint_ = hostClipboardFingerprint(content);
    if (const QString* text = content.asText()) {
        if (const auto written = io_.writeText(*text); !written) {
            records_.logClipboard(QtWarningMsg, viewerId_, QStringLiteral("Failed to apply incoming clipboard text"),
                                  "Failed to apply incoming clipboard text: " + written.error());
            return;
        }
        records_.logClipboard(QtInfoMsg, viewerId_, kClipboardApplied, kClipboardApplied + QStringLiteral(" (text)"));
        return;
    }
    const QByteArray& png = *content.asPng();
    if (const auto written = io_.writeImage(png); !written) {
        records_.logClipboard(QtWarningMsg, viewerId_, QStringLiteral("Failed to apply incoming clipboard image"),
                              "Failed to apply incoming clipboard image: " + written.error());
        return;
    }
    records_.logClipboard(QtInfoMsg, viewerId_, kClipboardApplied,
                          kClipboardApplied + QStringLiteral(" (image, %1 B)").arg(png.size()));
}

}  // namespace lumaris::app
