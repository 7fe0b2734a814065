/*
 * Checks how tokens and stored users are read, using tokens built here from raw payloads. The
 * helpers wrap a payload in a fixed header and signature, so a test varies only the claims. Expiry
 * has three outcomes: valid, expired, or no value when the payload cannot be decoded.
 */
#include "account/access_token.hpp"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include "account/auth_state.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using std::chrono::seconds;

// A fixed time passed in as "now", so that results do not depend on the machine's clock.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'715'500'000);

// Tokens use the URL alphabet without "=" at the end, so the reader has to cope with missing
// padding.
QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString tokenWithPayload(const QByteArray& payload) {
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + base64Url(payload) + QStringLiteral(".c2ln");
}

// A negative number gives a token that has already expired.
QString tokenExpiringIn(qint64 secondsFromNow) {
    return tokenWithPayload(QByteArrayLiteral(R"({"sub":"u-1","exp":)") +
                            QByteArray::number(kNow.toSecsSinceEpoch() + secondsFromNow) + '}');
}

// A token is expired once now plus the margin is past exp. With 60 s of margin, 59 s ahead is
// expired and 61 s ahead is not; at exp itself, without margin, it still holds.
TEST(AccessToken, ExpiryFollowsTheExpClaimLessTheMargin) {
    struct Case {
        const char* name;
        QString token;
        seconds margin;
        bool expired;
    };
    // A missing, textual or fractional exp counts as expired, and so does a token without exactly
    // three parts. The space in the last payload makes it 19 bytes, which encode to 26 characters
    // with two "=" left off.
    const Case cases[] = {
        {"59 s ahead, 60 s margin", tokenExpiringIn(59), seconds(60), true},
        {"59 s ahead, no margin", tokenExpiringIn(59), seconds(0), false},
        {"61 s ahead, 60 s margin", tokenExpiringIn(61), seconds(60), false},
        {"exactly at exp", tokenExpiringIn(0), seconds(0), false},
        {"1 s past", tokenExpiringIn(-1), seconds(0), true},
        {"no exp", tokenWithPayload(R"({"sub":"u-1"})"), seconds(0), true},
        {"exp as text", tokenWithPayload(R"({"exp":"9999999999"})"), seconds(0), true},
        {"fractional exp", tokenWithPayload(R"({"exp":9999999999.5})"), seconds(0), true},
        {"two parts", QStringLiteral("a.b"), seconds(0), true},
        {"four parts", tokenExpiringIn(600) + QStringLiteral(".x"), seconds(0), true},
        {"padding restored", tokenWithPayload(R"({"exp":9999999999 })"), seconds(60), false},
    };
    for (const Case& c : cases) {
        const auto expired = isTokenExpiredAt(c.token, kNow, c.margin);
        // Even the malformed tokens of this table must give a value; only an undecodable payload
        // gives none.
        ASSERT_TRUE(expired.has_value()) << c.name;
        EXPECT_EQ(*expired, c.expired) << c.name;
    }
}

TEST(AccessToken, AnUndecodablePayloadIsAnErrorToLog) {
    // In turn: characters outside the alphabet, an array instead of an object, broken JSON, bytes
    // that are not UTF-8, and five characters, a length that base64 cannot have.
    const QString cases[] = {
        QStringLiteral("a.!!!.c"),
        QStringLiteral("a.") + base64Url("[1,2]") + QStringLiteral(".c"),
        QStringLiteral("a.") + base64Url("{not json") + QStringLiteral(".c"),
        QStringLiteral("a.") + base64Url("\xff\xfe") + QStringLiteral(".c"),
        QStringLiteral("a.abcde.c"),
    };
    for (const QString& token : cases) {
        EXPECT_FALSE(isTokenExpiredAt(token, kNow, seconds(60)).has_value()) << token.toStdString();
    }
}

TEST(AccessToken, TheUserIdIsANonEmptySubClaim) {
    EXPECT_EQ(userIdFromToken(tokenExpiringIn(10)), QStringLiteral("u-1"));
    // An empty or numeric sub gives no id, just like a token without parts.
    EXPECT_EQ(userIdFromToken(tokenWithPayload(R"({"sub":""})")), std::nullopt);
    EXPECT_EQ(userIdFromToken(tokenWithPayload(R"({"sub":7})")), std::nullopt);
    EXPECT_EQ(userIdFromToken(QStringLiteral("opaque")), std::nullopt);
}

TEST(AuthUser, TravelsAsAnOrderedJsonObjectAndRefusesMissingFields) {
    const AuthUser user{QStringLiteral("u-1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"), std::nullopt};
    // Compared as text, so the order of the fields counts, and a missing avatar is written as null
    // rather than left out.
    EXPECT_EQ(user.toJson(), R"({"id":"u-1","email":"ada@example.com","display_name":"Ada","avatar_url":null})");
    EXPECT_EQ(AuthUser::fromJson(user.toJson()), user);
    EXPECT_EQ(
        AuthUser::fromJson(R"({"id":"u","email":"e","display_name":"d","avatar_url":"https://a/b.png"})")->avatarUrl,
        QStringLiteral("https://a/b.png"));
    // Refused in turn: no display name, a number as id, a number as avatar.
    EXPECT_FALSE(AuthUser::fromJson(R"({"id":"u","email":"e"})").has_value());
    EXPECT_FALSE(AuthUser::fromJson(R"({"id":1,"email":"e","display_name":"d"})").has_value());
    EXPECT_FALSE(AuthUser::fromJson(R"({"id":"u","email":"e","display_name":"d","avatar_url":3})").has_value());

    EXPECT_TRUE(parseAuthSession(R"({"user":)" + user.toJson() + R"(,"access_token":"a","refresh_token":"r"})"));
    // A session needs both tokens and a user; with one of them absent the whole answer is refused.
    EXPECT_FALSE(parseAuthSession(R"({"user":)" + user.toJson() + R"(,"access_token":"a"})"));
    EXPECT_FALSE(parseAuthSession(R"({"access_token":"a","refresh_token":"r"})"));
    EXPECT_FALSE(parseAuthSession("[]"));
}

TEST(AuthUser, DeviceIdentitiesOfEarlierVersionsAreRecognised) {
    const QString domain = legacyDeviceAccountDomain();
    ASSERT_TRUE(domain.endsWith(QStringLiteral(".local")));
    // An empty address counts as a device identity too.
    EXPECT_TRUE(isAutoMintedDeviceIdentity(QString()));
    EXPECT_TRUE(isAutoMintedDeviceIdentity(QStringLiteral("host-1@") + domain));
    EXPECT_TRUE(isAutoMintedDeviceIdentity(QStringLiteral("host-1@") + domain.toUpper()));
    // The whole part after "@" must equal the domain, in either case of letters; merely ending
    // with it is not enough.
    EXPECT_FALSE(isAutoMintedDeviceIdentity(QStringLiteral("host-1@x") + domain));
    EXPECT_FALSE(isAutoMintedDeviceIdentity(QStringLiteral("ada@example.com")));
}

}  // namespace
}  // namespace lumaris::app
