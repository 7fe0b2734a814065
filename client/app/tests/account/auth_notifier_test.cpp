/*
 * Drives the holder of the sign-in state against a preference store and a fake clock, without any
 * service. Each test puts a session in the store or sets one directly, then compares the whole
 * state, the stored keys and the log. Restoring has three outcomes: signed in, signed out, or
 * waiting for a refresh whose result finishStartupRefresh() takes in.
 */
#include "account/auth_notifier.hpp"

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Restored = AuthNotifier::Restored;

const AuthUser kUser{QStringLiteral("u-1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"), std::nullopt};

class AuthNotifierTest : public ::testing::Test {
protected:
    // Dated by the harness clock, the same one the notifier reads, so the distance to expiry is
    // exact.
    QString tokenExpiringIn(qint64 secondsFromNow) {
        const QByteArray payload = R"({"sub":"u-1","exp":)" +
                                   QByteArray::number(harness_.clock.now().toSecsSinceEpoch() + secondsFromNow) + '}';
        return QStringLiteral("h.") +
               QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
               QStringLiteral(".s");
    }

    // Without a refresh token the key is left as it is, not removed: one stored earlier would
    // still be there.
    void store(const QString& access, const std::optional<QString>& refresh, const QByteArray& user) {
        store_.setValue(QStringLiteral("auth_access_token"), access);
        if (refresh) store_.setValue(QStringLiteral("auth_refresh_token"), *refresh);
        store_.setValue(QStringLiteral("auth_user"), QString::fromUtf8(user));
    }

    // True if even one of the three keys is left, so a false result proves that the session was
    // removed completely.
    bool storeHoldsSession() const {
        return store_.value(QStringLiteral("auth_access_token")) || store_.value(QStringLiteral("auth_user")) ||
               store_.value(QStringLiteral("auth_refresh_token"));
    }

    QStringList logLines() { return harness_.logLines(); }

    // The order of these members matters: the references reach into the harness, and the notifier
    // is built from them, so the harness has to be constructed first and destroyed last.
    testing::AuthHarness harness_;
    PreferenceStore& store_ = *harness_.store;
    testing::FakeClock& clock_ = harness_.clock;
    AuthNotifier notifier_{store_, clock_};
};

TEST_F(AuthNotifierTest, StartsLoadingAndFindsNoSessionInAnEmptyStore) {
    EXPECT_TRUE(notifier_.state().loading);
    // A leftover key that restoring has to remove even when there is no session to load.
    store_.setValue(QStringLiteral("cached_google_client_secret"), QStringLiteral("legacy"));
    EXPECT_EQ(notifier_.restoreStoredAuth(), Restored::SignedOut);
    // Comparing the whole state also shows that loading has ended.
    EXPECT_EQ(notifier_.state(), AuthState{});
    EXPECT_EQ(store_.value(QStringLiteral("cached_google_client_secret")), std::nullopt);
    EXPECT_EQ(logLines(),
              QStringList{QStringLiteral("[INFO] [AuthService] No stored auth found; Google login required")});
}

TEST_F(AuthNotifierTest, AValidStoredSessionIsRestoredWithoutTheEarlyMargin) {
    // 59 s are left, which a margin of 60 s would call expired; at start the token is taken as
    // long as it has not run out.
    const QString access = tokenExpiringIn(59);
    store(access, QStringLiteral("r-1"), kUser.toJson());
    EXPECT_EQ(notifier_.restoreStoredAuth(), Restored::SignedIn);
    EXPECT_EQ(notifier_.state(),
              (AuthState{.user = kUser, .accessToken = access, .refreshToken = QStringLiteral("r-1")}));
    EXPECT_EQ(logLines(), QStringList{QStringLiteral("[INFO] [AuthService] Loaded stored auth for: ada@example.com")});
}

// Both cases must end signed out with nothing left in the store. The device identity has a token
// good for an hour and a refresh token, so its address alone decides; the other has an acceptable
// address but no means of renewing its token.
TEST_F(AuthNotifierTest, StoredSessionsThatCannotStayAreCleared) {
    struct Case {
        const char* name;
        std::optional<QString> refresh;
        AuthUser user;
        qint64 expiresIn;
        QStringList log;
    };
    AuthUser device = kUser;
    device.email = QStringLiteral("host-7@") + legacyDeviceAccountDomain();
    const Case cases[] = {
        {"device identity of an earlier version",
         QStringLiteral("r"),
         device,
         3600,
         {QStringLiteral("[INFO] [AuthService] Discarding legacy device identity; Google login required")}},
        {"expired without a refresh token",
         std::nullopt,
         kUser,
         -1,
         {QStringLiteral("[INFO] [AuthService] Stored access token is expired, attempting refresh"),
          QStringLiteral("[INFO] [AuthService] No refresh token available, clearing auth")}},
    };
    for (const Case& c : cases) {
        // The second case relies on the first having emptied the store: store() would otherwise
        // leave the refresh token "r" in place, and the session would wait for a refresh.
        store(tokenExpiringIn(c.expiresIn), c.refresh, c.user.toJson());
        AuthNotifier notifier(store_, clock_);
        EXPECT_EQ(notifier.restoreStoredAuth(), Restored::SignedOut) << c.name;
        EXPECT_EQ(notifier.state(), AuthState{}) << c.name;
        EXPECT_FALSE(storeHoldsSession()) << c.name;
        // The log runs on across the cases, so only its last lines, as many as the case expects,
        // are compared.
        EXPECT_EQ(logLines().mid(logLines().size() - c.log.size()), c.log) << c.name;
    }
}

