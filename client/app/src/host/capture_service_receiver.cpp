/*
 * Cuts a stream that arrives in arbitrary chunks into message bodies. append() queues bytes, and
 * next() is called repeatedly until it returns nothing, keeping its position between calls. After
 * a frame header the caller must call skipFrameData() before the next next(), or pixels would be
 * read as a length prefix.
 */
#include "host/capture_service_receiver.hpp"

#include <QtEndian>

#include "host/capture_service_protocol.hpp"

namespace lumaris::app {

std::expected<void, QString> CaptureServiceReceiver::append(QByteArray chunk) {
    // Subtracting avoids overflow in a sum; it cannot wrap because this check keeps the queue
    // within the limit.
    if (static_cast<std::size_t>(chunk.size()) > kMaxCaptureServiceBuffered - queue_.size()) {
        return std::unexpected(
            QStringLiteral("Capture service IPC buffer exceeded %1 bytes").arg(kMaxCaptureServiceBuffered));
    }
    queue_.add(std::move(chunk));
    return {};
}

std::expected<std::optional<QByteArray>, QString> CaptureServiceReceiver::next() {
    while (!queue_.empty()) {
        if (pendingFrameSkip_) {
            // The whole frame has to be queued before it is dropped.
            if (queue_.size() < *pendingFrameSkip_) return std::nullopt;
            queue_.discard(*pendingFrameSkip_);
            pendingFrameSkip_.reset();
            continue;
        }
        if (!expectedBodyLength_ && queue_.size() >= 4) {
            const QByteArray prefix = queue_.take(4);
            const auto length = qFromLittleEndian<quint32>(prefix.constData());
            if (length == 0 || length > kMaxCaptureServiceBodyLength) {
                return std::unexpected(QStringLiteral("Invalid IPC message length: %1").arg(length));
            }
            // Remembered because the prefix is already consumed when the body is still incomplete.
            expectedBodyLength_ = length;
        }
        if (!expectedBodyLength_ || queue_.size() < *expectedBodyLength_) return std::nullopt;
        QByteArray body = queue_.take(*expectedBodyLength_);
        expectedBodyLength_.reset();
        return body;
    }
    return std::nullopt;
}

void CaptureServiceReceiver::reset() {
    queue_.clear();
    expectedBodyLength_.reset();
    pendingFrameSkip_.reset();
}

}  // namespace lumaris::app
