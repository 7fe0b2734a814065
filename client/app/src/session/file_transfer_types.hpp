#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace lumaris::app {

// A failure of a listing or a transfer, with the text the user sees.
struct FileTransferError {
    enum class Kind { Failed, TimedOut, Cancelled };
    Kind kind = Kind::Failed;
    QString text;

    const QString& message() const { return text; }
};

template <typename T>
using FileTransferResult = std::expected<T, FileTransferError>;

inline FileTransferError fileTransferFailure(QString text) {
    return {FileTransferError::Kind::Failed, std::move(text)};
}

inline FileTransferError fileTransferCancelled() {
    return {FileTransferError::Kind::Cancelled, QStringLiteral("Transfer cancelled")};
}

// What a transfer answers once the service that ran it is gone.
inline FileTransferError fileTransferDisposed() {
    return fileTransferFailure(QStringLiteral("File transfer service disposed"));
}

// One entry of a host directory, as "list_response" carries it.
struct FileEntry {
    QString name;
    QString path;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::optional<QDateTime> modifiedTime;

    // Fails when `name`, `path` or `is_directory` is missing or of another type.
    static std::expected<FileEntry, QString> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const FileEntry&) const = default;
};

enum class TransferStatus { Pending, InProgress, Completed, Failed, Cancelled };

struct TransferInfo {
    QString id;
    QString fileName;
    QString localPath;
    QString remotePath;
    bool isUpload = false;
    TransferStatus status = TransferStatus::InProgress;
    double progress = 0.0;
    std::int64_t bytesTransferred = 0;
    std::int64_t totalBytes = 0;
    double bytesPerSecond = 0.0;
    std::optional<QString> errorMessage;

    bool operator==(const TransferInfo&) const = default;
};

// The file transfer of one remote session as the screens see it; replaced as a whole.
struct FileTransferState {
    QList<TransferInfo> activeTransfers;
    QList<FileEntry> currentDirectory;
    QString currentPath;
    bool isLoading = false;
    std::optional<QString> error;
    // The entries of the latest listing that came so far, part by part as the host sent them,
    // while the rest is on its way; empty once it ended.
    QList<QList<FileEntry>> arrivingDirectory;
    // The directory those entries are of: as the host names it, else as it was asked for.
    QString arrivingPath;
    // The listings that `currentDirectory` and `arrivingDirectory` came from, numbered from 1 in
    // the order they were asked for: rows shown of the arriving entries stay when that listing
    // completes.
    std::uint64_t currentListing = 0;
    std::uint64_t arrivingListing = 0;

    bool operator==(const FileTransferState&) const = default;
};

}  // namespace lumaris::app
