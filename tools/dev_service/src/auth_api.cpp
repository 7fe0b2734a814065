#include <QJsonDocument>

#include "api_areas.hpp"

// Sign-in: the authorisation code from the identity provider is exchanged for the service's own
// tokens, which are refreshed with the refresh token; the account can be deleted.
namespace lumaris::dev_service {
namespace {

QString stringField(const QJsonObject& body, QStringView key) {
    const QJsonValue value = body.value(key);
    return value.isString() ? value.toString() : QString();
}

// A verifier is 43 to 128 characters of the unreserved set.
bool isCodeVerifier(const QString& verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) return false;
    return std::ranges::all_of(verifier, [](QChar c) {
        return (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
    });
}

}  // namespace

void registerAuthApi(Router& router, AccountRegistry& accounts, const DevServiceOptions& options) {
    router.add("POST", QStringLiteral("/api/auth/google/code"), [&accounts, options](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (stringField(body, u"code").isEmpty() || stringField(body, u"redirect_uri").isEmpty() ||
            !isCodeVerifier(stringField(body, u"code_verifier"))) {
            return errorResponse(400, QStringLiteral("Invalid authorization code request"));
        }
        return jsonResponse(
            200, accounts.signIn(options.signInEmail, options.signInDisplayName, options.accessTokenLifetime).toJson());
    });
    router.add("POST", QStringLiteral("/api/auth/refresh"), [&accounts, options](const HttpRequest& request) {
        const QString refreshToken = stringField(QJsonDocument::fromJson(request.body).object(), u"refresh_token");
        if (refreshToken.isEmpty()) return errorResponse(400, QStringLiteral("A refresh_token is required"));
        const auto session = accounts.refresh(refreshToken, options.accessTokenLifetime);
        if (!session) return errorResponse(401, QStringLiteral("Invalid refresh token"));
        return jsonResponse(200, session->toJson());
    });
    router.add("DELETE", QStringLiteral("/api/account"), [&accounts](const HttpRequest& request) {
        const auto user = accounts.userForAuthorization(request.header("authorization"));
        if (!user) return errorResponse(401, QStringLiteral("Invalid or expired token"));
        accounts.deleteAccount(user->id);
        return jsonResponse(200, QJsonObject{{QStringLiteral("success"), true}});
    });
}

}  // namespace lumaris::dev_service
