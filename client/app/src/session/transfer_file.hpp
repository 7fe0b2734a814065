#pragma once

#include <QByteArray>
#include <QString>

namespace lumaris::app {

// A local file of one transfer with its descriptor, used only by the jobs of that transfer's
// worker, one at a time; closed when it goes.
struct TransferFile {
    explicit TransferFile(const QString& path);
    ~TransferFile();
    TransferFile(const TransferFile&) = delete;
    TransferFile& operator=(const TransferFile&) = delete;

    // 0, or -1 with errno set; nothing to close counts as closed.
    int close();

    QByteArray path;
    int fd = -1;
};

// The system's description of an errno value, as "No space left on device".
QString systemErrorText(int error);

}  // namespace lumaris::app
