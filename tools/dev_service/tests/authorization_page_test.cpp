/*
 * Plays the browser and the application in a PKCE sign-in, over real HTTP against a service on a
 * loopback port. The authorization request carries a challenge made from the verifier, the page
 * answers with a redirect holding a one-time code, and the code is then exchanged together with
 * the verifier for a session. Redirects are read from the Location header and not followed, so
 * nothing has to listen at the redirect address. The second test changes one parameter at a time
 * to see which requests are refused.
 */
#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "authorization_codes.hpp"
#include "loopback_service.hpp"

namespace lumaris::dev_service::testing {
namespace {

const QString kRedirect = QStringLiteral("http://127.0.0.1:9298");
// Sent as it is only in the exchange; the authorization request carries just the challenge
// computed from it.
const QString kVerifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
// Characters that must be percent-encoded in a query, and one that is not ASCII.
const QString kState = QStringLiteral("a b+c&d=e/f?g%h#i\u00e9");

// The authorisation URL as the application builds it, with `overrides` in place of its parameters
// (an empty value leaves the parameter out).
QByteArray authorizationPath(const std::map<QString, QString>& overrides = {}) {
    std::map<QString, QString> parameters{{"client_id", "dev-service-client-id"},
                                          {"redirect_uri", kRedirect},
                                          {"response_type", "code"},
                                          {"scope", "openid email profile"},
                                          {"state", kState},
                                          {"code_challenge", codeChallengeOf(kVerifier)},
                                          {"code_challenge_method", "S256"},
                                          {"prompt", "select_account"}};
    // Replaces a default or adds a parameter; a value of "" stays in the map and is skipped below.
    for (const auto& [key, value] : overrides) parameters[key] = value;
    QByteArray path = "/o/oauth2/v2/auth";
    char separator = '?';
    for (const auto& [key, value] : parameters) {
        if (value.isEmpty()) continue;
        // Encoding each value keeps the `&`, `=` and `#` in the state from ending the parameter
        // early.
        path += separator + key.toLatin1() + '=' + QUrl::toPercentEncoding(value);
        // Switched only after a parameter has been written. The map is sorted, so leaving out
        // `client_id`, the first key, still gives `?code_challenge=...` and not a leading `&`.
        separator = '&';
    }
    return path;
}

// The query is split while still encoded and the value decoded afterwards, so a `%26` inside the
// state is not taken for a separator.
QString queryValue(const QByteArray& location, const QString& key) {
    return QUrlQuery(QUrl::fromEncoded(location).query(QUrl::FullyEncoded)).queryItemValue(key, QUrl::FullyDecoded);
}

class AuthorizationPageTest : public ::testing::Test {
protected:
    // The code the page redirected with, after checking the redirect.
    QString authorize() {
        const auto reply = loopback_.fetch("GET", authorizationPath());
        EXPECT_EQ(reply.status, 302);
        EXPECT_TRUE(reply.location.startsWith(kRedirect.toLatin1() + "?code=")) << reply.location.toStdString();
        // The state must come last and be encoded as strictly as here; the next check decodes it
        // to show that it survives the round trip.
        EXPECT_TRUE(reply.location.endsWith("&state=" + QUrl::toPercentEncoding(kState)))
            << reply.location.toStdString();
        EXPECT_EQ(queryValue(reply.location, QStringLiteral("state")), kState);
        return queryValue(reply.location, QStringLiteral("code"));
    }

    // `redirectUri` has to equal the one the code was requested with, which `authorizationPath`
    // sets to `kRedirect`.
    LoopbackService::Reply exchange(const QString& code, const QString& verifier,
                                    const QString& redirectUri = kRedirect) {
        return loopback_.fetch("POST", "/api/auth/google/code",
                               {{"code", code}, {"redirect_uri", redirectUri}, {"code_verifier", verifier}});
    }

