/*
 * Holds a single clipboard entry in memory, so that a test can preset what is read, make either
 * direction fail with a chosen text and inspect what was written.
 */
#pragma once

#include <optional>

#include "host/host_clipboard_io.hpp"

namespace lumaris::app::testing {

// A clipboard in memory, as a viewer's or a host's; reads or writes fail while told to.
class MemoryClipboardIo final : public HostClipboardIo {
public:
    std::optional<HostClipboardContent> content;
    std::optional<QString> readFailure;
    std::optional<QString> writeFailure;
    // Counts attempts, failed ones included, since it goes up before writeFailure is looked at.
    int writes = 0;

    std::expected<std::optional<HostClipboardContent>, QString> read() override {
        if (readFailure) return std::unexpected(*readFailure);
        return content;
    }
    std::expected<void, QString> writeText(const QString& text) override {
        return write(HostClipboardContent::text(text));
    }
    std::expected<void, QString> writeImage(const QByteArray& png) override {
        return write(HostClipboardContent::png(png));
    }

private:
    // Both writers end here; a failed write leaves the earlier content in place.
    std::expected<void, QString> write(HostClipboardContent written) {
        ++writes;
        if (writeFailure) return std::unexpected(*writeFailure);
        content = std::move(written);
        return {};
    }
};

}  // namespace lumaris::app::testing
