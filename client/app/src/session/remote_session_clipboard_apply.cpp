#include <QCoreApplication>
#include <QTimer>

#include "core/clipboard_image_chunk.hpp"
#include "session/remote_session_clipboard.hpp"
#include "session/remote_session_log.hpp"

// The host's clipboard onto the local one: strictly in arrival order, each update on a later turn
// of the loop than the message that brought it, and remembered by its hash before it is written
// so that the next poll does not send it back. Chunks are gathered as they arrive.
namespace lumaris::app {
namespace {

const QString kImageSizeWarning = QStringLiteral("Incoming legacy clipboard image exceeds the size limit");

// The application object outlives every session, so the turn always comes.
QCoro::Task<> nextClipboardTurn() {
    auto turn = std::make_shared<AsyncEvent>();
    QTimer::singleShot(0, QCoreApplication::instance(), [turn] { turn->set(); });
    co_await turn->wait();
}

}  // namespace

std::optional<ClipboardContent> RemoteSessionClipboard::addIncomingChunk(const QJsonObject& message) {
    const ClipboardImageChunkResult result = reassembler_.add(message);
    if (result.status == ClipboardImageChunkStatus::Rejected && result.rejection) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Rejected incoming clipboard image chunk: ") + lumaris::app::message(*result.rejection);
    }
    if (result.status != ClipboardImageChunkStatus::Complete) return std::nullopt;
    if (result.format == ClipboardChunkFormat::Text) return ClipboardContent::text(QString::fromUtf8(result.bytes));
    return ClipboardContent::png(result.bytes);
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
    if (const ClipboardContent* whole = std::get_if<ClipboardContent>(&update)) {
        if (const QString* text = whole->asText()) {
            applyIncomingText(*text);
        } else {
            auto applying = applyIncomingClipboardImage(*whole->asPng(), std::move(token));
            co_await std::move(applying);
        }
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
        const auto decoded =
            QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            qCWarning(remoteSessionLog).noquote()
                << QStringLiteral("Incoming clipboard image is not valid base64: invalid character or padding");
            co_return;
        }
        if (decoded.decoded.isEmpty() || decoded.decoded.size() > kClipboardPngMaximumBytes) {
            qCWarning(remoteSessionLog).noquote() << kImageSizeWarning;
            co_return;
        }
        auto applying = applyIncomingClipboardImage(decoded.decoded, std::move(token));
        co_await std::move(applying);
    } else if (format == QStringLiteral("text") || format.isUndefined()) {
        const QJsonValue text = message.value(u"text");
        if (text.isString()) applyIncomingText(text.toString());
    }
}

void RemoteSessionClipboard::applyIncomingText(const QString& text) {
    const QString hash = clipboardTextHash(text);
    const std::optional<QString> previous = std::exchange(lastHash_, hash);
    ClipboardIo* const clipboard = io();
    const auto written =
        clipboard ? clipboard->writeText(text) : std::unexpected(QStringLiteral("no clipboard in this session"));
    if (written) {
        qCInfo(remoteSessionLog) << "Applied incoming clipboard (text)";
        return;
    }
    if (lastHash_ == hash) lastHash_ = previous;
    qCWarning(remoteSessionLog).noquote() << QStringLiteral("Failed to apply incoming clipboard: ") + written.error();
}

QCoro::Task<> RemoteSessionClipboard::applyIncomingClipboardImage(QByteArray png, ApplyToken token) {
    if (png.isEmpty() || png.size() > kClipboardPngMaximumBytes) co_return;
    const QString hash = clipboardImageHash(png);
    const std::optional<QString> previous = std::exchange(lastHash_, hash);
    ClipboardIo* const clipboard = io();
    const auto written =
        clipboard ? clipboard->writeImage(png) : std::unexpected(QStringLiteral("no clipboard in this session"));
    if (!written) {
        if (lastHash_ == hash) lastHash_ = previous;
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Failed to apply incoming clipboard (image): ") + written.error();
        co_return;
    }
    // The platform may have re-encoded the image: what it now holds is what must not go back.
    const Lifetime lifetime = lifetime_;
    auto reading = readLocalClipboard();
    const auto readBack = co_await std::move(reading);
    if (lifetime.expired() || context_.disposed() || applyToken_ != token) co_return;
    lastHash_ = readBack && *readBack && (*readBack)->content.asPng() ? (*readBack)->hash : hash;
    qCInfo(remoteSessionLog) << "Applied incoming clipboard (image)";
}

}  // namespace lumaris::app
