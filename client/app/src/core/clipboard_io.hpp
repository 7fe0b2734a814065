#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/clipboard_content.hpp"

namespace lumaris::app {

// The desktop clipboard of this machine, as the synchronisation of a host or a viewer reads and
// writes it. UI thread.
class ClipboardIo {
public:
    using ReadResult = std::expected<std::optional<ClipboardContent>, QString>;

    // How long the clipboard's owner may take to hand its content over.
    static constexpr std::chrono::milliseconds kReadLimit{2000};

    virtual ~ClipboardIo() = default;

    // Non-empty plain text when the clipboard offers it, else a non-empty PNG item, else nothing;
    // a failure when its owner did not hand it over within kReadLimit. The UI loop runs on while
    // the owner takes its time.
    virtual QCoro::Task<ReadResult> read() = 0;
    // Grows with every change of the clipboard's owner or content; none where that cannot be
    // seen, and then every poll reads.
    virtual std::optional<std::uint64_t> changeCount() const { return std::nullopt; }
    // Each replaces the clipboard with one item of one format.
    virtual std::expected<void, QString> writeText(const QString& text) = 0;
    virtual std::expected<void, QString> writeImage(const QByteArray& png) = 0;
};

}  // namespace lumaris::app
