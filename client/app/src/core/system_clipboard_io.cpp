#include "core/system_clipboard_io.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "core/async_result.hpp"
#include "xcb_clipboard_reader.hpp"

namespace lumaris::app {
namespace {

constexpr char kPngMimeType[] = "image/png";

std::expected<QClipboard*, QString> systemClipboard() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return std::unexpected(QStringLiteral("no desktop clipboard in this process"));
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return std::unexpected(QStringLiteral("no desktop clipboard in this process"));
    return clipboard;
}

ClipboardIo::ReadResult readQtClipboard() {
    const auto clipboard = systemClipboard();
    if (!clipboard) return std::unexpected(clipboard.error());
    const QMimeData* offered = (*clipboard)->mimeData(QClipboard::Clipboard);
    if (offered == nullptr) return std::nullopt;
    if (offered->hasText()) {
        QString text = offered->text();
        if (!text.isEmpty()) return ClipboardContent::text(std::move(text));
    }
    if (offered->hasFormat(QString::fromLatin1(kPngMimeType))) {
        QByteArray png = offered->data(QString::fromLatin1(kPngMimeType));
        if (!png.isEmpty()) return ClipboardContent::png(std::move(png));
    }
    return std::nullopt;
}

bool ownsClipboard() {
    const auto clipboard = systemClipboard();
    return clipboard && (*clipboard)->ownsClipboard();
}

// On the reader's thread, so that decoding a large text holds no one else.
ClipboardIo::ReadResult fromReader(platform::XcbClipboardReader::Result read) {
    if (!read) return std::unexpected(QString::fromStdString(read.error()));
    if (!*read) return std::nullopt;
    const std::string& bytes = (*read)->bytes;
    if ((*read)->format == platform::ClipboardItem::Format::Text) {
        return ClipboardContent::text(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    return ClipboardContent::png(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace

SystemClipboardIo::SystemClipboardIo() {
    // Qt on X11 uses the display that $DISPLAY names, as the reader does.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr &&
        QGuiApplication::platformName() == u"xcb") {
        reader_ = std::make_unique<platform::XcbClipboardReader>(
            nullptr, platform::XcbClipboardReader::Limits{.read_limit = kReadLimit});
    }
}

SystemClipboardIo::~SystemClipboardIo() = default;

QCoro::Task<ClipboardIo::ReadResult> SystemClipboardIo::read() {
    // What this process put on the clipboard is taken from Qt's own copy, which costs nothing: asking the
    // X server for it would have this loop serve it to the reader, however large it is.
    if (!reader_ || ownsClipboard()) co_return readQtClipboard();
    auto answer = std::make_shared<AsyncResult<ReadResult>>();
    // The answer reaches the loop through the application object, which outlives every reader.
    reader_->read([answer](platform::XcbClipboardReader::Result read) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer, result = fromReader(std::move(read))] { answer->settle(result); },
            Qt::QueuedConnection);
    });
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto waiting = AsyncResult<ReadResult>::wait(std::move(answer));
    co_return co_await std::move(waiting);
}

std::optional<std::uint64_t> SystemClipboardIo::changeCount() const {
    return reader_ ? reader_->change_count() : std::nullopt;
}

std::expected<void, QString> SystemClipboardIo::writeText(const QString& text) {
    const auto clipboard = systemClipboard();
    if (!clipboard) return std::unexpected(clipboard.error());
    (*clipboard)->setText(text, QClipboard::Clipboard);
    return {};
}

std::expected<void, QString> SystemClipboardIo::writeImage(const QByteArray& png) {
    const auto clipboard = systemClipboard();
    if (!clipboard) return std::unexpected(clipboard.error());
    auto item = std::make_unique<QMimeData>();
    item->setData(QString::fromLatin1(kPngMimeType), png);
    // The clipboard takes the item over.
    (*clipboard)->setMimeData(item.release(), QClipboard::Clipboard);
    return {};
}

}  // namespace lumaris::app
