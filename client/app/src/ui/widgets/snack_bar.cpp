/*
 * Shows a short message bar over the bottom of a screen widget and removes it after a time. The
 * static show functions create the bar as a direct child of the screen, and the constructor
 * retires any bar already there, places the new one and starts its timer. A "closing" property
 * marks retired bars, since they stay children until the event loop deletes them. Bars move when
 * the screen is resized and stay above widgets marked with keepClear.
 */
#include "ui/widgets/snack_bar.hpp"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

const QString kCopy = QStringLiteral("복사");
const QString kCopied = QStringLiteral("오류 내용을 클립보드에 복사했어요");

constexpr std::chrono::seconds kErrorDuration(5);
constexpr std::chrono::seconds kCopiedDuration(2);
constexpr int kMargin = 12;
constexpr int kMaxWidth = 640;
constexpr char kKeepClear[] = "keepClearOfSnackBar";

}  // namespace

SnackBar* SnackBar::showNotice(QWidget& screen, const QString& message, std::chrono::milliseconds duration) {
    return new SnackBar(screen, message, Kind::Notice, duration);
}

SnackBar* SnackBar::showWarning(QWidget& screen, const QString& message, std::chrono::milliseconds duration) {
    return new SnackBar(screen, message, Kind::Warning, duration);
}

SnackBar* SnackBar::showError(QWidget& screen, const QString& message) {
    return new SnackBar(screen, message, Kind::Error, kErrorDuration);
}

// The mark is read when a bar is placed, that is on creation and on a resize of the screen; a bar
// already showing does not move at this call.
void SnackBar::keepClear(QWidget& widget) {
    widget.setProperty(kKeepClear, true);
}

SnackBar* SnackBar::current(const QWidget& screen) {
    for (SnackBar* bar : screen.findChildren<SnackBar*>(Qt::FindDirectChildrenOnly)) {
        // A retired bar is still found among the children until its deferred deletion, so it has
        // to be skipped.
        if (!bar->property("closing").toBool()) return bar;
    }
    return nullptr;
}

SnackBar::SnackBar(QWidget& screen, const QString& message, Kind kind, std::chrono::milliseconds duration)
    : QFrame(&screen), screen_(&screen), message_(message), error_(kind == Kind::Error) {
    const bool error = error_;
    for (SnackBar* before : screen.findChildren<SnackBar*>(Qt::FindDirectChildrenOnly)) {
        // The base constructor has already made this bar a child of the screen, so the search
        // finds it as well.
        if (before == this) continue;
        before->setProperty("closing", true);
        before->hide();
        // Deferred because the old bar may be the caller: copyMessage() shows a new notice from
        // inside the bar being replaced.
        before->deleteLater();
    }
    setObjectName(error                   ? QStringLiteral("errorBar")
                  : kind == Kind::Warning ? QStringLiteral("warningBar")
                                          : QStringLiteral("snackBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(12);
    if (error) row->addWidget(new GlyphLabel(QStringLiteral("⚠"), Qt::white, 20));
    auto* text = new QLabel(message);
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("snackText"));
    row->addWidget(text, 1);
    if (error) {
        auto* copy = new QPushButton(kCopy);
        copy->setObjectName(QStringLiteral("snackAction"));
        connect(copy, &QPushButton::clicked, this, &SnackBar::copyMessage);
        row->addWidget(copy);
    } else {
        row->addSpacing(8);
    }
    close_.setSingleShot(true);
    connect(&close_, &QTimer::timeout, this, [this] {
        setProperty("closing", true);
        hide();
        deleteLater();
    });
    close_.start(duration);
    screen.installEventFilter(this);
    // Placed before it is shown, so that it does not appear at the wrong spot first; raised
    // afterwards to lie over its siblings.
    place();
    QFrame::show();
    raise();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == screen_ && event->type() == QEvent::Resize) place();
    // False lets the screen handle the event itself as usual.
    return false;
}

void SnackBar::mousePressEvent(QMouseEvent* event) {
    QFrame::mousePressEvent(event);
    // Presses on the copy button go to the button, so this covers the rest of the bar.
    if (error_) copyMessage();
}

// On an 800 x 600 screen the bar is 640 wide at x = 80 with its bottom at 588. A kept widget whose
// top is at 500 lifts the bottom to 488. A 400 wide screen gives 400 - 24 = 376 at x = 12.
void SnackBar::place() {
    if (!screen_) return;
    const int width = std::min(kMaxWidth, screen_->width() - 2 * kMargin);
    // The width must be fixed before adjustSize(), because the height of the wrapped text depends
    // on it.
    setFixedWidth(width);
    adjustSize();
    int bottom = screen_->height() - kMargin;
    for (const QWidget* kept : screen_->findChildren<QWidget*>()) {
        // The highest of the kept widgets decides; hidden ones are ignored.
        if (kept->property(kKeepClear).toBool() && kept->isVisibleTo(screen_))
            bottom = std::min(bottom, kept->mapTo(screen_.data(), QPoint(0, 0)).y() - kMargin);
    }
    move((screen_->width() - width) / 2, bottom - height());
}

void SnackBar::copyMessage() {
    QGuiApplication::clipboard()->setText(message_);
    // The new notice retires this bar, so nothing should follow that counts on it still being
    // shown.
    if (screen_) showNotice(*screen_, kCopied, kCopiedDuration);
}

}  // namespace lumaris::app
