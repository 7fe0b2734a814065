#include "core/system_clipboard_io.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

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

}  // namespace

std::expected<std::optional<ClipboardContent>, QString> SystemClipboardIo::read() {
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
