#pragma once

#include <QByteArrayView>
#include <QString>
#include <QUrl>

namespace lumaris::app {

// The secrets of one authorisation-code request with PKCE (S256).
struct PkceParameters {
    QString codeVerifier;   // 43 characters from 32 random bytes
    QString codeChallenge;  // of the verifier
    QString state;          // 16 characters from 12 random bytes
};

// URL-safe Base64 without "=".
QString base64UrlWithoutPadding(QByteArrayView bytes);

// The S256 challenge: URL-safe Base64, without "=", of the SHA-256 digest of the verifier's ASCII bytes.
QString codeChallengeFor(const QString& codeVerifier);

// Fresh parameters from the system's secure random source.
PkceParameters generatePkceParameters();

// https://<host>/o/oauth2/v2/auth with client_id, redirect_uri, response_type, scope, state,
// code_challenge, code_challenge_method and prompt, in that order. `host` may name a port; a
// loopback host's page (a local stand-in) is plain http.
QUrl authorizationUrl(const QString& host, const QString& clientId, const QString& redirectUri,
                      const PkceParameters& pkce);

}  // namespace lumaris::app
