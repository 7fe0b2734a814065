/*
 * Shows the model's entries as a list that paints its own rows and turns clicks and keys into row
 * signals. The delegate reads everything a row shows, the selected mark included, from the model's
 * roles, so the view's own selection stays off. A press notes its row, and the release on the same
 * row emits `tapped` or `longPressed`; Enter and Space emit `tapped` for the current row. Keys and
 * mouse also switch the focus flag that the delegate reads while it paints.
 */
#include "ui/widgets/file_entry_list.hpp"

#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "ui/file_entry_model.hpp"
#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

constexpr int kRowPadding = 16;
constexpr int kRowInset = 8;
constexpr int kEntryIconSize = 24;
constexpr int kCheckSize = 20;
constexpr int kGap = 16;
constexpr int kLineGap = 2;

// Every row has the height of one with a size line, so that the list lays out none of them.
int entryRowHeight(const QFontMetrics& metrics) {
    // With a font 17 pixels high: 2 * 8 + 2 * 17 + 2 = 52.
    return 2 * kRowInset + 2 * metrics.height() + kLineGap;
}

// Paints a row as the list tile of an entry: its background by the theme's rules for items, then
// icon, name, size line and check.
class FileEntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Only the height matters to the rows; the width is a bare minimum, and names too long for
        // the row are elided in `paint`.
        return {kRowPadding * 2 + kEntryIconSize, entryRowHeight(option.fontMetrics)};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool selected = index.data(FileEntryModel::SelectedRole).toBool();
        QStyleOptionViewItem panel(option);
        // The view's own selected and focus states are dropped first; the model's role and the
        // list's focus flag decide them anew.
        panel.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
        if (selected) panel.state |= QStyle::State_Selected;
        const auto* list = qobject_cast<const FileEntryList*>(option.widget);
        if ((option.state & QStyle::State_HasFocus) && list != nullptr && list->showsFocus())
            panel.state |= QStyle::State_HasFocus;
        const QWidget* view = option.widget;
        view->style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, view);

        const QRect content = option.rect.adjusted(kRowPadding, kRowInset, -kRowPadding, -kRowInset);
        const QColor text = option.palette.color(QPalette::Text);
        const QColor secondary = list != nullptr ? list->secondaryTextColor() : text;
        const QColor highlight = option.palette.color(QPalette::Highlight);
        const bool directory = index.data(FileEntryModel::DirectoryRole).toBool();
        // `center()` of a QRect rounds down to a pixel inside it, hence the + 1: in a content 36
        // high starting at 0 the centre is 17, and 17 - 12 + 1 = 6 leaves 6 pixels above and below
        // the icon.
        glyph(index.data(FileEntryModel::GlyphRole).toString(), directory ? highlight : secondary, kEntryIconSize)
            .paint(painter, QRect(content.left(), content.center().y() - kEntryIconSize / 2 + 1, kEntryIconSize,
                                  kEntryIconSize));
        QRect texts = content.adjusted(kEntryIconSize + kGap, 0, 0, 0);
        if (selected) {
            // `right()` is the last pixel inside the rectangle, not the one after it, so the + 1
            // makes the check end exactly at the content's edge.
            glyph(QStringLiteral("✔"), highlight, kCheckSize)
                .paint(painter, QRect(content.right() - kCheckSize + 1, content.center().y() - kCheckSize / 2 + 1,
                                      kCheckSize, kCheckSize));
            // Long names are elided before the check instead of running under it.
            texts.setRight(content.right() - kCheckSize - kGap);
        }

        painter->save();
        painter->setFont(option.font);
        const QFontMetrics& metrics = option.fontMetrics;
        const QString detail = index.data(FileEntryModel::DetailRole).toString();
        const auto line = [&](const QString& value, const QColor& colour, int top) {
            painter->setPen(colour);
            painter->drawText(QRect(texts.left(), top, texts.width(), metrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              metrics.elidedText(value, Qt::ElideRight, texts.width()));
        };
        const QString name = index.data(Qt::DisplayRole).toString();
        // An entry without a size line has its name centred in the same row height.
        if (detail.isEmpty()) {
            line(name, text, texts.center().y() - metrics.height() / 2);
        } else {
            line(name, text, texts.top());
            line(detail, secondary, texts.top() + metrics.height() + kLineGap);
        }
        painter->restore();
    }

