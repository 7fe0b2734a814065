#pragma once

#include <QCoroTask>
#include <QDialog>

class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;

namespace lumaris::app {

class FilledButton;

// Opens `dialog` modal over its window and waits until it closes (or goes away with its parent);
// answers its result, Rejected when it went away. The dialog is deleted afterwards.
QCoro::Task<int> runDialog(QDialog* dialog);

// A dialog in the application's style: a bold title, content, and actions at the bottom right.
class AppDialog : public QDialog {
public:
    AppDialog(const QString& title, QWidget* parent);

protected:
    QVBoxLayout* content() const { return content_; }
    // A text action, closing the dialog with `result` unless `result` is negative.
    QPushButton* addTextAction(const QString& label, int result = -1);
    FilledButton* addFilledAction(const QString& label, int result = -1);
    void addText(const QString& text);

private:
    QVBoxLayout* content_;
    QHBoxLayout* actions_;
};

// A question with "Cancel" and a filled confirming action (in the error colour when destructive).
class ConfirmDialog final : public AppDialog {
public:
    ConfirmDialog(const QString& title, const QString& text, const QString& confirm, bool destructive, QWidget* parent,
                  const QString& cancel = QStringLiteral("Cancel"));
};

// One text field with "Cancel" and "Save"; Save and submitting accept.
class TextEntryDialog final : public AppDialog {
public:
    TextEntryDialog(const QString& title, const QString& fieldLabel, const QString& initial, bool digitsOnly,
                    QWidget* parent);

    QString text() const;

private:
    QLineEdit* field_;
};

// Asks for a device's PIN: "Cancel", "Save" (keep it) and "Connect"; either closes only once at
// least 4 characters were entered.
class PinInputDialog final : public AppDialog {
public:
    // Results beyond Accepted: the user chose to save the PIN.
    static constexpr int kSave = 2;

    PinInputDialog(const QString& deviceLabel, QWidget* parent);

    QString pin() const;
    bool hidden() const;

private:
    void closeWith(int result);

    QLineEdit* field_;
};

}  // namespace lumaris::app

namespace lumaris::app {

// A modal progress indicator that neither Escape nor the close button dismisses.
class ProgressDialog final : public QDialog {
public:
    explicit ProgressDialog(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace lumaris::app
