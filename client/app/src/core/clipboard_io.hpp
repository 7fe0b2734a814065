#pragma once

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>

#include "core/clipboard_content.hpp"

namespace lumaris::app {

// The desktop clipboard of this machine, as the synchronisation of a host or a viewer reads and
// writes it. UI thread.
class ClipboardIo {
public:
    virtual ~ClipboardIo() = default;

    // Non-empty plain text when the clipboard offers it, else a non-empty PNG item, else nothing.
    virtual std::expected<std::optional<ClipboardContent>, QString> read() = 0;
    // Each replaces the clipboard with one item of one format.
    virtual std::expected<void, QString> writeText(const QString& text) = 0;
    virtual std::expected<void, QString> writeImage(const QByteArray& png) = 0;
};

}  // namespace lumaris::app
