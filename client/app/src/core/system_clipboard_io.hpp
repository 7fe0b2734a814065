#pragma once

#include <memory>

#include "core/clipboard_io.hpp"

namespace lumaris::platform {
class XcbClipboardReader;
}

namespace lumaris::app {

// The clipboard of the desktop session; there is none without a GUI application. On X11 it is
// read by a thread of its own over a connection of its own, which also sees each change of the
// clipboard's owner: Qt's clipboard belongs to the UI thread, and a read through it would hold the
// loop for as long as the owner takes. What this process put there itself is taken from Qt's own
// copy. Elsewhere Qt's own clipboard is read, on the loop. Writes
// go through Qt's on every platform: they only take the clipboard over, which asks no other
// application anything.
class SystemClipboardIo final : public ClipboardIo {
public:
    SystemClipboardIo();
    ~SystemClipboardIo() override;

    QCoro::Task<ReadResult> read() override;
    std::optional<std::uint64_t> changeCount() const override;
    std::expected<void, QString> writeText(const QString& text) override;
    std::expected<void, QString> writeImage(const QByteArray& png) override;

private:
    std::unique_ptr<platform::XcbClipboardReader> reader_;
};

}  // namespace lumaris::app
