#include <QUrl>

#include "api_areas.hpp"

// A stand-in for the identity provider's authorisation page, so that the application's sign-in
// runs on loopback: it signs in the double's test user at once and sends the browser back to the
// application's loopback listener with a one-time code bound to the request's PKCE challenge.
namespace lumaris::dev_service {
namespace {

HttpResponse refusalPage(const QString& reason) {
    return HttpResponse{.status = 400,
                        .contentType = "text/html; charset=utf-8",
                        .body =
                            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                            "<title>Sign-in refused</title></head><body><h1>Sign-in refused</h1><p>" +
                            reason.toUtf8() + "</p></body></html>"};
}

// Only the application's own loopback listener may receive a code.
bool isLoopbackRedirect(const QUrl& url) {
    static const QStringList loopbackHosts = {QStringLiteral("127.0.0.1"), QStringLiteral("localhost"),
                                              QStringLiteral("::1")};
    return url.isValid() && url.scheme() == u"http" && loopbackHosts.contains(url.host()) && url.userInfo().isEmpty() &&
           !url.hasFragment();
}

bool isCodeChallenge(const QString& challenge) {
    return challenge.size() == 43 && std::ranges::all_of(challenge, [](QChar c) {
               return (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_';
           });
}

// `redirect` with `code` and `state` added to its query, each percent-encoded.
QByteArray redirectWithCode(const QUrl& redirect, const QString& code, const QString& state) {
    QByteArray query = redirect.query(QUrl::FullyEncoded).toLatin1();
    if (!query.isEmpty()) query += '&';
    query += "code=" + QUrl::toPercentEncoding(code) + "&state=" + QUrl::toPercentEncoding(state);
    return redirect.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment) + '?' + query;
}

}  // namespace

void registerAuthorizationPage(Router& router, AuthorizationCodes& codes) {
    router.add("GET", QStringLiteral("/o/oauth2/v2/auth"), [&codes](const HttpRequest& request) {
        const auto parameter = [&](const QString& key) {
            return request.query.queryItemValue(key, QUrl::FullyDecoded);
        };
        const QString redirectUri = parameter(QStringLiteral("redirect_uri"));
        const QString state = parameter(QStringLiteral("state"));
        const QString challenge = parameter(QStringLiteral("code_challenge"));
        if (redirectUri.isEmpty()) return refusalPage(QStringLiteral("The request has no redirect_uri."));
        if (state.isEmpty()) return refusalPage(QStringLiteral("The request has no state."));
        const QUrl redirect(redirectUri, QUrl::StrictMode);
        if (!isLoopbackRedirect(redirect)) {
            return refusalPage(QStringLiteral("The redirect_uri must be http on 127.0.0.1, localhost or [::1]."));
        }
        if (parameter(QStringLiteral("client_id")).isEmpty()) {
            return refusalPage(QStringLiteral("The request has no client_id."));
        }
        if (parameter(QStringLiteral("response_type")) != u"code") {
            return refusalPage(QStringLiteral("Only the response_type code is supported."));
        }
        if (parameter(QStringLiteral("code_challenge_method")) != u"S256" || !isCodeChallenge(challenge)) {
            return refusalPage(QStringLiteral("The request needs an S256 code_challenge."));
        }
        const QString code = codes.mint(challenge, redirectUri);
        return HttpResponse{
            .status = 302,
            .headers = {{"Location", redirectWithCode(redirect, code, state)}, {"Cache-Control", "no-store"}}};
    });
}

}  // namespace lumaris::dev_service
