#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_image_chunk_reassembler.hpp"
#include "core/clipboard_io.hpp"
#include "core/clock.hpp"
#include "core/peer_refusal_log.hpp"

namespace lumaris::app {

Q_DECLARE_LOGGING_CATEGORY(hostClipboardLog)

// Mirrors the host's clipboard to one viewer and applies what the viewer sends: plain text, and
// PNGs whole or in chunks. The clipboard is polled, one read at a time and only once it may have
// changed. Every content sent or applied is remembered by its fingerprint first, so what arrives
// is never sent back and what is offered is offered once; a read that began before something was
// applied is dropped, since it may hold what the applied content replaced. UI thread; `io` and
// `clock` must outlive it, and it may be destroyed while a read is under way.
class HostClipboardSync {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{700};
    // The Base64 length of the largest PNG a single-message image may carry.
    static constexpr qsizetype kMaxSingleImageBase64 = (kClipboardPngMaximumBytes + 2) / 3 * 4;

    // Delivers one JSON text message to the viewer, or drops it once the viewer is gone; a failure
    // says why the channel refused it.
    using Send = std::function<std::expected<void, QString>(const QByteArray& message)>;

    HostClipboardSync(ClipboardIo& io, Clock& clock, Send send);

    // Stops a running poll, then polls every kPollPeriod.
    void start();
    // Stops polling and drops every partial image.
    void stop();
    // True when something was sent; false at once while another poll runs.
    QCoro::Task<bool> pollOnce();
    bool isPolling() const { return polling_; }
    // True when the message was a clipboard message (and so consumed).
    bool handleMessage(const QJsonObject& message);

private:
    void armPoll();
    // Sends the content: true once sent, false when it is not shared; a failure when the channel
    // refused a message.
    std::expected<bool, QString> offer(const ClipboardContent& content);
    void applyText(const QString& text);
    void applyImage(const QByteArray& png);
    void applySingleImage(const QJsonValue& data);

    ClipboardIo& io_;
    Clock& clock_;
    Send send_;
    ClipboardImageChunkReassembler reassembler_;
    // What the viewer sends that cannot be applied.
    PeerRefusalLog refusals_;
    std::optional<QString> lastFingerprint_;
    std::unique_ptr<ClockTimer> pollTimer_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    bool polling_ = false;
    // Raised by every content applied.
    std::uint64_t applied_ = 0;
    // The clipboard's change count when a poll last dealt with its content.
    std::optional<std::uint64_t> handledChanges_;
};

}  // namespace lumaris::app
