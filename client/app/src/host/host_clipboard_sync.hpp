#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_image_chunk_reassembler.hpp"
#include "core/clipboard_io.hpp"
#include "core/clock.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_records.hpp"

namespace lumaris::app {

// Mirrors the host's clipboard to one viewer and applies what the viewer sends: plain text, and
// PNGs whole or in chunks. The clipboard is polled, one read at a time and only once it may have
// changed. Every content sent or applied is remembered by its fingerprint first, so what arrives
// is never sent back and what is offered is offered once; a read that began before something
// arrived is dropped, since it may hold what the arriving content replaces. What the viewer sends
// is decoded and written at most once every kApplyInterval: the latest content waits for its turn
// and replaces any that waited before it, so that a flood costs the loop one write an interval. What the
// viewer's messages lead to is logged through `records`. UI thread; `io`, `clock` and `records`
// must outlive it, and it may be destroyed while a read is under way.
class HostClipboardSync {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{700};
    static constexpr std::chrono::milliseconds kApplyInterval{100};
    // The Base64 length of the largest PNG a single-message image may carry.
    static constexpr qsizetype kMaxSingleImageBase64 = (kClipboardPngMaximumBytes + 2) / 3 * 4;

    // Delivers one JSON text message to the viewer, or drops it once the viewer is gone; a failure
    // says why the channel refused it.
    using Send = std::function<std::expected<void, QString>(const QByteArray& message)>;

    // `viewerId` names the viewer in `records`.
    HostClipboardSync(ClipboardIo& io, Clock& clock, Send send, HostViewerRecords& records, QString viewerId);

    // Stops a running poll, then polls every kPollPeriod.
    void start();
    // Writes what still waits, stops polling and drops every partial image.
    void stop();
    // True when something was sent; false at once while another poll runs or something received
    // waits to be written.
    QCoro::Task<bool> pollOnce();
    bool isPolling() const { return polling_; }
    // True when the message was a clipboard message (and so consumed).
    bool handleMessage(const QJsonObject& message);

private:
    // A single-message image as it came: decoded only if it is still the latest when its turn comes.
    struct EncodedImage {
        QString base64;
    };
    using Incoming = std::variant<ClipboardContent, EncodedImage>;

    void armPoll();
    // Sends the content: true once sent, false when it is not shared; a failure when the channel
    // refused a message.
    std::expected<bool, QString> offer(const ClipboardContent& content);
    void receive(Incoming incoming);
    void applyPending();
    void apply(const ClipboardContent& content);

    ClipboardIo& io_;
    Clock& clock_;
    Send send_;
    HostViewerRecords& records_;
    const QString viewerId_;
    ClipboardImageChunkReassembler reassembler_;
    std::optional<QString> lastFingerprint_;
    std::unique_ptr<ClockTimer> pollTimer_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    bool polling_ = false;
    // Raised by every content received.
    std::uint64_t applied_ = 0;
    // The clipboard's change count when a poll last dealt with its content.
    std::optional<std::uint64_t> handledChanges_;
    // What the viewer sent last that is not written yet, and the turn it waits for.
    std::optional<Incoming> pending_;
    std::unique_ptr<ClockTimer> applyTimer_;
    std::optional<std::chrono::steady_clock::time_point> lastTurn_;
};

}  // namespace lumaris::app
