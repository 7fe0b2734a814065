#pragma once

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>

#include "host/host_clipboard_content.hpp"

namespace lumaris::app {

// The host's system clipboard, as synchronisation reads and writes it. UI thread.
class HostClipboardIo {
public:
    virtual ~HostClipboardIo() = default;

    // Non-empty plain text when the clipboard offers it, else a non-empty PNG item, else nothing.
    virtual std::expected<std::optional<HostClipboardContent>, QString> read() = 0;
    // Each replaces the clipboard with one item of one format.
    virtual std::expected<void, QString> writeText(const QString& text) = 0;
    virtual std::expected<void, QString> writeImage(const QByteArray& png) = 0;
};

}  // namespace lumaris::app
