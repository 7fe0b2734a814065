/*
 * Keeps a transfer's descriptor closed at most once and puts errno values into words.
 */
#include "session/transfer_file.hpp"

#include <QFile>

#include <unistd.h>

#include <system_error>

namespace lumaris::app {

TransferFile::TransferFile(const QString& path) : path(QFile::encodeName(path)) {}

TransferFile::~TransferFile() {
    close();
}

int TransferFile::close() {
    const int closed = fd >= 0 ? ::close(fd) : 0;
    // Cleared even when ::close fails, so that a later close cannot hit a reused descriptor
    // number.
    fd = -1;
    return closed;
}

QString systemErrorText(int error) {
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

}  // namespace lumaris::app
