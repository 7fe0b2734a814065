#pragma once

#include <optional>

#include "core/clipboard_io.hpp"

namespace lumaris::app::testing {

// A clipboard in memory, as a viewer's or a host's; reads or writes fail while told to. Reads
// answer at once.
class MemoryClipboardIo final : public ClipboardIo {
public:
    std::optional<ClipboardContent> content;
    std::optional<QString> readFailure;
    std::optional<QString> writeFailure;
    int writes = 0;

    QCoro::Task<ReadResult> read() override {
        if (readFailure) co_return std::unexpected(*readFailure);
        // A copy: QCoro moves from a co_returned lvalue.
        co_return ReadResult(content);
    }
    std::expected<void, QString> writeText(const QString& text) override { return write(ClipboardContent::text(text)); }
    std::expected<void, QString> writeImage(const QByteArray& png) override {
        return write(ClipboardContent::png(png));
    }

private:
    std::expected<void, QString> write(ClipboardContent written) {
        ++writes;
        if (writeFailure) return std::unexpected(*writeFailure);
        content = std::move(written);
        return {};
    }
};

}  // namespace lumaris::app::testing
