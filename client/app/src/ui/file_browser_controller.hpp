#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

#include "core/preference_store.hpp"
#include "session/file_transfer_notifier.hpp"

namespace lumaris::app {

// The file transfer of one session as the file browser uses it. UI thread.
class FileBrowserFiles : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual const FileTransferState& state() const = 0;
    virtual QCoro::Task<FileTransferResult<QList<FileEntry>>> listDirectory(QString path) = 0;
    virtual QCoro::Task<FileTransferResult<void>> downloadFile(QString remotePath, QString folder) = 0;
    virtual QCoro::Task<FileTransferResult<void>> uploadFile(QString localPath, QString remoteDirectory) = 0;
    virtual void cancelTransfer(const QString& transferId) = 0;

Q_SIGNALS:
    void stateChanged();
};

// The session's own file transfer behind the browser.
class NotifierFileBrowserFiles final : public FileBrowserFiles {
public:
    explicit NotifierFileBrowserFiles(FileTransferNotifier& notifier, QObject* parent = nullptr);

    const FileTransferState& state() const override { return notifier_->state(); }
    QCoro::Task<FileTransferResult<QList<FileEntry>>> listDirectory(QString path) override;
    QCoro::Task<FileTransferResult<void>> downloadFile(QString remotePath, QString folder) override;
    QCoro::Task<FileTransferResult<void>> uploadFile(QString localPath, QString remoteDirectory) override;
    void cancelTransfer(const QString& transferId) override { notifier_->cancelTransfer(transferId); }

private:
    QPointer<FileTransferNotifier> notifier_;
};

// What the file browser asks of its screen.
class FileBrowserPrompts {
public:
    virtual ~FileBrowserPrompts() = default;
    // A local folder, or nothing when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder() = 0;
    // Local files, empty when the user cancelled.
    virtual QCoro::Task<QStringList> pickFiles() = 0;
    // The path the user typed in "Go to remote path", or nothing.
    virtual QCoro::Task<std::optional<QString>> askRemotePath(QString initial, QString hint) = 0;
    virtual void showError(const QString& message) = 0;
    virtual void showNotice(const QString& message, std::chrono::milliseconds duration) = 0;
};

struct FileBrowserScreenState {
    FileTransferState files;
    // The selected remote paths, in the order they were selected.
    QStringList selected;
    // A listing of the browser's is on its way, the file channel perhaps not yet open.
    bool listing = false;
};

// The file browser's logic for one session: the selection, the listing it shows, and download
// and upload runs one file after the other. Lives on the UI thread with its screen.
class FileBrowserController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kNoticeDuration{4};
    static inline const QString kDownloadFolderKey = QStringLiteral("file_manager_download_directory");

    struct Parts {
        FileBrowserFiles& files;
        PreferenceStore& store;
        FileBrowserPrompts& prompts;
        // Hands the session's file channel to its file transfer, now or when it arrives.
        std::function<void()> attachFileChannel;
    };

    FileBrowserController(Parts parts, QObject* parent = nullptr);

    FileBrowserScreenState state() const { return {parts_.files.state(), selectedPaths(), listings_ > 0}; }

    QCoro::Task<> start();
    QCoro::Task<> loadDirectory(QString path);
    QCoro::Task<> refresh();
    QCoro::Task<> navigateUp();
    QCoro::Task<> goToPath();
    QCoro::Task<> openEntry(FileEntry entry);
    void toggleSelection(const FileEntry& entry);
    QCoro::Task<> downloadSelected();
    QCoro::Task<> uploadFiles();
    QCoro::Task<> changeDownloadFolder();
    void cancelTransfer(const QString& transferId) { parts_.files.cancelTransfer(transferId); }

Q_SIGNALS:
    void stateChanged(const lumaris::app::FileBrowserScreenState& state);

private:
    QCoro::Task<std::optional<QString>> resolveDownloadFolder();
    QCoro::Task<std::optional<QString>> pickDownloadFolder();
    void publish() { Q_EMIT stateChanged(state()); }
    QStringList selectedPaths() const;

    Parts parts_;
    QList<FileEntry> selected_;
    int listings_ = 0;
};

}  // namespace lumaris::app
