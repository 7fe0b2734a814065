#include "ui/settings_controller.hpp"

#include <QGuiApplication>
#include <QPointer>

namespace lumaris::app {
namespace {

const QString kPaneFailure = QStringLiteral(
    "This computer has no privacy settings to open: Lumaris Remote shares the screen and sends it input through the "
    "X display it runs on.");

}  // namespace

SettingsController::SettingsController(Parts parts, SettingsPrompts& prompts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), prompts_(prompts) {
    connect(&parts_.settings, &SettingsNotifier::settingsChanged, this, &SettingsController::publish);
    connect(&parts_.auth, &AuthNotifier::stateChanged, this, &SettingsController::publish);
    // A permission granted in the system's settings shows when the user comes back.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshPermissions();
    });
    refreshPermissions();
}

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
        .screenRecording = screenRecording_,
        .accessibility = accessibility_,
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

void SettingsController::refreshPermissions() {
    screenRecording_ = parts_.permissions ? parts_.permissions->hasScreenCapturePermission() : std::nullopt;
    accessibility_ = parts_.permissions ? parts_.permissions->hasInputPermission() : std::nullopt;
    publish();
}

void SettingsController::requestPermission(HostPermission permission) {
    if (parts_.permissions != nullptr) {
        if (permission == HostPermission::ScreenRecording)
            parts_.permissions->requestScreenCapturePermission();
        else
            parts_.permissions->requestInputPermission();
    }
    refreshPermissions();
}

void SettingsController::openPrivacyPane(const QString&) {
    // This desktop has no privacy panes to open: the user is told where to allow access instead.
    prompts_.showError(kPaneFailure);
}

void SettingsController::downloadUpdate() {
    const QString failure = openDownloadPage(parts_.openUrl, parts_.downloadPage);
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
    prompts_.showError(parts_.auth.state().error.value_or(QStringLiteral("Failed to delete account")));
}

}  // namespace lumaris::app
