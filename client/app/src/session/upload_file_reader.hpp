#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <memory>

#include "core/serial_worker.hpp"
#include "session/file_chunk_frame.hpp"

namespace lumaris::app {

struct TransferFile;

// A local file read away from the UI loop, block after block from its start, the next block
// already being read while the caller sends the last. UI thread.
class UploadFileReader {
public:
    // Sixteen whole pieces of the file channel, so that only the file's last piece is short.
    static constexpr qint64 kBlockSize = 16 * static_cast<qint64>(kChunkPayloadLimit);

    explicit UploadFileReader(QString path);
    UploadFileReader(const UploadFileReader&) = delete;
    UploadFileReader& operator=(const UploadFileReader&) = delete;

    // Opens the file; its size, or the system's reason when it cannot be opened or is not a
    // regular file.
    QCoro::Task<std::expected<std::uint64_t, QString>> open();
    // A block of the file (in a struct: g++ 12 cannot await an expected of a bare QByteArray).
    struct Block {
        QByteArray bytes;
    };
    using Read = std::expected<Block, QString>;

    // The next block: shorter at the end of the file, empty past it; or the system's reason.
    QCoro::Task<Read> next();

private:
    std::shared_ptr<AsyncResult<Read>> read();

    std::shared_ptr<TransferFile> file_;
    std::shared_ptr<AsyncResult<Read>> ahead_;
    SerialWorker worker_;
};

}  // namespace lumaris::app
