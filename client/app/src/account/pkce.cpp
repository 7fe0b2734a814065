/*
 * Creates the one-time values of a PKCE sign-in and builds the authorisation URL that carries
 * them. The URL contains the challenge and the state but not the verifier, which stays in
 * PkceParameters.
 */
#include "account/pkce.hpp"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include "core/service_request.hpp"

#include <initializer_list>
#include <utility>

namespace lumaris::app {
namespace {

QByteArray secureRandomBytes(qsizetype count) {
    // The generator overwrites every byte, so the buffer is not filled first.
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace

QString base64UrlWithoutPadding(QByteArrayView bytes) {
    return QString::fromLatin1(
        bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString codeChallengeFor(const QString& codeVerifier) {
    // The hash covers the verifier's text, not the 32 random bytes behind it.
    return base64UrlWithoutPadding(QCryptographicHash::hash(codeVerifier.toLatin1(), QCryptographicHash::Sha256));
}

PkceParameters generatePkceParameters() {
    PkceParameters pkce;
    // 32 bytes are 256 bits, or 43 Base64 characters, the shortest verifier PKCE allows.
    pkce.codeVerifier = base64UrlWithoutPadding(secureRandomBytes(32));
    pkce.codeChallenge = codeChallengeFor(pkce.codeVerifier);
    pkce.state = base64UrlWithoutPadding(secureRandomBytes(12));
    return pkce;
}

QUrl authorizationUrl(const QString& host, const QString& clientId, const QString& redirectUri,
                      const PkceParameters& pkce) {
    const std::initializer_list<std::pair<const char*, QString>> parameters{
        {"client_id", clientId},
        {"redirect_uri", redirectUri},
        {"response_type", QStringLiteral("code")},
        {"scope", QStringLiteral("openid email profile")},
        {"state", pkce.state},
        {"code_challenge", pkce.codeChallenge},
        {"code_challenge_method", QStringLiteral("S256")},
        {"prompt", QStringLiteral("select_account")},
    };
    QByteArray query;
    for (const auto& [name, value] : parameters) {
        if (!query.isEmpty()) query += '&';
        // Encoding keeps values from breaking the query: the scope becomes
        // "openid%20email%20profile".
        query += QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
    }
    // The host may name a port; only a page on this machine (a local stand-in) is reached over http.
    QUrl url(QStringLiteral("//") + host);
    // host() leaves out the port, so "localhost:8080" is tested as "localhost".
    url.setScheme(isLoopbackHost(url.host()) ? QStringLiteral("http") : QStringLiteral("https"));
    url.setPath(QStringLiteral("/o/oauth2/v2/auth"));
    // The query is already encoded, so strict mode takes it without repairing it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

}  // namespace lumaris::app
