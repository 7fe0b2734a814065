#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>

#include "host/ipc_byte_queue.hpp"

namespace lumaris::app {

// Splits the service's byte stream into message bodies, within the protocol's limits, and skips
// the pixel bytes of frames in place. An error text means the stream can no longer be trusted:
// the connection is to be aborted with it.
class CaptureServiceReceiver {
public:
    std::expected<void, QString> append(QByteArray chunk);
    // The next complete body; nothing while more bytes are needed.
    std::expected<std::optional<QByteArray>, QString> next();
    // The `length` bytes after the last body are frame data: they are dropped as they arrive.
    void skipFrameData(std::uint32_t length) { pendingFrameSkip_ = length; }
    void reset();

private:
    IpcByteQueue queue_;
    std::optional<std::uint32_t> expectedBodyLength_;
    std::optional<std::uint32_t> pendingFrameSkip_;
};

}  // namespace lumaris::app
