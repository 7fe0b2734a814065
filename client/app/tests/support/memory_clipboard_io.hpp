#pragma once

#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/clipboard_io.hpp"

namespace lumaris::app::testing {

// A clipboard in memory, as a viewer's or a host's; reads or writes fail while told to. Reads
// answer at once, or, while `heldReads` is there, what the clipboard held when they began once it
// is set.
class MemoryClipboardIo final : public ClipboardIo {
public:
    std::optional<ClipboardContent> content;
    std::optional<QString> readFailure;
    std::optional<QString> writeFailure;
    std::shared_ptr<AsyncEvent> heldReads;
    int writes = 0;

    QCoro::Task<ReadResult> read() override {
        ReadResult answer = readFailure ? ReadResult(std::unexpected(*readFailure)) : ReadResult(content);
        if (const std::shared_ptr<AsyncEvent> held = heldReads) co_await held->wait();
        co_return answer;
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
