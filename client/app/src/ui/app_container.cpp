#include "ui/app_container.hpp"

#include <QDesktopServices>
#include <QNetworkReply>

#include "core/service_urls.hpp"
#include "signaling/device_identity.hpp"
#include "webrtc_plugin.hpp"

namespace lumaris::app {

AppContainer::AppContainer(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.openUrl) parts_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

AppContainer::~AppContainer() {
    if (signaling_) signaling_->dispose();
    abortPendingRequests();
}

// Ends every request still in flight while the services that wait for it exist, so that no
// waiting call is left suspended when the program ends. An ended call may send a follow-up
// request, hence the rounds.
void AppContainer::abortPendingRequests() {
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        bool aborted = false;
        for (QNetworkReply* reply : network_.findChildren<QNetworkReply*>()) {
            if (reply->isFinished()) continue;
            reply->abort();
            aborted = true;
        }
        if (!aborted) return;
    }
}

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

DeviceService& AppContainer::deviceService() {
    if (!deviceService_) {
        ensureAuth();
        deviceService_ = std::make_unique<DeviceService>(*authService_, *authNotifier_, devices_, settings(), network_,
                                                         parts_.clock);
    }
    return *deviceService_;
}

SignalingService& AppContainer::signaling() {
    if (!signaling_) {
        ensureAuth();
        signaling_ = std::make_unique<SignalingService>(settings().settings().serverUrl, *authService_, *authNotifier_,
                                                        parts_.store, parts_.log, parts_.clock);
    }
    return *signaling_;
}

webrtc::PeerConnectionFactory& AppContainer::peerConnections() {
    if (!peers_) {
        peers_ = std::make_unique<webrtc::PeerConnectionFactory>();
        peers_->mediaDevices().setDisplayMediaHandler(webrtc::WebRtcPlugin::installedExtension());
    }
    return *peers_;
}

std::optional<QString> AppContainer::thisDeviceId() const {
    // The registration keeps the id the service confirmed; a locally drawn one names no device yet.
    if (!readDeviceIdIsServerCanonical(parts_.store)) return std::nullopt;
    const auto stored = readString(parts_.store, QStringLiteral("device_id"));
    if (!stored || !*stored || (*stored)->isEmpty()) return std::nullopt;
    return **stored;
}

void AppContainer::ensureAuth() {
    if (authService_) return;
    authNotifier_ = std::make_unique<AuthNotifier>(parts_.store, parts_.clock);
    authService_ = std::make_unique<AuthService>(*authNotifier_, settings(), parts_.store, network_, parts_.clock);
    // Runs on its own; the notifier reports the outcome.
    authService_->restoreStoredAuth();
}

}  // namespace lumaris::app
