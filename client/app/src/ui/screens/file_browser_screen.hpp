#pragma once

#include <QWidget>

#include "ui/file_browser_controller.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace lumaris::app {

class FileEntryList;
class FileEntryModel;
class IconButton;
class TransferPanel;

// The page at "/files/<sessionId>": one host directory at a time with the way up and a path to
// type, the transfers of the session, and downloading the selected files or uploading local
// ones. It shows what its controller gives it and asks the user what the controller needs; rows
// that stay are changed in place. The entries of a listing appear as they come, in a list that
// makes no widget per entry.
class FileBrowserScreen final : public QWidget, public FileBrowserPrompts {
    Q_OBJECT

public:
    explicit FileBrowserScreen(QWidget* parent = nullptr);

    void showState(const FileBrowserScreenState& state);

    QCoro::Task<std::optional<QString>> pickFolder() override;
    QCoro::Task<QStringList> pickFiles() override;
    QCoro::Task<std::optional<QString>> askRemotePath(QString initial, QString hint) override;
    void showError(const QString& message) override;
    void showNotice(const QString& message, std::chrono::milliseconds duration) override;

Q_SIGNALS:
    void backRequested();
    void uploadRequested();
    void downloadRequested();
    void changeDownloadFolderRequested();
    void refreshRequested();
    void navigateUpRequested();
    void goToPathRequested();
    void entryOpened(const lumaris::app::FileEntry& entry);
    void entrySelectionToggled(const lumaris::app::FileEntry& entry);
    void cancelTransferRequested(const QString& transferId);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showPath();
    void showEntries(const FileBrowserScreenState& state);
    void boundTransferPanel();

    QWidget* pathBar_;
    IconButton* download_;
    IconButton* parent_;
    QPushButton* path_;
    QString shownPath_;
    QWidget* errorRow_;
    QLabel* errorText_;
    TransferPanel* transfers_;
    QStackedWidget* listing_;
    FileEntryModel* entries_;
    FileEntryList* entryList_;
};

}  // namespace lumaris::app
