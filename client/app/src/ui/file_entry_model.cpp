/*
 * Presents a listing that arrives in several lists as one run of rows. show keeps the parts
 * unjoined and records where each begins, entry maps a row back through those starts, and data
 * makes a row's texts when a view asks. The selection is a separate set of paths, so it survives a
 * change of rows.
 */
#include "ui/file_entry_model.hpp"

#include <algorithm>

#include "ui/file_browser_rules.hpp"

namespace lumaris::app {

void FileEntryModel::show(const QList<QList<FileEntry>>& parts, std::uint64_t listing) {
    if (shares(parts)) return;
    QList<int> starts{0};
    starts.reserve(parts.size() + 1);
    // Parts of 3 and 2 entries give 0, 3, 5.
    for (const QList<FileEntry>& part : parts) starts << starts.back() + static_cast<int>(part.size());
    const int shown = rowCount();
    const int count = starts.back();
    const bool grown = listing != 0 && listing == listing_ && count >= shown;
    // Views must hear of new rows before and after the change; an insert, unlike a reset, keeps
    // their current row and scroll position.
    if (grown && count > shown) beginInsertRows({}, shown, count - 1);
    if (!grown) beginResetModel();
    parts_ = parts;
    starts_ = std::move(starts);
    listing_ = listing;
    if (grown && count > shown) endInsertRows();
    if (!grown) endResetModel();
}

// Whether `parts` are the very entries shown, as a state shown again carries them.
bool FileEntryModel::shares(const QList<QList<FileEntry>>& parts) const {
    return std::ranges::equal(parts, parts_, [](const QList<FileEntry>& a, const QList<FileEntry>& b) {
        // Compares buffer addresses, not entries, so the cost does not grow with the folder.
        return a.constData() == b.constData() && a.size() == b.size();
    });
}

void FileEntryModel::setSelection(const QStringList& paths) {
    QSet<QString> selected(paths.begin(), paths.end());
    if (selected == selected_) return;
    selected_ = std::move(selected);
    if (rowCount() > 0) Q_EMIT dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

const FileEntry& FileEntryModel::entry(int row) const {
    // With starts 0, 3, 5, row 4 finds the 5 at index 2, hence part 1 and its entry 4 - 3 = 1. An
    // empty part repeats a start and is passed over.
    const auto part = std::ranges::upper_bound(starts_, row) - starts_.begin() - 1;
    return parts_[part][row - starts_[part]];
}

int FileEntryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : starts_.back();
}

QVariant FileEntryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const FileEntry& entry = this->entry(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return entry.name;
        case GlyphRole:
            return fileEntryGlyph(entry);
        case DetailRole:
            return entry.isDirectory ? QString() : formatFileSize(entry.size);
        case SelectedRole:
            return selected_.contains(entry.path);
        case DirectoryRole:
            return entry.isDirectory;
        default:
            return {};
    }
}

}  // namespace lumaris::app
