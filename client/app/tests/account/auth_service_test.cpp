/*
 * Runs the account service's client against a service double in a process of its own. Tests sign
 * in through the harness, make the double fail or revoke tokens, then await a call and check its
 * result, the sign-in state, the store, the log and the requests the double received. Several
 * tests build a second AuthService over the same store, to play a restart or to aim at another
 * address. Faults and received requests pile up in the double, so loops clear what would disturb
 * their next case.
 */
#include "account/auth_service.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "account/access_token.hpp"
#include "auth_harness.hpp"
#include "await_task.hpp"
#include "qt_printers.hpp"
#include "recording_http_proxy.hpp"

namespace lumaris::app {
namespace {

using testing::waitWithin;

const QString kRefreshPath = QStringLiteral("/api/auth/refresh");
const QString kDevicesPath = QStringLiteral("/api/devices");

class AuthServiceTest : public ::testing::Test {
protected:
    // An assertion here ends the test before its body, which would otherwise use a service that is
    // not running.
    void SetUp() override { ASSERT_TRUE(harness_.start()); }

    AuthNotifier& notifier() { return *harness_.notifier; }
    AuthService& auth() { return *harness_.auth; }
    testing::DevServiceProcess& service() { return *harness_.service; }

    // The fault sets no number of times, so a test that wants a normal answer afterwards calls
    // clearFaults().
    void failRefreshWith(int status) {
        service().addFault({{"method", "POST"}, {"path", kRefreshPath}, {"status", status}});
    }

    // A plain authenticated request. It goes through send(), which adds the bearer token and
    // handles a 401, so tests can watch the refresh and the retry from the caller's side.
    QCoro::Task<std::expected<HttpResponse, QString>> listDevices() {
        ServiceCall call{"GET", kDevicesPath, {}, {std::chrono::seconds(5), std::chrono::seconds(5)}};
        return auth().send(std::move(call));
    }

