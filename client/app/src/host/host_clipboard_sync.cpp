#include "host/host_clipboard_sync.hpp"

#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_message.hpp"
#include "host/host_clipboard_content.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(hostClipboardLog, "HostClipboard")

HostClipboardSync::HostClipboardSync(ClipboardIo& io, Clock& clock, Send send)
    : io_(io), clock_(clock), send_(std::move(send)), reassembler_(clock), refusals_(clock, hostClipboardLog()) {}

void HostClipboardSync::start() {
    pollTimer_.reset();
    armPoll();
}

void HostClipboardSync::stop() {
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
    if (polling_) co_return false;
    const std::optional<std::uint64_t> changes = io_.changeCount();
    if (changes && changes == handledChanges_) co_return false;
    polling_ = true;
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
    if (applied_ != applied) co_return false;
    if (!*read) {
        handledChanges_ = changes;
        co_return false;
    }
    const ClipboardContent& content = **read;
    QString fingerprint = hostClipboardFingerprint(content);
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
        qCWarning(hostClipboardLog).noquote() << "Could not read the local clipboard: " + chunks.error().message();
        return false;
    }
    for (const ClipboardChunkMessage& chunk : *chunks) {
        if (auto sent = send_(chunk.toJson()); !sent) return std::unexpected(sent.error());
    }
    return true;
}

bool HostClipboardSync::handleMessage(const QJsonObject& message) {
    if (message.value(u"type") != QStringLiteral("clipboard")) return false;
    const QJsonValue format = message.value(u"format");
    if (format == QStringLiteral("text")) {
        if (message.value(u"text").isString()) applyText(message.value(u"text").toString());
    } else if (format == QStringLiteral("image")) {
        applySingleImage(message.value(u"data"));
    } else if (format == QStringLiteral("image_chunk") || format == QStringLiteral("text_chunk")) {
        const ClipboardImageChunkResult result = reassembler_.add(message);
        if (result.status == ClipboardImageChunkStatus::Complete && result.format == ClipboardChunkFormat::Text) {
            applyText(QString::fromUtf8(result.bytes()));
        } else if (result.status == ClipboardImageChunkStatus::Complete) {
            applyImage(result.bytes());
        } else if (result.status == ClipboardImageChunkStatus::Rejected && result.rejection) {
            refusals_.refuse(QString(), QStringLiteral("Clipboard image chunk rejected"),
                             "Clipboard image chunk rejected: " + lumaris::app::message(*result.rejection));
        }
    }
    return true;
}

void HostClipboardSync::applySingleImage(const QJsonValue& data) {
    if (!data.isString()) return;
    const QString encoded = data.toString();
    // Refused before decoding: one message may not carry more than a chunked image could.
    if (encoded.size() > kMaxSingleImageBase64) {
        refusals_.refuse(QString(), QStringLiteral("Incoming clipboard image is too large to apply"),
                         QStringLiteral("Incoming clipboard image is too large to apply (%1 Base64 characters)")
                             .arg(encoded.size()));
        return;
    }
    const auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        refusals_.refuse(QString(), QStringLiteral("Incoming clipboard image was unreadable"),
                         QStringLiteral("Incoming clipboard image was unreadable: invalid Base64"));
        return;
    }
    applyImage(*decoded);
}

void HostClipboardSync::applyText(const QString& text) {
    ++applied_;
    lastFingerprint_ = hostClipboardFingerprint(ClipboardContent::text(text));
    const auto written = io_.writeText(text);
    if (!written) {
        qCWarning(hostClipboardLog).noquote() << "Failed to apply incoming clipboard text: " + written.error();
        return;
    }
    qCInfo(hostClipboardLog) << "Applied incoming clipboard (text)";
}

void HostClipboardSync::applyImage(const QByteArray& png) {
    ++applied_;
    lastFingerprint_ = hostClipboardFingerprint(ClipboardContent::png(png));
    const auto written = io_.writeImage(png);
    if (!written) {
        qCWarning(hostClipboardLog).noquote() << "Failed to apply incoming clipboard image: " + written.error();
        return;
    }
    qCInfo(hostClipboardLog).noquote() << QStringLiteral("Applied incoming clipboard (image, %1 B)").arg(png.size());
}

}  // namespace lumaris::app
