/*
 * Issues random one-time codes and later checks them against the redirect URI and PKCE verifier
 * presented with them. Codes wait in pending_ in the order they were minted, so dropping the front
 * drops the oldest. A redemption takes its entry out before checking it, so a second try with the
 * same code ends as Unknown whatever the first one gave.
 */
#include "authorization_codes.hpp"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>

#include "secret_compare.hpp"

namespace lumaris::dev_service {
namespace {

constexpr auto kAuthorizationCodesBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
const QString kCodePrefix = QStringLiteral("dev-authorization-code.");

}  // namespace

QString codeChallengeOf(const QString& codeVerifier) {
    return QString::fromLatin1(QCryptographicHash::hash(codeVerifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(kAuthorizationCodesBase64Url));
}

QString AuthorizationCodes::mint(const QString& codeChallenge, const QString& redirectUri) {
    // The bytes may start uninitialized because generate() overwrites all 32; unpadded Base64
    // turns them into 43 characters.
    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    const QString code = kCodePrefix + QString::fromLatin1(random.toBase64(kAuthorizationCodesBase64Url));
    pending_.push_back({code, codeChallenge, redirectUri});
    if (pending_.size() > kMaxPending) pending_.pop_front();
    return code;
}

AuthorizationCodes::Redemption AuthorizationCodes::redeem(const QString& code, const QString& codeVerifier,
                                                          const QString& redirectUri) {
    if (!code.startsWith(kCodePrefix)) return Redemption::NotMinted;
    const auto found =
        std::ranges::find_if(pending_, [&](const Pending& pending) { return sameSecret(pending.code, code); });
    if (found == pending_.end()) return Redemption::Unknown;
    // Copied because erasing the entry invalidates `found`, and the checks below still need its
    // redirect URI and challenge.
    const Pending pending = *found;
    pending_.erase(found);
    if (pending.redirectUri != redirectUri) return Redemption::RedirectMismatch;
    if (!sameSecret(codeChallengeOf(codeVerifier), pending.challenge)) return Redemption::VerifierMismatch;
    return Redemption::Accepted;
}

}  // namespace lumaris::dev_service
