/*
 * Reads a file for upload in blocks on a worker, keeping one block ahead of the caller. open()
 * must succeed before next() is called, since the reads use the descriptor it stores. Each job
 * holds a share of the file, so the descriptor stays open until the last job is done with it, even
 * if the reader goes first.
 */
#include "session/upload_file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "session/transfer_file.hpp"

namespace lumaris::app {

UploadFileReader::UploadFileReader(QString path) : file_(std::make_shared<TransferFile>(path)) {}

QCoro::Task<std::expected<std::uint64_t, QString>> UploadFileReader::open() {
    return worker_.result<std::expected<std::uint64_t, QString>>(
        [file = file_]() -> std::expected<std::uint64_t, QString> {
            // Without waiting for a writer, should the path name a pipe.
            file->fd = ::open(file->path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (file->fd < 0) return std::unexpected(systemErrorText(errno));
            struct stat status {};
            // Asked of the open descriptor and not of the path, so the check holds for the very
            // file that is read later.
            if (::fstat(file->fd, &status) != 0) return std::unexpected(systemErrorText(errno));
            if (!S_ISREG(status.st_mode))
                return std::unexpected(systemErrorText(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));
            return static_cast<std::uint64_t>(status.st_size);
        });
}

std::shared_ptr<AsyncResult<UploadFileReader::Read>> UploadFileReader::read() {
    const auto block = std::make_shared<Read>();
    const auto settled = std::make_shared<AsyncResult<Read>>();
    worker_.run(
        [file = file_, block] {
            // Left uninitialised because the bytes are overwritten by the reads, and the unfilled
            // tail is cut off below.
            QByteArray bytes(kBlockSize, Qt::Uninitialized);
            qsizetype filled = 0;
            while (filled < bytes.size()) {
                // A read may return fewer bytes than asked, so the loop goes on until the block is
                // full or the file ends; only then is a block short.
                const ssize_t got = ::read(file->fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
                if (got == 0) break;
                if (got < 0) {
                    // A signal interrupted the read before it got any bytes, so it is simply tried
                    // again.
                    if (errno == EINTR) continue;
                    *block = std::unexpected(systemErrorText(errno));
                    return;
                }
                filled += got;
            }
            bytes.truncate(filled);
            *block = Block{std::move(bytes)};
        },
        [block, settled] { settled->settle(std::move(*block)); });
    return settled;
}

QCoro::Task<UploadFileReader::Read> UploadFileReader::next() {
    // Only the first call finds nothing read ahead. Its own block is queued before the following
    // one, which keeps the blocks in file order. An error met while reading ahead surfaces at the
    // next call.
    const auto current = ahead_ ? ahead_ : read();
    // The worker reads the following block while the caller sends this one.
    ahead_ = read();
    auto waiting = AsyncResult<Read>::wait(current);
    co_return co_await std::move(waiting);
}

}  // namespace lumaris::app
