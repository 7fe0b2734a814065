#include <QCoreApplication>
#include <QTimer>

#include "core/clipboard_image_chunk.hpp"
#include "core/off_loop.hpp"
#include "session/remote_session_clipboard.hpp"
#include "session/remote_session_log.hpp"

// The host's clipboard onto the local one: strictly in arrival order, each update on a later turn
// of the loop than the message that brought it, and remembered by its hash before it is written
// so that the next poll does not send it back. Chunks are gathered as they arrive; a whole content
// is joined, decoded and hashed on another thread, and only written on the loop.
namespace lumaris::app {
namespace {

const QString kImageSizeWarning = QStringLiteral("Incoming legacy clipboard image exceeds the size limit");

// A single-message image: the PNG with its hash, or the warning that refuses it.
using DecodedImage = std::expected<ClipboardSnapshot, QString>;

DecodedImage decodeSingleImage(const QString& encoded) {
    const auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::unexpected(
            QStringLiteral("Incoming clipboard image is not valid base64: invalid character or padding"));
    }
    if (decoded.decoded.isEmpty() || decoded.decoded.size() > kClipboardPngMaximumBytes) {
        return std::unexpected(kImageSizeWarning);
    }
    return ClipboardSnapshot::of(ClipboardContent::png(decoded.decoded));
}

ClipboardSnapshot wholeContent(const ClipboardImageChunkResult& chunks) {
    const QByteArray bytes = chunks.bytes();
    return ClipboardSnapshot::of(chunks.format == ClipboardChunkFormat::Text
                                     ? ClipboardContent::text(QString::fromUtf8(bytes))
                                     : ClipboardContent::png(bytes));
}

// The application object outlives every session, so the turn always comes.
QCoro::Task<> nextClipboardTurn() {
    auto turn = std::make_shared<AsyncEvent>();
    QTimer::singleShot(0, QCoreApplication::instance(), [turn] { turn->set(); });
    co_await turn->wait();
}

}  // namespace

std::optional<ClipboardImageChunkResult> RemoteSessionClipboard::addIncomingChunk(const QJsonObject& message) {
    ClipboardImageChunkResult result = reassembler_.add(message);
    if (result.status == ClipboardImageChunkStatus::Rejected && result.rejection) {
        static const QString kKind = QStringLiteral("Rejected incoming clipboard image chunk");
        refusals_.refuse({}, kKind, kKind + QStringLiteral(": ") + lumaris::app::message(*result.rejection));
    }
    if (result.status != ClipboardImageChunkStatus::Complete) return std::nullopt;
    return result;
}

QCoro::Task<> RemoteSessionClipboard::applyWaitingUpdates(std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    while (true) {
        co_await nextClipboardTurn();
        if (lifetime.expired() || transportGeneration_ != generation) co_return;
        if (waitingUpdates_.empty() || context_.disposed()) {
            applyingUpdates_ = false;
            co_return;
        }
        IncomingUpdate update = std::move(waitingUpdates_.front());
        waitingUpdates_.pop_front();
        const ApplyToken token = std::make_shared<int>(0);
        applyToken_ = token;
        ++epoch_;
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto applying = applyIncomingClipboard(std::move(update), token);
        co_await std::move(applying);
        if (lifetime.expired()) co_return;
        ++epoch_;
        if (applyToken_ == token) applyToken_.reset();
    }
}

QCoro::Task<> RemoteSessionClipboard::applyIncomingClipboard(IncomingUpdate update, ApplyToken token) {
    if (!syncEnabled()) co_return;
    const Lifetime lifetime = lifetime_;
    const auto stillApplying = [&] { return !lifetime.expired() && !context_.disposed() && applyToken_ == token; };
    if (ClipboardImageChunkResult* chunks = std::get_if<ClipboardImageChunkResult>(&update)) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto joining = offLoop([chunks = std::move(*chunks)] { return wholeContent(chunks); });
        const ClipboardSnapshot whole = co_await std::move(joining);
        if (!stillApplying()) co_return;
        auto applying = applyIncomingSnapshot(whole, std::move(token));
        co_await std::move(applying);
        co_return;
    }
    const QJsonObject& message = std::get<QJsonObject>(update);
    const QJsonValue format = message.value(u"format");
    if (format == QStringLiteral("image")) {
        const QJsonValue data = message.value(u"data");
        if (!data.isString()) co_return;
        const QString encoded = data.toString();
        if (encoded.isEmpty() || encoded.size() > kLargestIncomingImageData) {
            qCWarning(remoteSessionLog).noquote() << kImageSizeWarning;
            co_return;
        }
        auto decoding = offLoop([encoded] { return decodeSingleImage(encoded); });
        const DecodedImage decoded = co_await std::move(decoding);
        if (!stillApplying()) co_return;
        if (!decoded) {
            qCWarning(remoteSessionLog).noquote() << decoded.error();
            co_return;
        }
        auto applying = applyIncomingSnapshot(*decoded, std::move(token));
        co_await std::move(applying);
    } else if (format == QStringLiteral("text") || format.isUndefined()) {
        // One message long at most: hashed here.
        const QJsonValue text = message.value(u"text");
        if (text.isString()) {
            auto applying =
                applyIncomingSnapshot(ClipboardSnapshot::of(ClipboardContent::text(text.toString())), std::move(token));
            co_await std::move(applying);
        }
    }
}

QCoro::Task<> RemoteSessionClipboard::applyIncomingSnapshot(ClipboardSnapshot incoming, ApplyToken token) {
    const QString* const text = incoming.content.asText();
    const QByteArray* const png = incoming.content.asPng();
    if (png && (png->isEmpty() || png->size() > kClipboardPngMaximumBytes)) co_return;
    const std::optional<QString> previous = std::exchange(lastHash_, incoming.hash);
    ClipboardIo* const clipboard = io();
    const auto written = !clipboard ? std::unexpected(QStringLiteral("no clipboard in this session"))
                         : text     ? clipboard->writeText(*text)
                                    : clipboard->writeImage(*png);
    if (!written) {
        if (lastHash_ == incoming.hash) lastHash_ = previous;
        qCWarning(remoteSessionLog).noquote()
            << (text ? QStringLiteral("Failed to apply incoming clipboard: ")
                     : QStringLiteral("Failed to apply incoming clipboard (image): ")) +
                   written.error();
        co_return;
    }
    if (text) {
        qCInfo(remoteSessionLog) << "Applied incoming clipboard (text)";
        co_return;
    }
    // The platform may have re-encoded the image: what it now holds is what must not go back.
    const Lifetime lifetime = lifetime_;
    auto reading = readLocalClipboard();
    const auto readBack = co_await std::move(reading);
    if (lifetime.expired() || context_.disposed() || applyToken_ != token) co_return;
    lastHash_ = readBack && *readBack && (*readBack)->content.asPng() ? (*readBack)->hash : incoming.hash;
    qCInfo(remoteSessionLog) << "Applied incoming clipboard (image)";
}

}  // namespace lumaris::app
