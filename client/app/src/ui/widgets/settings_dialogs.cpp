/*
 * Builds three settings dialogs: a choice among options, the confirmation for deleting an account,
 * and the state of what hosting needs. They fill the content and actions of AppDialog and hand
 * their outcome back through the dialog result, a stored choice or a signal. None of them carries
 * out the change itself. The permissions dialog is the one that is refilled while open, by calling
 * showFacilities again.
 */
#include "ui/widgets/settings_dialogs.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/layout_helpers.hpp"

namespace lumaris::app {
namespace {

const QString kDeleteText = QStringLiteral(
    "This permanently deletes your account and every device registered to it. Any hosts will be disconnected and "
    "every signed-in device will be logged out. This cannot be undone.");

// Pairs a row's title with a pointer to the member of HostFacilities that holds its state, so one
// loop can build the rows for the whole table.
struct FacilityRow {
    const char* title;
    HostFacility HostFacilities::*facility;
};

// The order here is the order on screen. A further facility needs just its member and a line in
// this table.
constexpr FacilityRow kRows[] = {
    {"X display", &HostFacilities::display},
    {"Sound server", &HostFacilities::sound},
    {"Home folder", &HostFacilities::files},
};

}  // namespace

OptionPickerDialog::OptionPickerDialog(const QString& title, const QString& explanation,
                                       const QList<SettingsOption>& options, const QString& current, QWidget* parent)
    : AppDialog(title, parent) {
    addText(explanation);
    for (const SettingsOption& option : options) {
        auto* row = new QHBoxLayout;
        auto* radio = new QRadioButton;
        // The radio has no text of its own, since the label stands beside it; a screen reader gets
        // the name from here.
        radio->setAccessibleName(option.label);
        radio->setChecked(option.value == current);
        // In an auto-exclusive group an arrow key clicks the neighbouring radio, which here would
        // accept the dialog at once.
        radio->setAutoExclusive(false);
        row->addWidget(radio, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(roleLabel(option.label));
        texts->addWidget(roleLabel(option.description, QStringLiteral("muted")));
        row->addLayout(texts, 1);
        content()->addLayout(row);
        // Copied for the lambda, which runs long after the loop and the caller's list may be gone.
        const QString value = option.value;
        // `clicked` comes from the user and not from setChecked above, so preselecting the current
        // option does not close the dialog. Clicking that option again accepts with the same
        // value.
        connect(radio, &QRadioButton::clicked, this, [this, value] {
            // Set before accept(), so that whoever is woken by the dialog's end already reads the
            // choice. After a cancel, chosen() stays empty.
            chosen_ = value;
            accept();
        });
    }
}

DeleteAccountDialog::DeleteAccountDialog(const QString& email, QWidget* parent)
    : AppDialog(QStringLiteral("Delete account?"), parent) {
    addText(kDeleteText);
    content()->addWidget(roleLabel(QStringLiteral("Type your email to confirm:")));
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("outlined"));
    field->setPlaceholderText(email);
    field->setAccessibleName(QStringLiteral("Email"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    content()->addWidget(field);
    addTextAction(QStringLiteral("Cancel"), Rejected);
    delete_ = addFilledAction(QStringLiteral("Delete"), Accepted);
    delete_->setProperty("destructive", true);
    // Compares the typed text with the account's address on each change. The address is captured
    // by value because the lambda outlives the constructor's argument.
    const auto check = [this, field, email] { delete_->setEnabled(deleteAccountConfirmed(field->text(), email)); };
    connect(field, &QLineEdit::textChanged, this, check);
    // Run once by hand, as no textChanged has come yet and "Delete" must start out in the right
    // state.
    check();
}

HostPermissionsDialog::HostPermissionsDialog(QWidget* parent)
    : AppDialog(QStringLiteral("Host Permissions"), parent), rows_(new QVBoxLayout) {
    addText(QStringLiteral(
        "Lumaris Remote shares this computer's screen and sound, takes a viewer's keyboard and mouse, and lets viewers "
        "reach your files through these:"));
    content()->addLayout(rows_);
    connect(addTextAction(QStringLiteral("Refresh")), &QPushButton::clicked, this,
            &HostPermissionsDialog::refreshRequested);
    addTextAction(QStringLiteral("Done"), Accepted);
    // No answer is known yet, so the rows start as "Checking...".
    showFacilities(std::nullopt);
}

// Rebuilds the rows from the given state. Each is in one of three states: no answer yet (dots),
// available (green tick and a second tick at the end) or missing (orange warning). Passing nullopt
// puts them all back to the first.
void HostPermissionsDialog::showFacilities(const std::optional<HostFacilities>& facilities) {
    clearLayout(*rows_);
    for (const FacilityRow& row : kRows) {
        // `.*` picks this row's member out of the struct; for the "Sound server" row that is
        // facilities->sound.
        const std::optional<HostFacility> found =
            facilities ? std::optional((*facilities).*row.facility) : std::nullopt;
        const bool available = found && found->available;
        auto* line = new QHBoxLayout;
        line->setSpacing(12);
        if (!found)
            line->addWidget(new GlyphLabel(QStringLiteral("⋯"), palette().color(QPalette::WindowText), 20));
        else if (available)
            line->addWidget(new GlyphLabel(QStringLiteral("✔"), QColor(46, 160, 67), 20));
        else
            line->addWidget(new GlyphLabel(QStringLiteral("⚠"), QColor(239, 108, 0), 20));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(roleLabel(QString::fromUtf8(row.title)));
        // The detail is shown in both outcomes: what is used when available, the reason when not.
        texts->addWidget(roleLabel(found ? found->detail : QStringLiteral("Checking..."), QStringLiteral("muted")));
        line->addLayout(texts, 1);
        if (available) line->addWidget(new GlyphLabel(QStringLiteral("✓"), palette().color(QPalette::WindowText), 20));
        rows_->addLayout(line);
    }
    // The answer comes while the dialog shows: a window does not grow for wrapped texts by itself,
    // and the new rows show only once the loop turns.
    if (isVisible()) QMetaObject::invokeMethod(this, &QWidget::adjustSize, Qt::QueuedConnection);
}

}  // namespace lumaris::app
