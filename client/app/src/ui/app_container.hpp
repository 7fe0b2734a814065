#pragma once

#include <QNetworkAccessManager>

#include <exception>
#include <functional>
#include <memory>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "core/clock.hpp"
#include "core/preference_store.hpp"
#include "core/settings_notifier.hpp"
#include "host/hosting_control.hpp"
#include "ui/window_arguments.hpp"

namespace lumaris::app {

// The provider container: owns App's services and notifiers for the life of the process and
// creates each on first use. Creating the sign-in state restores the stored session (an expired
// access token is refreshed). Lives on the UI thread.
class AppContainer {
public:
    struct Parts {
        PreferenceStore& store;
        Clock& clock;
        WindowArguments window;
        // Where errors nobody else handles go (the guarded zone's handler).
        std::function<void(std::exception_ptr error)> reportUncaught;
        // Host mode, while the program has none: none.
        HostingControl* hosting = nullptr;
    };

    explicit AppContainer(Parts parts);
    ~AppContainer();
    AppContainer(const AppContainer&) = delete;
    AppContainer& operator=(const AppContainer&) = delete;

    Clock& clock() { return parts_.clock; }
    const WindowArguments& window() const { return parts_.window; }
    HostingControl* hosting() const { return parts_.hosting; }
    void reportUncaught(std::exception_ptr error) const;

    SettingsNotifier& settings();
    AuthNotifier& authNotifier();
    AuthService& authService();

private:
    void ensureAuth();

    Parts parts_;
    QNetworkAccessManager network_;
    std::unique_ptr<SettingsNotifier> settings_;
    std::unique_ptr<AuthNotifier> authNotifier_;
    std::unique_ptr<AuthService> authService_;
};

}  // namespace lumaris::app
