/*
 * Writes a download to a partial file through jobs given to `worker_`, then renames it to its
 * target or removes it. Every job holds its own reference to the shared File, so the file state
 * outlives the writer if a job is still pending. File has no lock, so the jobs must run one at a
 * time and in the order they were given: open, the appends, then finish, abort or discard.
 */
#include "session/download_file_writer.hpp"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "session/transfer_file.hpp"

namespace lumaris::app {

struct DownloadFileWriter::File : TransferFile {
    using TransferFile::TransferFile;

    void remove() {
        close();
        ::unlink(path.constData());
    }

    // Total over all appends, which is also the figure reported as progress.
    std::uint64_t written = 0;
    // Once set it stays: later appends are skipped and `finish` fails with this same text.
    std::optional<QString> failure;
};

DownloadFileWriter::DownloadFileWriter(QString partialPath, Written written, Failed failed)
    : file_(std::make_shared<File>(partialPath)), written_(std::move(written)), failed_(std::move(failed)) {}

QCoro::Task<std::expected<void, QString>> DownloadFileWriter::open() {
    return worker_.result<std::expected<void, QString>>([file = file_]() -> std::expected<void, QString> {
        // Empties a partial file left from before, and keeps the descriptor out of programs
        // started by this process.
        file->fd = ::open(file->path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file->fd < 0) return std::unexpected(systemErrorText(errno));
        return {};
    });
}

void DownloadFileWriter::append(QByteArray bytes) {
    // Carries one job's result to its report. A copy is needed because later appends may already
    // have changed the File by the time the report runs.
    struct Outcome {
        bool skipped = false;
        std::uint64_t written = 0;
        std::optional<QString> failure;
    };
    const auto outcome = std::make_shared<Outcome>();
    worker_.run(
        [file = file_, bytes = std::move(bytes), outcome] {
            // Skipped appends report nothing, so `failed` is called once, for the first write
            // error.
            if (file->failure || file->fd < 0) {
                outcome->skipped = true;
                return;
            }
            for (qsizetype at = 0; at < bytes.size();) {
                // A write may take fewer bytes than offered, so the loop goes on from `at` until
                // the whole block is stored.
                const ssize_t wrote = ::write(file->fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
                if (wrote < 0) {
                    // A signal interrupted the call before anything was written, so the same piece
                    // is tried again.
                    if (errno == EINTR) continue;
                    file->failure = systemErrorText(errno);
                    outcome->failure = file->failure;
                    return;
                }
                at += wrote;
                file->written += static_cast<std::uint64_t>(wrote);
            }
            outcome->written = file->written;
        },
        [outcome, written = written_, failed = failed_] {
            if (outcome->failure) {
                if (failed) failed(*outcome->failure);
            } else if (!outcome->skipped && written) {
                written(outcome->written);
            }
        });
}

QCoro::Task<std::expected<std::uint64_t, QString>> DownloadFileWriter::finish(std::optional<QString> target) {
    return worker_.result<std::expected<std::uint64_t, QString>>(
        [file = file_, target = target.transform([](const QString& path) {
            return QFile::encodeName(path);
        })]() -> std::expected<std::uint64_t, QString> {
            // Every failure removes the partial file. The error text is built as the argument,
            // before `remove` makes system calls that could overwrite errno.
            const auto fail = [&](QString reason) {
                file->remove();
                return std::unexpected(std::move(reason));
            };
            if (file->failure) return fail(*file->failure);
            if (file->fd < 0) return fail(QStringLiteral("Download output is closed"));
            // Closed before the rename, since some write errors show up only at close and must not
            // reach the target.
            if (file->close() != 0) return fail(systemErrorText(errno));
            // Without a target the data is thrown away, yet the byte count is still returned as a
            // success.
            if (!target) {
                file->remove();
                return file->written;
            }
            // One rename replaces a file at the target, so it is never left without one.
            if (::rename(file->path.constData(), target->constData()) != 0) return fail(systemErrorText(errno));
            return file->written;
        });
}

// Returns to the caller only after the removal has run, whereas `discard` queues the same removal
// without waiting.
QCoro::Task<> DownloadFileWriter::abort() {
    auto removing = worker_.result<bool>([file = file_] {
        file->remove();
        return true;
    });
    co_await std::move(removing);
}

void DownloadFileWriter::discard() {
    worker_.run([file = file_] { file->remove(); });
}

}  // namespace lumaris::app
