#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <optional>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "core/settings_notifier.hpp"
#include "ui/host_facilities.hpp"
#include "ui/update_prompt.hpp"

namespace lumaris::app {

// Finds what hosting stands on here, off the UI loop.
using HostFacilitiesCheck = std::function<QCoro::Task<HostFacilities>()>;

// What the settings page shows.
struct SettingsScreenState {
    AppSettings settings;
    // The display name, else the e-mail address, else "Signed in".
    QString accountTitle;
    // The e-mail address when there is one.
    std::optional<QString> accountSubtitle;
    bool signingOut = false;
    bool deleting = false;
    // None until the first check has answered.
    std::optional<HostFacilities> hostFacilities;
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
// the account, what hosting stands on here (checked afresh whenever the application becomes
// active) and the download page. Lives on the UI thread as long as the page; its parts must outlive it.
class SettingsController final : public QObject {
    Q_OBJECT

public:
    struct Parts {
        SettingsNotifier& settings;
        const AuthNotifier& auth;
        AuthService& authService;
        // Nothing where hosting cannot be checked.
        HostFacilitiesCheck checkHostFacilities;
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
    void refreshHostFacilities();
    void downloadUpdate();
    void signOut();
    void deleteAccount();

    QCoro::Task<> runSignOut();
    QCoro::Task<> runDeleteAccount();
    QCoro::Task<> runHostFacilitiesCheck();

Q_SIGNALS:
    void stateChanged(const lumaris::app::SettingsScreenState& state);

private:
    void publish();

    Parts parts_;
    SettingsPrompts& prompts_;
    bool signingOut_ = false;
    bool deleting_ = false;
    std::optional<HostFacilities> hostFacilities_;
    // One check at a time; a refresh asked for during one runs once it ends.
    bool checking_ = false;
    bool checkAgain_ = false;
};

}  // namespace lumaris::app
