#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_image_chunk_reassembler.hpp"
#include "core/clipboard_io.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

Q_DECLARE_LOGGING_CATEGORY(hostClipboardLog)

// Mirrors the host's clipboard to one viewer and applies what the viewer sends: plain text, and
// PNGs whole or in chunks. The clipboard gives no change notice, so it is polled. Every content
// sent or applied is remembered by its fingerprint first, so what arrives is never sent back and
// what is offered is offered once. UI thread; `io` and `clock` must outlive it.
class HostClipboardSync {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{700};
    // The Base64 length of the largest PNG a single-message image may carry.
    static constexpr qsizetype kMaxSingleImageBase64 = (kClipboardPngMaximumBytes + 2) / 3 * 4;

    // `send` delivers one JSON text message to the viewer, or drops it.
    HostClipboardSync(ClipboardIo& io, Clock& clock, std::function<void(const QByteArray& message)> send);

    // Stops a running poll, then polls every kPollPeriod.
    void start();
    // Stops polling and drops every partial image.
    void stop();
    // True when something was sent.
    bool pollOnce();
    // True when the message was a clipboard message (and so consumed).
    bool handleMessage(const QJsonObject& message);

private:
    void armPoll();
    void applyText(const QString& text);
    void applyImage(const QByteArray& png);
    void applySingleImage(const QJsonValue& data);

    ClipboardIo& io_;
    Clock& clock_;
    std::function<void(const QByteArray&)> send_;
    ClipboardImageChunkReassembler reassembler_;
    std::optional<QString> lastFingerprint_;
    std::unique_ptr<ClockTimer> pollTimer_;
};

}  // namespace lumaris::app
