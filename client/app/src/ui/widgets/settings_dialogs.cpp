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

struct PermissionRow {
    std::optional<HostPermission> requestable;
    const char* title;
    const char* pane;
    const char* description;
};

constexpr PermissionRow kRows[] = {
    {HostPermission::ScreenRecording, "Screen Recording", "ScreenCapture", "Required to send the host display"},
    {HostPermission::Accessibility, "Accessibility", "Accessibility", "Required for keyboard and mouse control"},
    {std::nullopt, "Local Network", "LocalNetwork",
     "Required to discover the router and keep direct GameStream connections available"},
    {std::nullopt, "Full Disk Access", "AllFiles",
     "Optional: only for unrestricted access beyond Desktop, Documents, and Downloads"},
};

}  // namespace

OptionPickerDialog::OptionPickerDialog(const QString& title, const QString& explanation,
                                       const QList<SettingsOption>& options, const QString& current, QWidget* parent)
    : AppDialog(title, parent) {
    addText(explanation);
    for (const SettingsOption& option : options) {
        auto* row = new QHBoxLayout;
        auto* radio = new QRadioButton;
        radio->setAccessibleName(option.label);
        radio->setChecked(option.value == current);
        radio->setAutoExclusive(false);
        row->addWidget(radio, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(roleLabel(option.label));
        texts->addWidget(roleLabel(option.description, QStringLiteral("muted")));
        row->addLayout(texts, 1);
        content()->addLayout(row);
        const QString value = option.value;
        connect(radio, &QRadioButton::clicked, this, [this, value] {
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
    const auto check = [this, field, email] { delete_->setEnabled(deleteAccountConfirmed(field->text(), email)); };
    connect(field, &QLineEdit::textChanged, this, check);
    check();
}

HostPermissionsDialog::HostPermissionsDialog(QWidget* parent)
    : AppDialog(QStringLiteral("Host Permissions"), parent), rows_(new QVBoxLayout) {
    addText(QStringLiteral("Lumaris Remote needs these permissions to share and control this computer."));
    content()->addLayout(rows_);
    connect(addTextAction(QStringLiteral("Refresh")), &QPushButton::clicked, this,
            &HostPermissionsDialog::refreshRequested);
    addTextAction(QStringLiteral("Done"), Accepted);
    rebuild();
}

void HostPermissionsDialog::showPermissions(std::optional<bool> screenRecording, std::optional<bool> accessibility) {
    screenRecording_ = screenRecording;
    accessibility_ = accessibility;
    rebuild();
}

void HostPermissionsDialog::request(HostPermission permission) {
    if (requested_.value(permission)) return;
    requested_[permission] = true;
    Q_EMIT accessRequested(permission);
    rebuild();
}

void HostPermissionsDialog::rebuild() {
    clearLayout(*rows_);
    for (const PermissionRow& row : kRows) {
        const QString pane = QString::fromLatin1(row.pane);
        std::optional<bool> value;
        if (row.requestable)
            value = *row.requestable == HostPermission::ScreenRecording ? screenRecording_ : accessibility_;
        const bool allowed = row.requestable && value.value_or(false);
        auto* line = new QHBoxLayout;
        line->setSpacing(12);
        if (allowed)
            line->addWidget(new GlyphLabel(QStringLiteral("✔"), QColor(46, 160, 67), 20));
        else
            line->addWidget(
                new GlyphLabel(row.requestable ? QStringLiteral("⚠") : QStringLiteral("⚙"),
                               row.requestable ? QColor(239, 108, 0) : palette().color(QPalette::WindowText), 20));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(roleLabel(QString::fromUtf8(row.title)));
        texts->addWidget(roleLabel(allowed ? QStringLiteral("Allowed") : QString::fromUtf8(row.description),
                                   QStringLiteral("muted")));
        line->addLayout(texts, 1);
        if (allowed) {
            line->addWidget(new GlyphLabel(QStringLiteral("✓"), palette().color(QPalette::WindowText), 20));
        } else if (row.requestable && !requested_.value(*row.requestable)) {
            auto* button = new QPushButton(QStringLiteral("Request Access"));
            const HostPermission permission = *row.requestable;
            connect(button, &QPushButton::clicked, this, [this, permission] { request(permission); });
            line->addWidget(button);
        } else {
            auto* button = new QPushButton(QStringLiteral("Open Settings"));
            connect(button, &QPushButton::clicked, this, [this, pane] { Q_EMIT settingsRequested(pane); });
            line->addWidget(button);
        }
        rows_->addLayout(line);
    }
}

}  // namespace lumaris::app
