/*
 * Checks the PKCE helpers from the inside out: the challenge derived from a verifier, the random
 * parameters of one sign-in, and the authorization address built from them. The known pair in the
 * first test anchors codeChallengeFor, which the second test then relies on to check the generated
 * challenges. No network or clock is involved.
 */
#include "account/pkce.hpp"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

TEST(Pkce, TheChallengeIsTheS256OfTheVerifier) {
    // The example of the PKCE standard.
    EXPECT_EQ(codeChallengeFor(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(Pkce, FreshParametersAreUrlSafeOfTheRightLengthAndNeverRepeat) {
    static const QRegularExpression urlSafe(QStringLiteral("^[A-Za-z0-9_-]+$"));
    QSet<QString> verifiers;
    QSet<QString> states;
    for (int i = 0; i < 50; ++i) {
        const PkceParameters pkce = generatePkceParameters();
        // Unpadded base64url carries six bits a character, so 43 characters hold 256 bits where 42
        // would hold only 252. It is also the shortest verifier the PKCE standard permits.
        EXPECT_EQ(pkce.codeVerifier.size(), 43);
        EXPECT_EQ(pkce.state.size(), 16);
        EXPECT_TRUE(urlSafe.match(pkce.codeVerifier).hasMatch()) << pkce.codeVerifier.toStdString();
        EXPECT_TRUE(urlSafe.match(pkce.state).hasMatch()) << pkce.state.toStdString();
        EXPECT_EQ(pkce.codeChallenge, codeChallengeFor(pkce.codeVerifier));
        verifiers.insert(pkce.codeVerifier);
        states.insert(pkce.state);
    }
    // A set drops duplicates, so one repeat in the 50 rounds would leave 49 entries.
    EXPECT_EQ(verifiers.size(), 50);
    EXPECT_EQ(states.size(), 50);
}

TEST(Pkce, TheAuthorizationUrlNamesEveryParameterInOrder) {
    const PkceParameters pkce{.codeVerifier = QStringLiteral("v"),
                              .codeChallenge = QStringLiteral("ch-al_lenge"),
                              .state = QStringLiteral("st_ate")};
    const QUrl url = authorizationUrl(QStringLiteral("idp.example"), QStringLiteral("client 1.apps"),
                                      QStringLiteral("http://127.0.0.1:9298"), pkce);
    // The fully encoded text shows what is escaped: the space becomes %20 and the colons and
    // slashes of the redirect address %3A and %2F, while '-' and '_' stay as they are.
    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://idp.example/o/oauth2/v2/auth?client_id=client%201.apps"
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9298&response_type=code"
                             "&scope=openid%20email%20profile&state=st_ate&code_challenge=ch-al_lenge"
                             "&code_challenge_method=S256&prompt=select_account"));
}

TEST(Pkce, OnlyALoopbackAuthorizationHostIsReachedOverPlainHttp) {
    // The last host begins with the loopback address but is an ordinary name, so a prefix check
    // would wrongly pick http for it. LOCALHOST is expected in lower case because QUrl normalises
    // the host.
    const struct {
        const char* host;
        const char* origin;
    } cases[] = {
        {"accounts.example", "https://accounts.example"},
        {"accounts.example:8443", "https://accounts.example:8443"},
        {"127.0.0.1:41234", "http://127.0.0.1:41234"},
        {"LOCALHOST:8080", "http://localhost:8080"},
        {"[::1]:9000", "http://[::1]:9000"},
        {"127.0.0.1.example", "https://127.0.0.1.example"},
    };
    for (const auto& c : cases) {
        const QUrl url = authorizationUrl(QString::fromUtf8(c.host), QStringLiteral("id"),
                                          QStringLiteral("http://127.0.0.1:9298"), PkceParameters{});
        EXPECT_TRUE(url.toString().startsWith(QString::fromUtf8(c.origin) + QStringLiteral("/o/oauth2/v2/auth?")))
            << c.host << " gave " << url.toString().toStdString();
    }
}

}  // namespace
}  // namespace lumaris::app
