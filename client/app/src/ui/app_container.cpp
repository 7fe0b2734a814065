#include "ui/app_container.hpp"

#include "core/service_urls.hpp"

namespace lumaris::app {

AppContainer::AppContainer(Parts parts) : parts_(std::move(parts)) {}

AppContainer::~AppContainer() = default;

void AppContainer::reportUncaught(std::exception_ptr error) const {
    if (parts_.reportUncaught) parts_.reportUncaught(std::move(error));
}

SettingsNotifier& AppContainer::settings() {
    if (!settings_) settings_ = std::make_unique<SettingsNotifier>(parts_.store, buildServiceUrlConfig());
    return *settings_;
}

AuthNotifier& AppContainer::authNotifier() {
    ensureAuth();
    return *authNotifier_;
}

AuthService& AppContainer::authService() {
    ensureAuth();
    return *authService_;
}

void AppContainer::ensureAuth() {
    if (authService_) return;
    authNotifier_ = std::make_unique<AuthNotifier>(parts_.store, parts_.clock);
    authService_ = std::make_unique<AuthService>(*authNotifier_, settings(), parts_.store, network_, parts_.clock);
    // Runs on its own; the notifier reports the outcome.
    authService_->restoreStoredAuth();
}

}  // namespace lumaris::app
