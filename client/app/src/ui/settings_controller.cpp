/*
 * Stands between the settings page and the settings, sign-in and host checks behind it. Changes in
 * any of them, and in the signing-out and deleting flags, end in publish, which emits a complete
 * new state. The setters only pass their value on; the page hears of it when the settings notifier
 * reports a change. The longer actions are coroutines that hold a QPointer to the controller and
 * stop after a wait if it is gone.
 */
#include "ui/settings_controller.hpp"

#include <QGuiApplication>
#include <QPointer>

namespace lumaris::app {

SettingsController::SettingsController(Parts parts, SettingsPrompts& prompts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), prompts_(prompts) {
    connect(&parts_.settings, &SettingsNotifier::settingsChanged, this, &SettingsController::publish);
    connect(&parts_.auth, &AuthNotifier::stateChanged, this, &SettingsController::publish);
    // A sound server or display started meanwhile shows when the user comes back.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshHostFacilities();
    });
    refreshHostFacilities();
}

// Assembled afresh at each call. With no display name the email serves as the title and appears
// again as the subtitle; with neither, the title is "Signed in" and there is no subtitle.
SettingsScreenState SettingsController::state() const {
    const auto& user = parts_.auth.state().user;
    const QString email = user ? user->email : QString();
    const QString name = user ? user->displayName : QString();
    return {
        .settings = parts_.settings.settings(),
        .accountTitle = !name.isEmpty()    ? name
                        : !email.isEmpty() ? email
                                           : QStringLiteral("Signed in"),
        .accountSubtitle = email.isEmpty() ? std::nullopt : std::optional(email),
        .signingOut = signingOut_,
        .deleting = deleting_,
        .hostFacilities = hostFacilities_,
        .version = parts_.version + QStringLiteral(" (build ") + parts_.buildNumber + u')',
    };
}

void SettingsController::publish() {
    Q_EMIT stateChanged(state());
}

void SettingsController::setAlwaysOnEnabled(bool enabled) {
    parts_.settings.setAlwaysOnEnabled(enabled);
}

void SettingsController::setClipboardSync(bool enabled) {
    parts_.settings.setClipboardSync(enabled);
}

void SettingsController::setKeepScreenAwakeWhileConnected(bool enabled) {
    parts_.settings.setKeepScreenAwakeWhileConnected(enabled);
}

void SettingsController::setConnectionMode(const QString& mode) {
    parts_.settings.setConnectionMode(mode);
}

void SettingsController::setPreferredCodec(const QString& codec) {
    parts_.settings.setPreferredCodec(codec);
}

// Runs at most one check at a time. Requests made during a check are merged: three of them lead to
// one more round, not three.
void SettingsController::refreshHostFacilities() {
    if (!parts_.checkHostFacilities) return;
    if (checking_) {
        checkAgain_ = true;
        return;
    }
    runHostFacilitiesCheck();
}

QCoro::Task<> SettingsController::runHostFacilitiesCheck() {
    const QPointer<SettingsController> self(this);
    checking_ = true;
    do {
        // Cleared before the check starts, so that a request arriving during it sets the flag
        // again and earns another round. Clearing it afterwards would lose that request.
        checkAgain_ = false;
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto checking = parts_.checkHostFacilities();
        HostFacilities found = co_await std::move(checking);
        // The controller may have been destroyed during the wait, and then no member may be
        // touched, not even checking_.
        if (!self) co_return;
        hostFacilities_ = std::move(found);
        publish();
    } while (checkAgain_);
    checking_ = false;
}

void SettingsController::downloadUpdate() {
    const QString failure = openDownloadPage(parts_.openUrl, parts_.downloadPage);
    // An empty string means that the page was opened.
    if (!failure.isEmpty()) prompts_.showError(failure);
}

void SettingsController::signOut() {
    runSignOut();
}

void SettingsController::deleteAccount() {
    if (!deleting_) runDeleteAccount();
}

QCoro::Task<> SettingsController::runSignOut() {
    const QPointer<SettingsController> self(this);
    const bool confirmed = co_await prompts_.confirmSignOut();
    if (!self || !confirmed) co_return;
    signingOut_ = true;
    publish();
    parts_.authService.signOut();
    signingOut_ = false;
    publish();
    parts_.leave();
}

QCoro::Task<> SettingsController::runDeleteAccount() {
    const QPointer<SettingsController> self(this);
    const auto& user = parts_.auth.state().user;
    // Copied before the wait, since the sign-in state may change while the dialog is open.
    const QString email = user ? user->email : QString();
    const bool confirmed = co_await prompts_.confirmDeleteAccount(email);
    if (!self || !confirmed) co_return;
    deleting_ = true;
    publish();
    const bool deleted = co_await parts_.authService.deleteAccount();
    if (!self) co_return;
    deleting_ = false;
    publish();
    if (deleted) {
        parts_.leave();
        co_return;
    }
    // The notifier's own error is preferred, and the fixed text is used when it has none.
    prompts_.showError(parts_.auth.state().error.value_or(QStringLiteral("Failed to delete account")));
}

}  // namespace lumaris::app
