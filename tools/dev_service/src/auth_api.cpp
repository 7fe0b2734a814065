/*
 * Registers the endpoints that turn an authorisation code into a session, renew a session and
 * delete an account. Each handler checks its input first, then leaves the decision to
 * AuthorizationCodes or AccountRegistry and maps the result to a status: 400 for a malformed
 * request, 401 for a refused code or token. The handlers hold the registry and the codes by
 * reference, so both must outlive the router's use of them, while the options are copied.
 */
#include <QJsonDocument>

#include "api_areas.hpp"

// Sign-in: the authorisation code from the identity provider is exchanged for the service's own
// tokens, which are refreshed with the refresh token; the account can be deleted.
namespace lumaris::dev_service {
namespace {

QString stringField(const QJsonObject& body, QStringView key) {
    // A missing key and a value of another type both give an empty string, so callers need a
    // single check.
    const QJsonValue value = body.value(key);
    return value.isString() ? value.toString() : QString();
}

// A verifier is 43 to 128 characters of the unreserved set.
bool isCodeVerifier(const QString& verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) return false;
    // isLetterOrNumber() also accepts letters outside ASCII, such as 'é', hence the limit of 128.
    return std::ranges::all_of(verifier, [](QChar c) {
        return (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
    });
}

// Codes that the stand-in authorisation page minted must come with the redirect URI and the
// verifier of their request; any other code signs in as it always did.
std::optional<HttpResponse> refusal(AuthorizationCodes::Redemption redemption) {
    using Redemption = AuthorizationCodes::Redemption;
    // An empty result lets the sign-in go ahead.
    switch (redemption) {
        case Redemption::NotMinted:
        case Redemption::Accepted:
            return std::nullopt;
        case Redemption::Unknown:
            return errorResponse(401, QStringLiteral("Invalid or already used authorization code"));
        case Redemption::RedirectMismatch:
            return errorResponse(401, QStringLiteral("The redirect_uri differs from the authorization request's"));
        case Redemption::VerifierMismatch:
            return errorResponse(401, QStringLiteral("The code_verifier does not match the code_challenge"));
    }
    return std::nullopt;
}

}  // namespace

void registerAuthApi(Router& router, AccountRegistry& accounts, AuthorizationCodes& codes,
                     const DevServiceOptions& options) {
    router.add(
        "POST", QStringLiteral("/api/auth/google/code"), [&accounts, &codes, options](const HttpRequest& request) {
            // A body that is not a JSON object becomes an empty object and fails the field check
            // below with 400.
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QString code = stringField(body, u"code");
            const QString redirectUri = stringField(body, u"redirect_uri");
            const QString verifier = stringField(body, u"code_verifier");
            if (code.isEmpty() || redirectUri.isEmpty() || !isCodeVerifier(verifier)) {
                return errorResponse(400, QStringLiteral("Invalid authorization code request"));
            }
            // Redeemed only after the field check, so a malformed request never reaches the codes.
            if (auto refused = refusal(codes.redeem(code, verifier, redirectUri))) return *refused;
            return jsonResponse(
                200,
                accounts.signIn(options.signInEmail, options.signInDisplayName, options.accessTokenLifetime).toJson());
        });
    router.add("POST", QStringLiteral("/api/auth/refresh"), [&accounts, options](const HttpRequest& request) {
        const QString refreshToken = stringField(QJsonDocument::fromJson(request.body).object(), u"refresh_token");
        if (refreshToken.isEmpty()) return errorResponse(400, QStringLiteral("A refresh_token is required"));
        // This uses up the token sent; the client must keep the new one from the answer.
        const auto session = accounts.refresh(refreshToken, options.accessTokenLifetime);
        if (!session) return errorResponse(401, QStringLiteral("Invalid refresh token"));
        return jsonResponse(200, session->toJson());
    });
    router.add("DELETE", QStringLiteral("/api/account"), [&accounts](const HttpRequest& request) {
        const auto user = accounts.userForAuthorization(request.header("authorization"));
        if (!user) return errorResponse(401, QStringLiteral("Invalid or expired token"));
        // The tokens go with the account, so repeating the request with the same token answers
        // 401.
        accounts.deleteAccount(user->id);
        return jsonResponse(200, QJsonObject{{QStringLiteral("success"), true}});
    });
}

}  // namespace lumaris::dev_service