TEST_F(AuthNotifierTest, AnUnreadableStoredSessionIsLoggedAndLeavesTheUserSignedOut) {
    // The token is good for an hour, but the user lacks an email: a session is restored whole or
    // not at all.
    store(tokenExpiringIn(3600), QStringLiteral("r"), "{\"id\":\"u-1\"}");
    EXPECT_EQ(notifier_.restoreStoredAuth(), Restored::SignedOut);
    EXPECT_EQ(notifier_.state(), AuthState{});
    EXPECT_EQ(logLines(), QStringList{QStringLiteral(
                              "[WARN] [AuthService] Failed to load stored auth: user email is missing or not text")});

    // A number where text is expected takes the same path as unreadable JSON: a warning and a
    // signed-out state.
    store_.setValue(QStringLiteral("auth_access_token"), 42);
    AuthNotifier wrongType(store_, clock_);
    EXPECT_EQ(wrongType.restoreStoredAuth(), Restored::SignedOut);
    EXPECT_TRUE(logLines().last().startsWith(QStringLiteral("[WARN] [AuthService] Failed to load stored auth: ")));
}

// Restoring an expired session that has a refresh token only gets halfway: the user and the old
// tokens are already in the state, with loading set, until the result of the refresh is handed in.
// A rejection empties state and store; a passing failure keeps both and adds an error.
TEST_F(AuthNotifierTest, AnExpiredSessionWaitsForItsRefresh) {
    const QString access = tokenExpiringIn(-10);
    struct Case {
        TokenRefreshResult result;
        AuthState state;
        bool stored;
    };
    const Case cases[] = {
        {TokenRefreshResult::InvalidCredentials, AuthState{}, false},
        {TokenRefreshResult::TransientFailure,
         {.user = kUser,
          .accessToken = access,
          .refreshToken = QStringLiteral("r-1"),
          .error = QStringLiteral("Server is temporarily unavailable")},
         true},
    };
    for (const Case& c : cases) {
        // Stored anew for each case, since the rejection in the first one empties the store.
        store(access, QStringLiteral("r-1"), kUser.toJson());
        AuthNotifier notifier(store_, clock_);
        ASSERT_EQ(notifier.restoreStoredAuth(), Restored::NeedsRefresh);
        EXPECT_EQ(
            notifier.state(),
            (AuthState{.user = kUser, .accessToken = access, .refreshToken = QStringLiteral("r-1"), .loading = true}));
        notifier.finishStartupRefresh(c.result);
        EXPECT_EQ(notifier.state(), c.state);
        // After a passing failure the session must stay stored, so that a later start can try the
        // refresh again.
        EXPECT_EQ(storeHoldsSession(), c.stored);
    }
    EXPECT_TRUE(
        logLines().contains(QStringLiteral("[WARN] [AuthService] Stored refresh token was rejected, forcing logout")));
}

TEST_F(AuthNotifierTest, SetAuthPersistsTheSessionAndSignOutRemovesIt) {
    // setAuth() has to end this loading: the state expected below has it off.
    notifier_.setLoading();
    notifier_.setAuth(kUser, QStringLiteral("a-1"), QStringLiteral("r-1"));
    EXPECT_EQ(notifier_.state(),
              (AuthState{.user = kUser, .accessToken = QStringLiteral("a-1"), .refreshToken = QStringLiteral("r-1")}));
    EXPECT_EQ(store_.value(QStringLiteral("auth_access_token")), QVariant(QStringLiteral("a-1")));
    EXPECT_EQ(store_.value(QStringLiteral("auth_refresh_token")), QVariant(QStringLiteral("r-1")));
    // The user is stored as the JSON text of toJson(), the form that restoring reads back.
    EXPECT_EQ(store_.value(QStringLiteral("auth_user")), QVariant(QString::fromUtf8(kUser.toJson())));

    // An error ends loading, and new loading clears the error, so the two do not stand side by
    // side.
    notifier_.setError(QStringLiteral("boom"));
    EXPECT_FALSE(notifier_.state().loading);
    notifier_.setLoading();
    EXPECT_EQ(notifier_.state().error, std::nullopt);

    notifier_.signOut();
    EXPECT_EQ(notifier_.state(), AuthState{});
    EXPECT_FALSE(storeHoldsSession());
    // The exact list also shows that setLoading() and setError() write nothing to the log.
    EXPECT_EQ(logLines(), (QStringList{QStringLiteral("[INFO] [AuthService] Auth set for: ada@example.com"),
                                       QStringLiteral("[INFO] [AuthService] Signed out")}));
}

}  // namespace
}  // namespace lumaris::app