private:
    // The few symbols of a listing's icons, drawn once each as shapes in the theme's colours.
    const QIcon& glyph(const QString& symbol, const QColor& colour, int size) const {
        // The colour is part of the key, so a theme change leads to new icons rather than to old
        // ones in the wrong colour. Colour names in this format have a fixed length, which keeps
        // the size after them unambiguous.
        const QString key = symbol + colour.name(QColor::HexArgb) + QString::number(size);
        auto found = glyphs_.find(key);
        if (found == glyphs_.end()) found = glyphs_.insert(key, glyphSilhouette(symbol, colour, size));
        // The reference points into the hash and may dangle after the next insertion, so callers
        // paint with it at once.
        return *found;
    }

    // Mutable because `paint` is const and fills it as symbols first appear.
    mutable QHash<QString, QIcon> glyphs_;
};

}  // namespace

FileEntryList::FileEntryList(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("fileEntries"));
    // A view does not own its delegate; the parent given here deletes it with the list.
    setItemDelegate(new FileEntryDelegate(this));
    setUniformItemSizes(true);
    // The current index still moves with the keys, which is all that `keyPressEvent` needs.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setCursor(Qt::PointingHandCursor);
}

QColor FileEntryList::secondaryTextColor() const {
    // Until a style sheet sets a colour, the member is invalid and the palette's placeholder
    // colour stands in.
    return secondaryTextColor_.isValid() ? secondaryTextColor_ : palette().color(QPalette::PlaceholderText);
}

void FileEntryList::setSecondaryTextColor(const QColor& color) {
    secondaryTextColor_ = color;
    viewport()->update();
}

int FileEntryList::rowHeight() const {
    return entryRowHeight(fontMetrics());
}

void FileEntryList::mousePressEvent(QMouseEvent* event) {
    setShowsFocus(false);
    // A persistent index follows its entry when rows move and turns invalid when the entry goes,
    // so a release cannot act on an entry that slid under the pointer meanwhile.
    pressed_ = indexAt(event->position().toPoint());
    QListView::mousePressEvent(event);
}

// The second click of a double-click belongs to the first, which has acted already: by now its
// row may hold another entry, or another folder's.
void FileEntryList::mouseDoubleClickEvent(QMouseEvent* event) {
    QListView::mouseDoubleClickEvent(event);
    // Qt sends this event in place of the second press. With the pressed row cleared, the release
    // that follows matches nothing, and a double-click emits `tapped` once.
    pressed_ = QPersistentModelIndex();
}

// A row answers a release over the row that was pressed, as a button does.
void FileEntryList::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    const QModelIndex released = indexAt(event->position().toPoint());
    // Two invalid indexes compare equal, so the validity check is what keeps a click on the empty
    // area below the rows from emitting.
    if (!released.isValid() || released != pressed_) return;
    if (event->button() == Qt::LeftButton) Q_EMIT tapped(released.row());
    if (event->button() == Qt::RightButton) Q_EMIT longPressed(released.row());
}

// A key held down acts once, as one click does.
void FileEntryList::keyPressEvent(QKeyEvent* event) {
    setShowsFocus(true);
    // Enter on the number pad carries the keypad modifier and still counts as plain.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    const bool activating =
        event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
    if (!plain || !activating || !currentIndex().isValid()) {
        QListView::keyPressEvent(event);
        return;
    }
    // Repeats are accepted too, though they emit nothing, so that neither the base class nor a
    // parent acts on them.
    event->accept();
    if (!event->isAutoRepeat()) Q_EMIT tapped(currentIndex().row());
}

void FileEntryList::focusInEvent(QFocusEvent* event) {
    // Focus that comes by other ways, such as a click, leaves the flag as it is.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) setShowsFocus(true);
    QListView::focusInEvent(event);
}

void FileEntryList::setShowsFocus(bool shows) {
    if (shows == showsFocus_) return;
    showsFocus_ = shows;
    viewport()->update();
}

}  // namespace lumaris::app