    testing::AuthHarness harness_;
};

// Only 400 and 401 mean that the refresh token was rejected. The other failing statuses here, and
// even 201, count as passing failures, since they do not say that the credentials are bad.
TEST_F(AuthServiceTest, ARefreshEndsAsTheServiceAnswers) {
    struct Case {
        std::optional<int> status;  // none: the double's own answer
        TokenRefreshResult result;
        QString log;
    };
    const Case cases[] = {
        {std::nullopt, TokenRefreshResult::Success,
         QStringLiteral("[INFO] [AuthService] Auth set for: dev.user@example.com")},
        {401, TokenRefreshResult::InvalidCredentials,
         QStringLiteral("[WARN] [AuthService] Refresh token rejected by server (status=401)")},
        {400, TokenRefreshResult::InvalidCredentials,
         QStringLiteral("[WARN] [AuthService] Refresh token rejected by server (status=400)")},
        {408, TokenRefreshResult::TransientFailure,
         QStringLiteral("[WARN] [AuthService] Token refresh deferred because server is unavailable (status=408)")},
        {429, TokenRefreshResult::TransientFailure,
         QStringLiteral("[WARN] [AuthService] Token refresh deferred because server is unavailable (status=429)")},
        {503, TokenRefreshResult::TransientFailure,
         QStringLiteral("[WARN] [AuthService] Token refresh deferred because server is unavailable (status=503)")},
        {201, TokenRefreshResult::TransientFailure,
         QStringLiteral("[WARN] [AuthService] Token refresh deferred because server is unavailable (status=201)")},
    };
    for (const Case& c : cases) {
        // Each case signs in afresh, so the tokens that an earlier success replaced play no part.
        const QJsonObject session = harness_.signInDirectly();
        if (c.status) failRefreshWith(*c.status);
        EXPECT_EQ(waitWithin(auth().refreshAccessTokenDetailed()), c.result) << c.log.toStdString();
        EXPECT_EQ(harness_.logLines().last(), c.log);

        const AuthState& state = notifier().state();
        // The user stays even after a rejection: this call only reports the result, and signing
        // out is left to its callers.
        ASSERT_TRUE(state.user.has_value());
        const bool replaced = c.result == TokenRefreshResult::Success;
        // The access token changes on success and on nothing else.
        EXPECT_EQ(state.accessToken != session.value(u"access_token").toString(), replaced) << c.log.toStdString();
        // State and store must agree on the refresh token, whether or not it was replaced.
        EXPECT_EQ(harness_.store->value(QStringLiteral("auth_refresh_token")), QVariant(state.refreshToken.value()));
        service().clearFaults();
    }
}

// refreshAccessToken() reduces the result to a bool and acts on it: false with the session kept
// after a 503, false with the user signed out after a rejection. Callers tell the two apart by the
// state.
TEST_F(AuthServiceTest, RejectedCredentialsSignOutAndPassingFailuresKeepTheSession) {
    harness_.signInDirectly();
    failRefreshWith(503);
    EXPECT_EQ(waitWithin(auth().refreshAccessToken()), false);
    EXPECT_TRUE(notifier().state().user.has_value());

    service().clearFaults();
    // Revokes the refresh token only, so the double itself answers the next refresh with 401.
    service().revokeTokens(false, true);
    EXPECT_EQ(waitWithin(auth().refreshAccessToken()), false);
    // The message has to survive the signing out, which resets the rest of the state.
    EXPECT_EQ(notifier().state(), AuthState{.error = QStringLiteral("Session expired. Please sign in again.")});
    EXPECT_EQ(harness_.store->value(QStringLiteral("auth_access_token")), std::nullopt);
    const QStringList lines = harness_.logLines();
    // The last three lines show the order: rejection, the decision to log out, then the signing
    // out.
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{QStringLiteral("[WARN] [AuthService] Refresh token rejected by server (status=401)"),
                           QStringLiteral("[INFO] [AuthService] Token expired, forcing logout"),
                           QStringLiteral("[INFO] [AuthService] Signed out")}));

    // Without a refresh token there is nothing to ask the service.
    EXPECT_EQ(waitWithin(auth().refreshAccessTokenDetailed()), TokenRefreshResult::InvalidCredentials);
    // Two requests for three calls: the 503 and the 401. The third call ended before anything was
    // sent.
    EXPECT_EQ(service().received(kRefreshPath).size(), 2);
}

