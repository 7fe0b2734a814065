#pragma once

#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "core/file_preference_store.hpp"
#include "core/log_service.hpp"
#include "core/qt_log_routing.hpp"
#include "core/settings_notifier.hpp"
#include "dev_service_process.hpp"
#include "fake_clock.hpp"

namespace lumaris::app::testing {

// Sign-in as the application composes it: a preference store and the log (routed from Qt's
// logging) on a driven clock that starts at the real time (the double dates its tokens in real
// time); once started, the service double with settings pointing at it, AuthNotifier and
// AuthService. The browser is not started: the URLs it would open are recorded.
class AuthHarness {
public:
    AuthHarness();
    ~AuthHarness();

    // Starts the double and creates the services; false (and a test failure) when it did not start.
    bool start();

    // A session minted by the double (see DevServiceProcess::mintSession), stored through the notifier.
    QJsonObject signInDirectly(const QJsonObject& request = {});

    // The log records since start, without time stamps and without the log's own first line.
    QStringList logLines();

    QTemporaryDir directory;
    FakeClock clock{QDateTime::currentDateTime()};
    LogService log;
    std::unique_ptr<QtLogRouting> routing;
    std::unique_ptr<DevServiceProcess> service;
    std::unique_ptr<FilePreferenceStore> store;
    std::unique_ptr<SettingsNotifier> settings;
    QNetworkAccessManager network;
    std::unique_ptr<AuthNotifier> notifier;
    std::unique_ptr<AuthService> auth;

    QList<QUrl> openedUrls;
    // What the browser opener answers.
    std::expected<void, QString> openResult;
};

}  // namespace lumaris::app::testing
