#pragma once

#include <QAbstractListModel>
#include <QSet>
#include <QStringList>

#include <cstdint>

#include "session/file_transfer_types.hpp"

namespace lumaris::app {

// The entries of the host directory that the file browser shows, one row each: the rows share
// the listing's entries, in the parts they came in, and make their texts only as they are drawn,
// so that a folder of a hundred thousand entries costs no more than its listing. UI thread.
class FileEntryModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        // The entry's icon symbol.
        GlyphRole = Qt::UserRole + 1,
        // The size of a file; empty for a directory.
        DetailRole,
        SelectedRole,
        DirectoryRole,
    };

    using QAbstractListModel::QAbstractListModel;

    // Shows the entries of `parts`, in order, of the listing numbered `listing` (0 for none
    // known). More entries of the listing shown keep its rows and add theirs at the end; anything
    // else replaces the rows.
    void show(const QList<QList<FileEntry>>& parts, std::uint64_t listing);
    // Marks the rows whose paths are in `paths`.
    void setSelection(const QStringList& paths);
    const FileEntry& entry(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    bool shares(const QList<QList<FileEntry>>& parts) const;

    QList<QList<FileEntry>> parts_;
    // The first row of each part, and the row count at the end.
    QList<int> starts_{0};
    std::uint64_t listing_ = 0;
    QSet<QString> selected_;
};

}  // namespace lumaris::app
