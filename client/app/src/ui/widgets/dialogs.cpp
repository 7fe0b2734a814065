/*
 * Builds the application's dialogs on one frame of heading, content and action row, and runs them
 * as coroutines. A button or the Enter key ends a dialog with a result code, which QDialog reports
 * through finished; runDialog waits for that signal and hands the code to its caller. Codes are
 * Rejected (0), Accepted (1) and, for the PIN dialog, kSave (2). The progress dialog stands apart:
 * it has no actions and refuses the user's attempts to close it.
 */
#include "ui/widgets/dialogs.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "core/async_event.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

constexpr int kShortestPin = 4;
constexpr int kLongestPin = 6;
constexpr int kDialogWidth = 400;

}  // namespace

QCoro::Task<int> runDialog(QDialog* dialog) {
    const QPointer<QDialog> alive(dialog);
    AsyncEvent closed;
    // Stays Rejected when the dialog is destroyed without finishing, since the destroyed handler
    // sets no result.
    int result = QDialog::Rejected;
    // Its connections point into this frame and end with it.
    QObject frame;
    QObject::connect(dialog, &QDialog::finished, &frame, [&closed, &result](int code) {
        result = code;
        closed.set();
    });
    QObject::connect(dialog, &QObject::destroyed, &frame, [&closed] { closed.set(); });
    dialog->open();
    co_await closed.wait();
    // The wait may resume inside the dialog's own finished signal, so deletion is left to the
    // event loop. This also lets the caller read text() or pin() straight after the await,
    // provided the dialog finished and was not destroyed. In that last case the pointer is already
    // null.
    if (alive) alive->deleteLater();
    co_return result;
}

AppDialog::AppDialog(const QString& title, QWidget* parent)
    : QDialog(parent), content_(new QVBoxLayout), actions_(new QHBoxLayout) {
    setWindowTitle(title);
    setMinimumWidth(kDialogWidth);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 16);
    page->setSpacing(16);
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    page->addWidget(heading);
    content_->setSpacing(12);
    page->addLayout(content_);
    // The stretch goes in before any button, so the actions added later gather at the right.
    actions_->addStretch();
    actions_->setSpacing(8);
    page->addLayout(actions_);
}

QPushButton* AppDialog::addTextAction(const QString& label, int result) {
    auto* button = new QPushButton(label);
    // Push buttons in a QDialog are auto-default, and Enter would then press one of them. With
    // that off, Enter does only what a dialog sets up itself, by a default button or the field's
    // returnPressed.
    button->setAutoDefault(false);
    // Rejected is 0 and must still close the dialog, so only negative values leave the button
    // unconnected for the caller to wire.
    if (result >= 0) connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    actions_->addWidget(button);
    return button;
}

FilledButton* AppDialog::addFilledAction(const QString& label, int result) {
    auto* button = new FilledButton;
    button->setLabel(label);
    button->setAutoDefault(false);
    if (result >= 0) connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    actions_->addWidget(button);
    return button;
}

void AppDialog::addText(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    content_->addWidget(label);
}

ConfirmDialog::ConfirmDialog(const QString& title, const QString& text, const QString& confirm, bool destructive,
                             QWidget* parent, const QString& cancel)
    : AppDialog(title, parent) {
    addText(text);
    addTextAction(cancel, Rejected);
    FilledButton* confirming = addFilledAction(confirm, Accepted);
    if (destructive) {
        confirming->setProperty("destructive", true);
    } else {
        // Enter confirms what does no harm; a destructive action takes a deliberate press.
        confirming->setDefault(true);
    }
}

TextEntryDialog::TextEntryDialog(const QString& title, const QString& fieldLabel, const QString& initial,
                                 bool digitsOnly, QWidget* parent)
    : AppDialog(title, parent), field_(new QLineEdit(initial)) {
    field_->setPlaceholderText(fieldLabel);
    field_->setAccessibleName(fieldLabel);
    // The pattern accepts an empty string too, so the field can be cleared and saved empty.
    if (digitsOnly)
        field_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), field_));
    content()->addWidget(new QLabel(fieldLabel));
    content()->addWidget(field_);
    addTextAction(QStringLiteral("Cancel"), Rejected);
    addTextAction(QStringLiteral("Save"), Accepted);
    connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
}

QString TextEntryDialog::text() const {
    return field_->text();
}

PinInputDialog::PinInputDialog(const QString& deviceLabel, QWidget* parent)
    : AppDialog(QStringLiteral("Enter PIN"), parent), field_(new QLineEdit) {
    addText(QStringLiteral("Enter the PIN for \"") + deviceLabel + u'"');
    field_->setPlaceholderText(QStringLiteral("PIN"));
    field_->setAccessibleName(QStringLiteral("PIN"));
    field_->setMaxLength(kLongestPin);
    field_->setInputMethodHints(Qt::ImhDigitsOnly);
    field_->setEchoMode(QLineEdit::Password);
    QAction* reveal = field_->addAction(glyphIcon(QStringLiteral("👁"), palette().color(QPalette::Text)),
                                        QLineEdit::TrailingPosition);
    reveal->setToolTip(QStringLiteral("Show PIN"));
    connect(reveal, &QAction::triggered, this, [this, reveal] {
        // Normal means the PIN is readable now, so this click hides it. The tooltip then names
        // what the next click will do.
        const bool hide = field_->echoMode() == QLineEdit::Normal;
        field_->setEchoMode(hide ? QLineEdit::Password : QLineEdit::Normal);
        reveal->setToolTip(hide ? QStringLiteral("Show PIN") : QStringLiteral("Hide PIN"));
    });
    content()->addWidget(new QLabel(QStringLiteral("PIN")));
    content()->addWidget(field_);
    addTextAction(QStringLiteral("Cancel"), Rejected);
    // Both actions are added without a result, so their clicks pass the length check in closeWith
    // instead of closing the dialog directly. Enter in the field takes the same path as Connect.
    connect(addTextAction(QStringLiteral("Save")), &QPushButton::clicked, this, [this] { closeWith(kSave); });
    connect(addFilledAction(QStringLiteral("Connect")), &QPushButton::clicked, this, [this] { closeWith(Accepted); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { closeWith(Accepted); });
}

QString PinInputDialog::pin() const {
    return field_->text();
}

bool PinInputDialog::hidden() const {
    return field_->echoMode() == QLineEdit::Password;
}

void PinInputDialog::closeWith(int result) {
    // With "123" nothing happens and the dialog stays open; "1234" closes it with the given
    // result. The upper limit of 6 is kept by the field's maximum length.
    if (field_->text().size() >= kShortestPin) done(result);
}

}  // namespace lumaris::app

namespace lumaris::app {

ProgressDialog::ProgressDialog(QWidget* parent) : QDialog(parent) {
    setModal(true);
    setWindowFlag(Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addWidget(new BusyIndicator(40), 0, Qt::AlignCenter);
}

void ProgressDialog::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject on Escape here; not passing the key on to it keeps the dialog open.
    event->ignore();
}

void ProgressDialog::closeEvent(QCloseEvent* event) {
    // A close event starts out accepted, so it has to be ignored explicitly for the window to
    // stay. Deleting the dialog from code still removes it.
    event->ignore();
}

}  // namespace lumaris::app
