#pragma once

#include <QString>

#include <cstddef>
#include <deque>

namespace lumaris::dev_service {

// The one-time codes that the stand-in authorisation page mints, each bound to the PKCE
// challenge and the redirect URI of its request; the latest kMaxPending are kept.
class AuthorizationCodes {
public:
    static constexpr std::size_t kMaxPending = 100;

    enum class Redemption {
        NotMinted,  // not a code of the page: exchanged as before
        Accepted,
        Unknown,  // shaped like one of the page's codes, but never minted, dropped or used
        RedirectMismatch,
        VerifierMismatch,
    };

    QString mint(const QString& codeChallenge, const QString& redirectUri);
    // Uses the code up, whether it is accepted or not, so a code cannot be guessed at.
    Redemption redeem(const QString& code, const QString& codeVerifier, const QString& redirectUri);

private:
    struct Pending {
        QString code;
        QString challenge;
        QString redirectUri;
    };

    std::deque<Pending> pending_;
};

// The S256 code challenge of a PKCE verifier: the URL-safe Base64 of its SHA-256, unpadded.
QString codeChallengeOf(const QString& codeVerifier);

}  // namespace lumaris::dev_service
