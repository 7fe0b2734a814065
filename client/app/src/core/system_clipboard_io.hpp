#pragma once

#include "core/clipboard_io.hpp"

namespace lumaris::app {

// The clipboard of the desktop session through Qt's; there is none without a GUI application.
// Qt answers a read from its own transfer with the clipboard's owner, bounded by Qt itself.
class SystemClipboardIo final : public ClipboardIo {
public:
    std::expected<std::optional<ClipboardContent>, QString> read() override;
    std::expected<void, QString> writeText(const QString& text) override;
    std::expected<void, QString> writeImage(const QByteArray& png) override;
};

}  // namespace lumaris::app
