/*
 * Drives the service's account, device and control endpoints in-process through
 * `DevService::handle`, with no socket involved. The fixture turns a method, an encoded path, a
 * JSON body and a token into a request, and every call in a test goes to the same service, so
 * sessions and devices made by one step are seen by the next. Requests under `/_dev` arrange
 * state, such as minted sessions or another account's device, and requests under `/api` then check
 * what a client gets. Access tokens travel in the authorization header, refresh tokens in the JSON
 * body.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "dev_service.hpp"

namespace lumaris::dev_service {
namespace {

// 43 characters is the shortest code verifier that PKCE allows.
const QByteArray kVerifier(43, 'v');

class AccountsApiTest : public ::testing::Test {
protected:
    // `rawPath` is given percent-encoded and the decoded path is derived from it, so a test can
    // tell `%2F` inside an id from a real separator. An empty `body` object sends no bytes at all,
    // not `{}`, and an empty `token` sends no authorization header.
    HttpResponse call(QByteArray method, QByteArray rawPath, const QJsonObject& body = {}, const QString& token = {}) {
        HttpRequest request{.method = std::move(method),
                            .path = QUrl::fromPercentEncoding(rawPath),
                            .rawPath = rawPath,
                            .body = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson()};
        if (!token.isEmpty()) request.headers.append({"authorization", "Bearer " + token.toLatin1()});
        return service_.handle(request);
    }

    // A body that is not a JSON object reads as an empty object, so a missing field fails a
    // comparison instead of stopping the test. Replies that are arrays have to be parsed by the
    // caller.
    static QJsonObject json(const HttpResponse& response) { return QJsonDocument::fromJson(response.body).object(); }

    // The code need not come from the authorization page: the service takes `c` as it stands. The
    // status is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    QJsonObject signIn() {
        const HttpResponse response = call("POST", "/api/auth/google/code",
                                           {{"code", "c"},
                                            {"redirect_uri", "http://127.0.0.1:9298"},
                                            {"code_verifier", QString::fromLatin1(kVerifier)}});
        EXPECT_EQ(response.status, 200);
        return json(response);
    }

    void addDevice(const QJsonObject& device) { EXPECT_EQ(call("POST", "/_dev/devices", device).status, 204); }

    DevService service_{{}};
};

TEST_F(AccountsApiTest, ACodeExchangeIssuesTokensThatARefreshReplaces) {
    EXPECT_EQ(call("POST", "/api/auth/google/code", {{"code", "c"}, {"code_verifier", "short"}}).status, 400);

    const QJsonObject session = signIn();
    EXPECT_EQ(session.value(u"user").toObject().value(u"email").toString(), QStringLiteral("dev.user@example.com"));
    const QString access = session.value(u"access_token").toString();
    const QStringList parts = access.split(u'.');
    // Asserted because `parts[1]`, the token's claims, is indexed next.
    ASSERT_EQ(parts.size(), 3);
    const QJsonObject claims =
        QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding)).object();
    EXPECT_EQ(claims.value(u"sub").toString(), session.value(u"user").toObject().value(u"id").toString());
    // `exp` counts seconds since the epoch. Asking for more than 3000 seconds ahead leaves room
    // for a slow run without fixing the exact lifetime.
    EXPECT_GT(claims.value(u"exp").toInteger(), QDateTime::currentSecsSinceEpoch() + 3000);

    const QString refresh = session.value(u"refresh_token").toString();
    const HttpResponse refreshed = call("POST", "/api/auth/refresh", {{"refresh_token", refresh}});
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_NE(json(refreshed).value(u"refresh_token").toString(), refresh);
    // A refresh token works once: its first use replaced it, so the same string is now refused
    // with 401. A request with no token at all, as in the next check, is a bad request and gets
    // 400.
    EXPECT_EQ(call("POST", "/api/auth/refresh", {{"refresh_token", refresh}}).status, 401);
    EXPECT_EQ(call("POST", "/api/auth/refresh", {}).status, 400);
}

TEST_F(AccountsApiTest, TheControlsExpireAndRevokeTokens) {
    // A negative lifetime mints a token that expired ten seconds ago, so the test need not wait
    // for one to run out.
    const QJsonObject expired = json(call("POST", "/_dev/auth/sessions", {{"access_ttl_s", -10}}));
    EXPECT_EQ(call("GET", "/api/devices", {}, expired.value(u"access_token").toString()).status, 401);

    const QJsonObject session = json(call("POST", "/_dev/auth/sessions", {{"email", "a@example.com"}}));
    const QString access = session.value(u"access_token").toString();
    EXPECT_EQ(call("GET", "/api/devices", {}, access).status, 200);
    EXPECT_EQ(call("POST", "/_dev/auth/revoke", {{"access_tokens", true}}).status, 204);
    // The same token was accepted just before the revocation, so only the revocation can explain
    // this 401.
    EXPECT_EQ(call("GET", "/api/devices", {}, access).status, 401);
    EXPECT_EQ(call("GET", "/api/devices").status, 401);

    const QString refresh = session.value(u"refresh_token").toString();
    EXPECT_EQ(call("POST", "/_dev/auth/revoke", {{"refresh_tokens", true}}).status, 204);
    // This refresh token was never exchanged, so the refusal cannot come from its having been used
    // already.
    EXPECT_EQ(call("POST", "/api/auth/refresh", {{"refresh_token", refresh}}).status, 401);
}

TEST_F(AccountsApiTest, AMintedSessionTakesOnlyASaneTokenLifetime) {
    struct Case {
        const char* name;
        QByteArray body;
        int status;
    };
    // Bodies are raw text sent straight to the service, since `call` would turn `{}` into no body.
    // A lifetime may be negative but must be a whole number small enough to work with: the two
    // 64-bit extremes are refused although they are integers.
    const Case cases[] = {
        {"an hour", R"({"access_ttl_s":3600})", 200},
        {"already expired", R"({"access_ttl_s":-60})", 200},
        {"default", "{}", 200},
        {"largest integer", R"({"access_ttl_s":9223372036854775807})", 400},
        {"smallest integer", R"({"access_ttl_s":-9223372036854775807})", 400},
        {"beyond any integer", R"({"access_ttl_s":1e300})", 400},
        {"fraction", R"({"access_ttl_s":1.5})", 400},
        {"text", R"({"access_ttl_s":"60"})", 400},
    };
    for (const Case& c : cases) {
        const HttpResponse response =
            service_.handle({.method = "POST", .path = QStringLiteral("/_dev/auth/sessions"), .body = c.body});
        EXPECT_EQ(response.status, c.status) << c.name;
        // A refusal must also say why, in a non-empty `message`.
        if (c.status == 400) {
            EXPECT_FALSE(json(response).value(u"message").toString().isEmpty()) << c.name;
        }
    }
}

TEST_F(AccountsApiTest, TheDirectoryListsChangesAndResolvesTheAccountsDevices) {
    const QString token = signIn().value(u"access_token").toString();
    // Without an `owner_email` the device belongs to the signed-in test user. The slash and the
    // space in its id make every later path depend on correct percent-encoding.
    addDevice({{"id", "team/a b"}, {"access_id", "123456789"}, {"name", "studio"}, {"is_online", true}});
    addDevice({{"owner_email", "other@example.com"}, {"id", "d2"}, {"access_id", "987654321"}, {"name", "far"}});
    EXPECT_EQ(call("POST", "/_dev/devices", {{"id", "d3"}}).status, 400);

    const QJsonArray listed = QJsonDocument::fromJson(call("GET", "/api/devices", {}, token).body).array();
    // Two devices were added, but `d2` belongs to another account and is not listed.
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].toObject().value(u"name").toString(), QStringLiteral("studio"));

    EXPECT_EQ(json(call("GET", "/api/devices/team%2Fa%20b", {}, token)).value(u"access_id").toString(),
              QStringLiteral("123456789"));
    // Decoded, this path equals the one above, `/api/devices/team/a b`. Only the raw path shows
    // that the slash here separates two segments instead of belonging to the id, hence 404.
    EXPECT_EQ(call("GET", "/api/devices/team/a%20b", {}, token).status, 404);
    EXPECT_EQ(call("GET", "/api/devices/d2", {}, token).status, 404);
    // Looking up by access id reaches across accounts: `d2` resolves here although asking for it
    // by id gave 404.
    EXPECT_EQ(json(call("GET", "/api/devices/access/987654321", {}, token)).value(u"id").toString(),
              QStringLiteral("d2"));
    EXPECT_EQ(call("GET", "/api/devices/access/111111111", {}, token).status, 404);

    EXPECT_EQ(json(call("POST", "/api/devices/team%2Fa%20b/name", {{"name", "Studio"}}, token))
                  .value(u"display_name")
                  .toString(),
              QStringLiteral("Studio"));
    EXPECT_EQ(call("POST", "/api/devices/team%2Fa%20b/name", {{"name", " "}}, token).status, 400);
    EXPECT_EQ(call("POST", "/api/devices/team%2Fa%20b/pin", {{"pin", "12a"}}, token).status, 400);
    EXPECT_EQ(call("POST", "/api/devices/team%2Fa%20b/pin", {{"pin", "123456"}}, token).status, 200);
    EXPECT_TRUE(json(call("GET", "/api/devices/team%2Fa%20b", {}, token)).value(u"has_pin").toBool());

    // Deleting another account's device answers 404, the same as for an id that does not exist.
    EXPECT_EQ(call("DELETE", "/api/devices/d2", {}, token).status, 404);
    EXPECT_EQ(call("DELETE", "/api/devices/team%2Fa%20b", {}, token).status, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(call("GET", "/api/devices", {}, token).body).array().isEmpty());
}

TEST_F(AccountsApiTest, ADeletedAccountLosesItsTokens) {
    const QJsonObject session = signIn();
    const QString token = session.value(u"access_token").toString();
    // Without a token nothing is deleted, so the session is still good for the next call.
    EXPECT_EQ(call("DELETE", "/api/account").status, 401);
    EXPECT_EQ(call("DELETE", "/api/account", {}, token).status, 200);
    EXPECT_EQ(call("GET", "/api/devices", {}, token).status, 401);
    // The refresh token has to go too, or the client could trade it for a new access token after
    // the deletion.
    EXPECT_EQ(call("POST", "/api/auth/refresh", {{"refresh_token", session.value(u"refresh_token")}}).status, 401);
}

}  // namespace
}  // namespace lumaris::dev_service