    LoopbackService loopback_;
};

TEST_F(AuthorizationPageTest, ItsOneTimeCodeSignsInTheTestUserOnlyWithTheRequestsVerifier) {
    const QString code = authorize();
    ASSERT_FALSE(code.isEmpty());
    const auto signedIn = exchange(code, kVerifier);
    ASSERT_EQ(signedIn.status, 200);
    const QJsonObject session = QJsonDocument::fromJson(signedIn.body).object();
    EXPECT_EQ(session.value(u"user").toObject().value(u"email").toString(), QStringLiteral("dev.user@example.com"));
    EXPECT_FALSE(session.value(u"refresh_token").toString().isEmpty());
    int status = 0;
    // Answered in-process by the same service that served the HTTP requests, so the new access
    // token is known to it.
    loopback_.call("GET", "/api/devices", {}, &status, session.value(u"access_token").toString());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(exchange(code, kVerifier).status, 401) << "a code is used once";

    const QString guessedAt = authorize();
    // Long enough to be a valid verifier but not the one behind the challenge, so the answer is
    // 401 and not 400.
    const QString otherVerifier(43, u'v');
    EXPECT_EQ(exchange(guessedAt, otherVerifier).status, 401);
    EXPECT_EQ(exchange(guessedAt, kVerifier).status, 401) << "a failed exchange uses the code up";

    // The code is fresh and the verifier right; only the port of the redirect address differs, and
    // that is enough to refuse it.
    EXPECT_EQ(exchange(authorize(), kVerifier, QStringLiteral("http://127.0.0.1:9299")).status, 401);
    EXPECT_EQ(exchange(QStringLiteral("dev-authorization-code.never-minted"), kVerifier).status, 401);
    // A code that does not look like one of the service's own is accepted without having been
    // issued, as with the `c` in accounts_api_test.cpp. The line above shows that an unknown code
    // with the service's own prefix is refused.
    EXPECT_EQ(exchange(QStringLiteral("a-code-of-the-real-provider"), kVerifier).status, 200);
}

TEST_F(AuthorizationPageTest, SendsCodesOnlyToTheApplicationsLoopbackListener) {
    struct Case {
        const char* name;
        std::map<QString, QString> overrides;
        QByteArray locationStart;  // empty: refused with 400
    };
    // The first row's redirect has a query already, so the code is joined with `&`; the IPv6 row
    // has none and gets `?`. `127.0.0.1.example.com` catches a check that compares only the start
    // of the host.
    const Case cases[] = {
        {"localhost with a path and query",
         {{"redirect_uri", "http://localhost:9298/callback?x=1"}},
         "http://localhost:9298/callback?x=1&code="},
        {"IPv6 loopback", {{"redirect_uri", "http://[::1]:9298"}}, "http://[::1]:9298?code="},
        {"no redirect", {{"redirect_uri", ""}}, ""},
        {"no state", {{"state", ""}}, ""},
        {"https", {{"redirect_uri", "https://127.0.0.1:9298"}}, ""},
        {"another host", {{"redirect_uri", "http://example.com:9298"}}, ""},
        {"a host that starts like loopback", {{"redirect_uri", "http://127.0.0.1.example.com:9298"}}, ""},
        {"user info", {{"redirect_uri", "http://someone@127.0.0.1:9298"}}, ""},
        {"a fragment", {{"redirect_uri", "http://127.0.0.1:9298#x"}}, ""},
        {"not a URL", {{"redirect_uri", "127.0.0.1:9298"}}, ""},
        {"no client", {{"client_id", ""}}, ""},
        {"implicit flow", {{"response_type", "token"}}, ""},
        {"plain challenge", {{"code_challenge_method", "plain"}}, ""},
        {"no challenge", {{"code_challenge", ""}}, ""},
    };
    for (const Case& c : cases) {
        const auto reply = loopback_.fetch("GET", authorizationPath(c.overrides));
        if (c.locationStart.isEmpty()) {
            EXPECT_EQ(reply.status, 400) << c.name;
            EXPECT_TRUE(reply.body.contains("<title>Sign-in refused</title>")) << c.name;
            // A refused request gets an error page and no Location, so the browser is not sent to
            // an address that failed the check.
            EXPECT_TRUE(reply.location.isEmpty()) << c.name;
        } else {
            EXPECT_EQ(reply.status, 302) << c.name;
            EXPECT_TRUE(reply.location.startsWith(c.locationStart)) << c.name << ": " << reply.location.toStdString();
        }
    }
}

}  // namespace
}  // namespace lumaris::dev_service::testing
