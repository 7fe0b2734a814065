#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <optional>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "core/settings_notifier.hpp"
#include "ui/update_prompt.hpp"

namespace lumaris::app {

// The two permissions host mode needs, as the native library reports them: nothing when it
// cannot tell. Requests return at once.
class HostPermissions {
public:
    virtual ~HostPermissions() = default;
    virtual std::optional<bool> hasScreenCapturePermission() const = 0;
    virtual std::optional<bool> hasInputPermission() const = 0;
    virtual void requestScreenCapturePermission() = 0;
    virtual void requestInputPermission() = 0;
};

enum class HostPermission { ScreenRecording, Accessibility };

// What the settings page shows.
struct SettingsScreenState {
    AppSettings settings;
    // The display name, else the e-mail address, else "Signed in".
    QString accountTitle;
    // The e-mail address when there is one.
    std::optional<QString> accountSubtitle;
    bool signingOut = false;
    bool deleting = false;
    std::optional<bool> screenRecording;
    std::optional<bool> accessibility;
    // "<version> (build <number>)".
    QString version;

    bool operator==(const SettingsScreenState&) const = default;
};

// What the settings page asks the user on its controller's behalf.
class SettingsPrompts {
public:
    virtual ~SettingsPrompts() = default;
    virtual QCoro::Task<bool> confirmSignOut() = 0;
    // True when the user typed the address and chose "Delete".
    virtual QCoro::Task<bool> confirmDeleteAccount(QString email) = 0;
    virtual void showError(const QString& message) = 0;
};

// The settings page's logic: preferences through the settings notifier, signing out and deleting
// the account, the host permissions (read afresh whenever the application becomes active) and
// the download page. Lives on the UI thread as long as the page; its parts must outlive it.
class SettingsController final : public QObject {
    Q_OBJECT

public:
    struct Parts {
        SettingsNotifier& settings;
        const AuthNotifier& auth;
        AuthService& authService;
        // Nothing where this build has no native library.
        HostPermissions* permissions = nullptr;
        UrlOpener openUrl;
        QString downloadPage;
        QString version;
        QString buildNumber;
        // Leaves the page after a sign-out or an account deletion.
        std::function<void()> leave;
    };

    SettingsController(Parts parts, SettingsPrompts& prompts, QObject* parent = nullptr);

    SettingsScreenState state() const;

    void setAlwaysOnEnabled(bool enabled);
    void setClipboardSync(bool enabled);
    void setKeepScreenAwakeWhileConnected(bool enabled);
    void setConnectionMode(const QString& mode);
    void setPreferredCodec(const QString& codec);
    void refreshPermissions();
    void requestPermission(lumaris::app::HostPermission permission);
    void openPrivacyPane(const QString& pane);
    void downloadUpdate();
    void signOut();
    void deleteAccount();

    QCoro::Task<> runSignOut();
    QCoro::Task<> runDeleteAccount();

Q_SIGNALS:
    void stateChanged(const lumaris::app::SettingsScreenState& state);

private:
    void publish();

    Parts parts_;
    SettingsPrompts& prompts_;
    bool signingOut_ = false;
    bool deleting_ = false;
    std::optional<bool> screenRecording_;
    std::optional<bool> accessibility_;
};

}  // namespace lumaris::app
