/*
 * Assembles the sign-in services for a test in two steps. The constructor sets up the log and the
 * preference store in a temporary directory; start() launches the service double, whose address is
 * known only then, and builds the notifiers and the auth service on that store. Signing in and
 * reading the log work on the result.
 */
#include "auth_harness.hpp"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include "log_records.hpp"

namespace lumaris::app::testing {

AuthHarness::AuthHarness()
    : log(clock, {.logsDirectory = directory.filePath(QStringLiteral("logs")), .console = [](const QString&) {}}) {
    log.initialize();
    routing = std::make_unique<QtLogRouting>(log);
    auto opened = FilePreferenceStore::open(directory.filePath(QStringLiteral("preferences.json")));
    // A constructor cannot use the ASSERT macros, which return; the store stays null and start()
    // then gives false.
    if (!opened) ADD_FAILURE() << opened.error().toStdString();
    store = std::move(opened).value_or(nullptr);
}

AuthHarness::~AuthHarness() = default;

bool AuthHarness::start() {
    service = DevServiceProcess::start();
    if (!service || !store) return false;
    store->setValue(QStringLiteral("serverUrl"), service->baseUrl());
    store->setValue(QStringLiteral("authorizationHost"), QStringLiteral("idp.example"));
    settings = std::make_unique<SettingsNotifier>(*store, ServiceUrlConfig{.defaultBaseUrl = service->baseUrl()});
    notifier = std::make_unique<AuthNotifier>(*store, clock);
    auth = std::make_unique<AuthService>(
        *notifier, *settings, *store, network, clock,
        AuthServiceOptions{.openBrowser = [this](QUrl url) -> QCoro::Task<std::expected<void, QString>> {
            openedUrls.append(url);
            co_return openResult;
        }});
    return true;
}

QJsonObject AuthHarness::signInDirectly(const QJsonObject& request) {
    const QJsonObject session = service->mintSession(request);
    const auto user = AuthUser::fromJson(QJsonDocument(session.value(u"user").toObject()).toJson());
    // Not fatal, since ASSERT needs a void function; the check below keeps a missing user from
    // being read.
    EXPECT_TRUE(user.has_value());
    if (user) {
        notifier->setAuth(*user, session.value(u"access_token").toString(), session.value(u"refresh_token").toString());
    }
    return session;
}

QStringList AuthHarness::logLines() {
    // Pending records must reach the file before it is read.
    log.flush();
    QStringList lines = clientLogRecords(directory.filePath(QStringLiteral("logs")));
    if (!lines.isEmpty()) lines.removeFirst();
    return lines;
}

}  // namespace lumaris::app::testing
