#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/serial_worker.hpp"

namespace lumaris::app {

// The partial file of one download, written away from the UI loop: the bytes reach the disk in
// the order they were appended, and the UI loop hears after each append how many bytes are on
// disk, or once the system's reason ("No space left on device") when a write fails; later
// appends are then dropped. UI thread; the callbacks may come after the writer is gone.
class DownloadFileWriter {
public:
    using Written = std::function<void(std::uint64_t bytesOnDisk)>;
    using Failed = std::function<void(QString reason)>;

    DownloadFileWriter(QString partialPath, Written written, Failed failed);
    DownloadFileWriter(const DownloadFileWriter&) = delete;
    DownloadFileWriter& operator=(const DownloadFileWriter&) = delete;

    // Creates the partial file, or empties it; the system's reason when it cannot.
    QCoro::Task<std::expected<void, QString>> open();
    void append(QByteArray bytes);
    // Once every append is on disk: closes the file and moves it to `target` (replacing a file
    // there), or removes it when there is no target. The bytes written, or the reason of the
    // first failure, which leaves no partial file behind.
    QCoro::Task<std::expected<std::uint64_t, QString>> finish(std::optional<QString> target);
    // Once every append has run: closes and removes the partial file, ignoring errors. Completes
    // when it is gone.
    QCoro::Task<> abort();
    // The same, for a caller that does not wait for it.
    void discard();

private:
    struct File;
    std::shared_ptr<File> file_;
    Written written_;
    Failed failed_;
    SerialWorker worker_;
};

}  // namespace lumaris::app
