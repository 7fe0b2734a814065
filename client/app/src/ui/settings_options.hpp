#pragma once

#include <QList>
#include <QString>

namespace lumaris::app {

// One choice of a settings picker: the stored value, its label and description.
struct SettingsOption {
    QString value;
    QString label;
    QString description;
};

const QList<SettingsOption>& codecOptions();
const QList<SettingsOption>& connectionModeOptions();

// The label of the stored codec; "Auto (H.264)" for a value outside the table.
QString codecLabel(const QString& codec);
// "GameStream only · error if it can't connect", "WebRTC only · most compatible", otherwise
// "Auto · GameStream, then WebRTC".
QString connectionModeSummary(const QString& mode);

// Whether the typed text confirms deleting the account of `email` (trimmed, any letter case).
bool deleteAccountConfirmed(const QString& typed, const QString& email);

}  // namespace lumaris::app