TEST_F(AuthServiceTest, AnUnreachableServiceIsAPassingFailure) {
    harness_.signInDirectly();
    // Both the stored address and the default point to a port where no service is expected, so the
    // connection itself fails and no status comes back.
    harness_.store->setValue(QStringLiteral("serverUrl"), QStringLiteral("http://127.0.0.1:1"));
    SettingsNotifier unreachable(*harness_.store, {.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")});
    AuthService auth(notifier(), unreachable, *harness_.store, harness_.network, harness_.clock);
    // No answer is treated like a 503: the session stays and can be refreshed later.
    EXPECT_EQ(waitWithin(auth.refreshAccessTokenDetailed()), TokenRefreshResult::TransientFailure);
    EXPECT_TRUE(harness_.logLines().last().startsWith(QStringLiteral("[WARN] [AuthService] Token refresh failed: ")));
    EXPECT_TRUE(notifier().state().user.has_value());
}

// Through a proxy on loopback the test sees what would leave this machine for another host.
TEST_F(AuthServiceTest, TheRefreshTokenTravelsOnlyWhereItCannotBeReadOnTheWay) {
    testing::RecordingHttpProxy proxy;
    ASSERT_TRUE(proxy.listen());
    QNetworkAccessManager network;
    // Only this network manager uses the proxy; the harness keeps its own for talking to the
    // double.
    network.setProxy(proxy.proxy());
    const QString refreshToken = harness_.signInDirectly().value(u"refresh_token").toString();
    struct Case {
        QString serverUrl;
        QByteArray sent;  // the start of what reaches the proxy; empty: nothing
    };
    const Case cases[] = {
        {QStringLiteral("http://lumaris.example"), {}},
        {QStringLiteral("https://lumaris.example"), "CONNECT lumaris.example:443 "},
    };
    for (const Case& c : cases) {
        // Names the address in each failure message inside the loop.
        SCOPED_TRACE(c.serverUrl.toStdString());
        harness_.store->setValue(QStringLiteral("serverUrl"), c.serverUrl);
        const SettingsNotifier settings(*harness_.store, {.defaultBaseUrl = c.serverUrl});
        AuthService auth(notifier(), settings, *harness_.store, network, harness_.clock);
        // The proxy keeps the requests of all cases; those from this position on belong to the
        // current one.
        const qsizetype before = proxy.requests().size();
        // Both cases end alike, for different reasons: over http the client refuses to send, over
        // https the attempt gets no usable answer. The result alone does not tell them apart, so
        // the proxy's record has to.
        EXPECT_EQ(waitWithin(auth.refreshAccessTokenDetailed()), TokenRefreshResult::TransientFailure);
        // A refusal to send must not cost the user the session.
        EXPECT_EQ(notifier().state().refreshToken, refreshToken);
        const QList<QByteArray> sent = proxy.requests().mid(before);
        if (c.sent.isEmpty()) {
            EXPECT_TRUE(sent.isEmpty()) << sent.join("\n").toStdString();
            EXPECT_EQ(harness_.logLines().last(), QStringLiteral("[WARN] [AuthService] Token refresh failed: Refusing "
                                                                 "to send credentials over an unencrypted connection"));
        } else {
            ASSERT_EQ(sent.size(), 1);
            // CONNECT names only host and port; the request with the token would follow inside the
            // encrypted tunnel.
            EXPECT_TRUE(sent[0].startsWith(c.sent)) << sent[0].toStdString();
        }
    }
}

TEST_F(AuthServiceTest, AtStartAnExpiredTokenIsRefreshed) {
    // A negative lifetime makes the double issue a token that is already 5 s past its expiry.
    const QJsonObject expired = harness_.signInDirectly({{"access_ttl_s", -5}});
    // A new notifier over the same store stands for the next start of the program: it knows only
    // what was saved.
    AuthNotifier restarted(*harness_.store, harness_.clock);
    AuthService auth(restarted, *harness_.settings, *harness_.store, harness_.network, harness_.clock);

    failRefreshWith(503);
    ASSERT_TRUE(waitWithin(auth.restoreStoredAuth()));
    // The failed refresh leaves the old token and an error in the state, and loading has to end
    // all the same.
    EXPECT_EQ(restarted.state().error, QStringLiteral("Server is temporarily unavailable"));
    EXPECT_EQ(restarted.state().accessToken, expired.value(u"access_token").toString());
    EXPECT_FALSE(restarted.state().loading);

    service().clearFaults();
    // Works because the first attempt left the session in the store: restoring finds the same
    // expired token and refreshes it, this time with success.
    ASSERT_TRUE(waitWithin(auth.restoreStoredAuth()));
    EXPECT_TRUE(restarted.state().user.has_value());
    EXPECT_NE(restarted.state().accessToken, expired.value(u"access_token").toString());
    EXPECT_EQ(restarted.state().error, std::nullopt);
    // The renewed token must also lie beyond the one-minute margin that isTokenExpired() applies.
    EXPECT_FALSE(auth.isTokenExpired());
}

TEST_F(AuthServiceTest, TheTokenIsExpiredFromAMinuteAhead) {
    // With nobody signed in there is no token, and that counts as expired.
    EXPECT_TRUE(auth().isTokenExpired());
    const QJsonObject session = harness_.signInDirectly({{"access_ttl_s", 120}});
    // The double dates the token by its own clock: start from the token's issue time, not from
    // whenever the test got round to reading it.
    const auto payload = decodeTokenPayload(session.value(u"access_token").toString());
    ASSERT_TRUE(payload);
    const auto expiresAt = QDateTime::fromSecsSinceEpoch(payload->value(u"exp").toInteger());
    // From here the clock is counted from exp: 120 s are left, then 61 s after the first advance,
    // then 59 s after the second. The answer turns between the last two, which puts the margin at
    // about a minute.
    harness_.clock.setNow(expiresAt.addSecs(-120));
    EXPECT_FALSE(auth().isTokenExpired());
    harness_.clock.advance(std::chrono::seconds(59));
    EXPECT_FALSE(auth().isTokenExpired());
    harness_.clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(auth().isTokenExpired());

    const AuthState signedIn = notifier().state();
    // A payload that cannot be decoded has no known expiry; it counts as expired and leaves a
    // warning.
    notifier().setAuth(*signedIn.user, QStringLiteral("a.%%%.c"), *signedIn.refreshToken);
    EXPECT_TRUE(auth().isTokenExpired());
    EXPECT_TRUE(harness_.logLines().last().startsWith(
        QStringLiteral("[WARN] [AuthService] Failed to check token expiration: ")));
}

TEST_F(AuthServiceTest, ConcurrentUnauthorisedRequestsShareOneRefreshAndAreRetried) {
    harness_.signInDirectly();
    // Revokes the access token only: requests get a 401, while the refresh token still works.
    service().revokeTokens(true, false);
    // The refresh answers late, so that every 401 arrives while it runs.
    service().addFault({{"method", "POST"}, {"path", kRefreshPath}, {"delay_ms", 500}});

    // A QCoro task starts running when it is called, so all three requests are under way before
    // the first is awaited.
    auto first = listDevices();
    auto second = listDevices();
    auto third = listDevices();
    for (auto* request : {&first, &second, &third}) {
        const auto response = waitWithin(std::move(*request));
        ASSERT_TRUE(response && *response) << "no answer";
        // Callers see only the answer to the retry, not the 401 before it.
        EXPECT_EQ((*response)->status, 200);
    }
    EXPECT_EQ(service().received(kRefreshPath).size(), 1);
    const QJsonArray listed = service().received(kDevicesPath);
    // Three first attempts and three retries. Since the refresh is held back until every 401 is
    // in, the first attempts are entries 0 to 2 and the retries 3 to 5.
    ASSERT_EQ(listed.size(), 6);
    const QString renewed = QStringLiteral("Bearer ") + notifier().state().accessToken.value();
    for (int i = 3; i < 6; ++i) {
        // A retry has to take the token from the state again; sending the old one would bring
        // another 401.
        EXPECT_EQ(listed[i].toObject().value(u"headers").toObject().value(u"authorization").toString(), renewed);
    }
    // Each request logs its own 401 and its own retry, although they share a single refresh.
    EXPECT_EQ(harness_.logLines().count(QStringLiteral("[WARN] [AuthService] Received 401 - attempting token refresh")),
              3);
    EXPECT_EQ(harness_.logLines().count(QStringLiteral("[INFO] [AuthService] Token refreshed, retrying request")), 3);
}

// When no new token can be had, the caller gets the original 401 in both cases. What differs is
// the session: a passing failure keeps it, a rejection ends it.
TEST_F(AuthServiceTest, AnUnauthorisedRequestIsPassedOnWhenTheRefreshFails) {
    struct Case {
        int refreshStatus;
        bool signedIn;
        QString log;
    };
    const Case cases[] = {
        {503, true, QStringLiteral("[WARN] [AuthService] Token refresh deferred after a transient server failure")},
        {401, false, QStringLiteral("[WARN] [AuthService] Refresh credentials rejected, logging out")},
    };
    for (const Case& c : cases) {
        // Needed in each case: the double has revoked the token of the case before.
        harness_.signInDirectly();
        service().revokeTokens(true, false);
        failRefreshWith(c.refreshStatus);
        const auto response = waitWithin(listDevices());
        ASSERT_TRUE(response && *response);
        EXPECT_EQ((*response)->status, 401);
        EXPECT_EQ(notifier().state().user.has_value(), c.signedIn);
        EXPECT_TRUE(harness_.logLines().contains(c.log));
        EXPECT_EQ(service().received(kDevicesPath).size(), 1) << "a failed refresh is not retried";
        service().clearFaults();
        // Empties the record, so that the count of one request holds for the next case too.
        service().clearReceived();
    }
}

TEST_F(AuthServiceTest, BearerTokensTravelOnlyWhereTheyCannotBeReadOnTheWay) {
    const std::pair<const char*, bool> cases[] = {
        {"https://service.example", true}, {"HTTPS://service.example:8443/api", true},
        {"http://127.0.0.1:8080", true},   {"http://127.9.9.9", true},
        {"http://[::1]:80", true},         {"http://LOCALHOST:1234", true},
        {"http://service.example", false}, {"http://10.0.0.1", false},
        {"ftp://127.0.0.1", false},        {"http://127.0.0.1.example.com", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(mayCarryBearerToken(QUrl(QString::fromLatin1(url))), allowed) << url;

    const QJsonObject session = harness_.signInDirectly();
    ASSERT_TRUE(waitWithin(listDevices()));
    // The double runs on this machine, so the token goes out over plain http.
    EXPECT_EQ(service().received(kDevicesPath)[0].toObject().value(u"headers").toObject().value(u"authorization"),
              QStringLiteral("Bearer ") + session.value(u"access_token").toString());
}

TEST_F(AuthServiceTest, DeletingTheAccountSignsOutOrSaysWhyNot) {
    harness_.signInDirectly();
    // Used up after one answer, so the next deletion does not meet this fault again. The message
    // in its JSON body becomes the error shown.
    service().addFault({{"method", "DELETE"},
                        {"path", "/api/account"},
                        {"status", 403},
                        {"body", QJsonObject{{"message", "Account is locked"}}},
                        {"times", 1}});
    EXPECT_EQ(waitWithin(auth().deleteAccount()), false);
    EXPECT_EQ(notifier().state().error, QStringLiteral("Account is locked"));

    // This body is no JSON object with a message, so the general text is used instead.
    service().addFault({{"method", "DELETE"}, {"path", "/api/account"}, {"status", 409}, {"body", "no"}, {"times", 1}});
    EXPECT_EQ(waitWithin(auth().deleteAccount()), false);
    EXPECT_EQ(notifier().state().error, QStringLiteral("Failed to delete account"));

    // Both faults are spent, so the double deletes the account; only now are state and store
    // emptied.
    EXPECT_EQ(waitWithin(auth().deleteAccount()), true);
    EXPECT_EQ(notifier().state(), AuthState{});
    EXPECT_EQ(harness_.store->value(QStringLiteral("auth_user")), std::nullopt);

    // The deletion signed the user out, and the last case needs a session to delete.
    harness_.signInDirectly();
    harness_.store->setValue(QStringLiteral("serverUrl"), QStringLiteral("http://127.0.0.1:1"));
    SettingsNotifier unreachable(*harness_.store, {.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")});
    AuthService auth(notifier(), unreachable, *harness_.store, harness_.network, harness_.clock);
    EXPECT_EQ(waitWithin(auth.deleteAccount()), false);
    // Without an answer the error carries the reason for the failure after a fixed beginning, and
    // the log has it as an error, not a warning.
    EXPECT_TRUE(notifier().state().error->startsWith(QStringLiteral("Account deletion failed: ")));
    EXPECT_TRUE(
        harness_.logLines().last().startsWith(QStringLiteral("[ERROR] [AuthService] Account deletion failed: ")));
}

}  // namespace
}  // namespace lumaris::app
