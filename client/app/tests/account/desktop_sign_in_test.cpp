/*
 * Drives the desktop Google sign-in end to end: a real listener on port 9298, a test service that
 * exchanges the code, and a Browser that plays the user's browser. A case starts the sign-in,
 * loads the guide page to learn the state value from its authorisation link, sends a redirect with
 * that value, and then awaits the task with finish(). The harness holds what the steps share: the
 * opened addresses, the published state, the settings store, the log and a clock that the cases
 * advance by hand. A sign-in has to end before the next one starts, because both need the same
 * port.
 */
#include "account/desktop_sign_in.hpp"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrlQuery>

#include <QCoroNetworkReply>

#include <gtest/gtest.h>

#include "account/pkce.hpp"
#include "auth_harness.hpp"
#include "await_task.hpp"
#include "qt_printers.hpp"
#include "recording_http_proxy.hpp"

// These cases listen on the sign-in's fixed port 9298; CTest runs them one at a time.
namespace lumaris::app {
namespace {

using std::chrono::seconds;
using testing::waitUntil;
using testing::waitWithin;

const QString kListener = QStringLiteral("http://127.0.0.1:9298");
const QString kCodePath = QStringLiteral("/api/auth/google/code");

struct Page {
    int status = 0;  // 0: no answer
    QByteArray contentType;
    QByteArray body;
};

// Plays the browser against the listener.
class Browser {
public:
    Page get(const QString& pathAndQuery) {
        // A timeout here means that the request never finished. A refused connection does finish,
        // and comes back as a Page with status 0, which the first sign-in case relies on.
        auto page = waitWithin(fetch(network_, QUrl(kListener + pathAndQuery)), seconds(5));
        EXPECT_TRUE(page.has_value()) << "the listener did not answer " << pathAndQuery.toStdString();
        return page.value_or(Page{});
    }

private:
    static QCoro::Task<Page> fetch(QNetworkAccessManager& network, QUrl url) {
        QNetworkRequest request(url);
        // The request gives up after 4 s, before the 5 s wait around it, so a listener that
        // accepts but stays silent also ends as status 0.
        request.setTransferTimeout(4000);
        const std::unique_ptr<QNetworkReply, DeleteLater> reply(network.get(request));
        co_await reply.get();
        // A reply without an HTTP response has no status attribute, and the empty variant converts
        // to 0.
        co_return Page{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                       reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
    }

    QNetworkAccessManager network_;
};

class DesktopSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe tells a port held by an unrelated program, which skips the case, from a fault
        // in the sign-in. It has to be closed again before a sign-in can bind the port.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 9298)) GTEST_SKIP() << "port 9298 is taken by another program";
        probe.close();
        ASSERT_TRUE(harness_.start());
    }

    AuthService& auth() { return *harness_.auth; }
    const AuthState& state() { return harness_.notifier->state(); }

    // Starts a sign-in and waits until it opens the browser.
    QCoro::Task<bool> startSignIn() {
        // The list keeps growing over the sign-ins of one case, so the wait compares with the
        // count from before the start instead of checking for a non-empty list.
        const qsizetype opened = harness_.openedUrls.size();
        // A QCoro task starts running when it is called. It is kept and handed back unfinished, so
        // that the caller can play the browser in the meantime and await it later.
        auto signIn = auth().signInWithGoogle();
        EXPECT_TRUE(waitUntil([&] { return harness_.openedUrls.size() > opened; }));
        return signIn;
    }

    // The authorisation URL that the guide page links to.
    QUrl loadGuidePage() {
        const Page guide = browser_.get(QStringLiteral("/"));
        EXPECT_EQ(guide.status, 200);
        EXPECT_EQ(guide.contentType, "text/html; charset=utf-8");
        // The pattern accepts other attributes between the id and the href, and captures the
        // address up to its closing quote.
        static const QRegularExpression link(QStringLiteral(R"re(<a id="open"[^>]* href="([^"]+)")re"));
        const QRegularExpressionMatch match = link.match(QString::fromUtf8(guide.body));
        EXPECT_TRUE(match.hasMatch()) << guide.body.toStdString();
        // In HTML the ampersands of the address are escaped. Left as they are, "&amp;state=x"
        // would be split into a key named "amp;state", and queryValue would not find "state".
        return QUrl(match.captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&")));
    }

    static QString queryValue(const QUrl& url, const QString& key) {
        // Full decoding lets a percent-encoded value such as the redirect address be compared with
        // its plain text.
        return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
    }

    // An empty result means that the sign-in was still running after 10 s. It equals neither true
    // nor false, so a hanging sign-in fails both kinds of expectation.
    std::optional<bool> finish(QCoro::Task<bool> signIn) { return waitWithin(std::move(signIn), seconds(10)); }

    testing::AuthHarness harness_;
    Browser browser_;
};

TEST_F(DesktopSignInTest, AValidRedirectSignsInAndStoresTheTokens) {
    auto signIn = startSignIn();
    EXPECT_TRUE(state().loading);
    // The browser is sent to the local guide page, not straight to the provider. The trailing
    // slash belongs to this address only; redirect_uri below goes without it.
    EXPECT_EQ(harness_.openedUrls, QList<QUrl>{QUrl(kListener + u'/')});

    const QUrl authorization = loadGuidePage();
    EXPECT_EQ(authorization.scheme(), QStringLiteral("https"));
    EXPECT_EQ(authorization.host(), QStringLiteral("idp.example"));
    EXPECT_EQ(authorization.path(), QStringLiteral("/o/oauth2/v2/auth"));
    EXPECT_EQ(queryValue(authorization, QStringLiteral("client_id")), QStringLiteral("dev-service-client-id"));
    EXPECT_EQ(queryValue(authorization, QStringLiteral("redirect_uri")), kListener);
    EXPECT_EQ(browser_.get(QStringLiteral("/heartbeat")).status, 204);
    EXPECT_EQ(browser_.get(QStringLiteral("/favicon.ico")).status, 404);

    const QString stateValue = queryValue(authorization, QStringLiteral("state"));
    // The code is sent percent-encoded: "4%2Fcode-1" has to reach the service as "4/code-1", which
    // the body check below confirms.
    const Page result = browser_.get(QStringLiteral("/?code=4%2Fcode-1&scope=email&state=") + stateValue);
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.body.contains("로그인 완료"));
    // An assertion, because the next lines dereference the user and the access token, which are
    // there only after a successful sign-in.
    ASSERT_EQ(finish(std::move(signIn)), true);

    EXPECT_EQ(state().user->email, QStringLiteral("dev.user@example.com"));
    EXPECT_FALSE(state().loading);
    EXPECT_EQ(harness_.store->value(QStringLiteral("auth_access_token")), QVariant(*state().accessToken));
    EXPECT_EQ(harness_.store->value(QStringLiteral("cached_google_client_id")),
              QVariant(QStringLiteral("dev-service-client-id")));

    const QJsonArray exchanges = harness_.service->received(kCodePath);
    ASSERT_EQ(exchanges.size(), 1);
    const QString body = exchanges[0].toObject().value(u"body").toString();
    // The verifier cannot be known in advance, so it is read from the recorded body and put back
    // into the expected text. The rest of the body is compared literally, including the order of
    // its keys.
    const QString verifier = QJsonDocument::fromJson(body.toUtf8()).object().value(u"code_verifier").toString();
    EXPECT_EQ(body, QStringLiteral(R"({"code":"4/code-1","redirect_uri":"http://127.0.0.1:9298","code_verifier":")") +
                        verifier + QStringLiteral("\"}"));
    // This ties the two halves of PKCE together: the challenge in the authorisation link has to be
    // derived from the very verifier that was sent with the code.
    EXPECT_EQ(codeChallengeFor(verifier), queryValue(authorization, QStringLiteral("code_challenge")));

    const QStringList lines = harness_.logLines();
    for (const char* line : {"[INFO] [AuthService] Fetched Google Client ID from server",
                             "[INFO] [AuthService] Auth set for: dev.user@example.com",
                             "[INFO] [AuthService] Signed in via desktop flow: dev.user@example.com",
                             "[INFO] [AuthService] Auth completed via server-side code exchange"}) {
        EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line;
    }
    // Status 0 shows that nobody answers on the port any more. The loops below depend on this
    // release, since each round binds the port again.
    EXPECT_EQ(browser_.get(QStringLiteral("/heartbeat")).status, 0) << "the listener outlived the sign-in";
}

TEST_F(DesktopSignInTest, ARedirectWithoutAUsableCodeFailsWithItsReason) {
    struct Case {
        QString query;  // "STATE" stands for the sign-in's state
        QString error;
    };
    // The forged case holds no STATE placeholder, so its wrong value goes out unchanged and is
    // refused although a code is present. An empty code counts the same as a missing one.
    const Case cases[] = {
        {QStringLiteral("code=c&state=forged"), QStringLiteral("Sign-in failed (security check). Please retry.")},
        {QStringLiteral("error=access_denied&state=STATE"), QStringLiteral("Google Sign-In was cancelled.")},
        {QStringLiteral("state=STATE"), QStringLiteral("Sign-in failed (no authorization code).")},
        {QStringLiteral("code=&state=STATE"), QStringLiteral("Sign-in failed (no authorization code).")},
    };
    for (const Case& c : cases) {
        auto signIn = startSignIn();
        const QString stateValue = queryValue(loadGuidePage(), QStringLiteral("state"));
        const Page result =
            browser_.get(QStringLiteral("/?") + QString(c.query).replace(QStringLiteral("STATE"), stateValue));
        EXPECT_TRUE(result.body.contains("로그인 실패")) << c.query.toStdString();
        EXPECT_EQ(finish(std::move(signIn)), false);
        EXPECT_EQ(state().error, c.error);
        EXPECT_FALSE(state().loading);
    }
    // Checked after the loop, so it covers all four redirects: none of them led to an exchange
    // request.
    EXPECT_TRUE(harness_.service->received(kCodePath).isEmpty());
}

TEST_F(DesktopSignInTest, LaterRedirectsAndSignInsAreRefusedWhileTheFirstRuns) {
    // The delayed exchange keeps the first sign-in running for about a second after its redirect,
    // which is when the later requests have to arrive.
    harness_.service->addFault({{"method", "POST"}, {"path", kCodePath}, {"delay_ms", 1000}});
    auto signIn = startSignIn();
    // The refusal must leave the running sign-in's state alone: loading stays set and no error
    // appears, as the next two checks show.
    EXPECT_EQ(waitWithin(auth().signInWithGoogle()), false) << "a second sign-in while one runs";
    EXPECT_TRUE(state().loading);
    EXPECT_EQ(state().error, std::nullopt);
    const QString stateValue = queryValue(loadGuidePage(), QStringLiteral("state"));
    EXPECT_EQ(browser_.get(QStringLiteral("/?code=c1&state=") + stateValue).status, 200);
    // The state value is valid here too, so the 409 comes from a redirect having been accepted
    // already. An error on /callback is turned away likewise, while heartbeats are still answered
    // during the exchange.
    EXPECT_EQ(browser_.get(QStringLiteral("/?code=c2&state=") + stateValue).status, 409);
    EXPECT_EQ(browser_.get(QStringLiteral("/callback?error=x")).status, 409);
    EXPECT_EQ(browser_.get(QStringLiteral("/heartbeat")).status, 204);
    EXPECT_EQ(finish(std::move(signIn)), true);
    EXPECT_EQ(harness_.service->received(kCodePath).size(), 1);
}

TEST_F(DesktopSignInTest, LostHeartbeatsOfTheGuidePageCancelTheSignIn) {
    auto signIn = startSignIn();
    // Until the guide page is served, nobody is expected to send heartbeats.
    harness_.clock.advance(seconds(20));
    EXPECT_TRUE(state().loading);

    loadGuidePage();
    // Counted from the loading of the guide page, 6 s of silence are tolerated, and the 2 s added
    // below bring it to 8 s, which is too long. The 20 s before the page was served do not count.
    harness_.clock.advance(seconds(6));
    // The condition never holds, so this just runs the event loop for 100 ms. A cancellation that
    // came too early would have time to show in the state.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(state().loading) << "cancelled after 6 s";
    harness_.clock.advance(seconds(2));
    EXPECT_EQ(finish(std::move(signIn)), false);
    EXPECT_EQ(state().error, QStringLiteral("Google Sign-In was cancelled."));
    EXPECT_EQ(harness_.logLines().last(),
              QStringLiteral("[INFO] [AuthService] Desktop sign-in cancelled or timed out"));
}

TEST_F(DesktopSignInTest, TheGuidePageTheUserOrTheTimeLimitCanEndTheWait) {
    // These endings share one outcome, a false result with the cancelled text. The guide page is
    // not loaded in this case, so missing heartbeats cannot be what ends the wait.
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"the guide page closed", [&] { EXPECT_EQ(browser_.get(QStringLiteral("/cancel")).status, 204); }},
        {"the user cancelled", [&] { auth().cancelDesktopSignIn(); }},
        {"three minutes passed", [&] { harness_.clock.advance(seconds(180)); }},
    };
    for (const auto& [name, end] : endings) {
        auto signIn = startSignIn();
        // For the first two endings the clock stops one second short of the 180 s limit, which
        // shows that the wait can last that long and that the ending itself stops it. The third
        // crosses the limit in a single step.
        if (std::string_view(name) != "three minutes passed") harness_.clock.advance(seconds(179));
        end();
        EXPECT_EQ(finish(std::move(signIn)), false) << name;
        EXPECT_EQ(state().error, QStringLiteral("Google Sign-In was cancelled.")) << name;
    }
    // No sign-in is running by now, and cancelling must cope with that.
    auth().cancelDesktopSignIn();
}

TEST_F(DesktopSignInTest, ABrowserThatCannotBeOpenedLeavesTheAddressToOpenByHand) {
    // The harness's opener reports this failure but still records the address, so startSignIn's
    // wait for a new entry is met.
    harness_.openResult = std::unexpected(QStringLiteral("xdg-open failed with status 4"));
    auto signIn = startSignIn();
    EXPECT_TRUE(state().loading);
    EXPECT_EQ(state().signInAddress, kListener + u'/');
    EXPECT_TRUE(harness_.logLines().contains(
        QStringLiteral("[WARN] [AuthService] Failed to open browser: xdg-open failed with status 4")));

    // The listener still waits: the address opened by hand signs in.
    const QUrl authorization = loadGuidePage();
    const QString stateValue = queryValue(authorization, QStringLiteral("state"));
    EXPECT_EQ(browser_.get(QStringLiteral("/?code=by-hand&state=") + stateValue).status, 200);
    ASSERT_EQ(finish(std::move(signIn)), true);
    // The address is offered only while the sign-in waits; once it has ended there is nothing left
    // to open.
    EXPECT_FALSE(state().signInAddress.has_value());
}

TEST_F(DesktopSignInTest, ABusyPortFailsAtOnce) {
    // This server keeps the port until the case ends. The sign-in is awaited directly, because
    // startSignIn would wait for a browser that is not opened.
    QTcpServer otherApp;
    ASSERT_TRUE(otherApp.listen(QHostAddress::LocalHost, 9298));
    EXPECT_EQ(waitWithin(auth().signInWithGoogle()), false);
    EXPECT_EQ(state().error, QStringLiteral("Port 9298 is busy. Close the other app and retry."));
    EXPECT_FALSE(state().loading);
    EXPECT_TRUE(harness_.openedUrls.isEmpty());
    EXPECT_TRUE(
        harness_.logLines().last().startsWith(QStringLiteral("[ERROR] [AuthService] Failed to bind port 9298: ")));
}

TEST_F(DesktopSignInTest, AFailedExchangeSaysWhatTheServiceSaid) {
    struct Case {
        int status;
        QJsonValue body;
        QString error;
        QString log;
    };
    // An error status takes its text from the body's "message", and a body without one, such as
    // the HTML page, gives "unknown error". A 200 reply that lacks the user fails as well, with
    // another prefix in both the state and the log.
    const Case cases[] = {
        {400, QJsonObject{{"message", "invalid_grant"}}, QStringLiteral("Login failed (400): invalid_grant"),
         QStringLiteral("[ERROR] [AuthService] Server code exchange failed (400): invalid_grant")},
        {502, QStringLiteral("<html>bad gateway</html>"), QStringLiteral("Login failed (502): unknown error"),
         QStringLiteral("[ERROR] [AuthService] Server code exchange failed (502): unknown error")},
        {200, QJsonObject{{"access_token", "a"}}, QStringLiteral("Sign-In error: reply has no user"),
         QStringLiteral("[ERROR] [AuthService] Desktop Sign-In error: reply has no user")},
    };
    for (const Case& c : cases) {
        // With "times" at 1 the fault is used up by this round's exchange, so the next round meets
        // its own fault.
        harness_.service->addFault(
            {{"method", "POST"}, {"path", kCodePath}, {"status", c.status}, {"body", c.body}, {"times", 1}});
        auto signIn = startSignIn();
        browser_.get(QStringLiteral("/?code=c&state=") + queryValue(loadGuidePage(), QStringLiteral("state")));
        EXPECT_EQ(finish(std::move(signIn)), false);
        EXPECT_EQ(state().error, c.error);
        EXPECT_EQ(harness_.logLines().last(), c.log);
        EXPECT_EQ(state().user, std::nullopt);
    }
}

// Through a proxy on loopback the test sees what would leave this machine for another host.
TEST_F(DesktopSignInTest, TheCodeAndItsVerifierTravelOnlyWhereTheyCannotBeReadOnTheWay) {
    testing::RecordingHttpProxy proxy;
    ASSERT_TRUE(proxy.listen());
    QNetworkAccessManager network;
    network.setProxy(proxy.proxy());
    // The host name need not resolve: an HTTP proxy is handed the full address, which is also why
    // the recorded request line contains it.
    const QString plain = QStringLiteral("http://lumaris.example");
    harness_.store->setValue(QStringLiteral("serverUrl"), plain);
    const SettingsNotifier settings(*harness_.store, {.defaultBaseUrl = plain});
    // A second service on the proxied network, sharing the harness's notifier, store and clock, so
    // state() reports on it as well. startSignIn drives the harness's own service, so the start
    // and the wait are written out below.
    AuthService auth(*harness_.notifier, settings, *harness_.store, network, harness_.clock,
                     {.openBrowser = [&](QUrl url) -> QCoro::Task<std::expected<void, QString>> {
                         harness_.openedUrls.append(url);
                         co_return {};
                     }});

    auto signIn = auth.signInWithGoogle();
    ASSERT_TRUE(waitUntil([&] { return !harness_.openedUrls.isEmpty(); }));
    // The Browser has a network manager of its own without this proxy, so its requests go to the
    // listener and do not appear among the recorded ones.
    const QString stateValue = queryValue(loadGuidePage(), QStringLiteral("state"));
    browser_.get(QStringLiteral("/?code=secret-code&state=") + stateValue);
    EXPECT_EQ(finish(std::move(signIn)), false);
    EXPECT_EQ(state().error,
              QStringLiteral("Sign-In error: Refusing to send credentials over an unencrypted connection"));
    // Only the request for the client id, which carries no secret, went out.
    ASSERT_EQ(proxy.requests().size(), 1);
    EXPECT_TRUE(proxy.requests()[0].startsWith("GET http://lumaris.example/api/config "))
        << proxy.requests()[0].toStdString();
}

TEST_F(DesktopSignInTest, TheClientIdComesFromTheServiceElseTheCacheElseTheSetting) {
    // Set without "times", the fault has to meet the config requests of both sign-ins below;
    // otherwise the second would get the service's client id instead of the cached one.
    harness_.service->addFault({{"method", "GET"}, {"path", "/api/config"}, {"status", 503}});
    harness_.openResult = std::unexpected(QStringLiteral("no browser here"));
    // Each call builds a new AuthService, so a client id kept in memory by the previous one cannot
    // influence the result; only the shared store carries over.
    const auto clientIdOfASignIn = [&] {
        AuthService auth(*harness_.notifier, *harness_.settings, *harness_.store, harness_.network, harness_.clock,
                         {.openBrowser = [&](QUrl url) -> QCoro::Task<std::expected<void, QString>> {
                             harness_.openedUrls.append(url);
                             co_return harness_.openResult;
                         }});
        const qsizetype opened = harness_.openedUrls.size();
        auto signIn = auth.signInWithGoogle();
        EXPECT_TRUE(waitUntil([&] { return harness_.openedUrls.size() > opened; }));
        const QString clientId = queryValue(loadGuidePage(), QStringLiteral("client_id"));
        // The client id is known once the guide page is read, so the sign-in is cut short. It has
        // to finish inside the lambda, because the service it runs on is destroyed on return and
        // the next call needs the port.
        auth.cancelDesktopSignIn();
        EXPECT_EQ(finish(std::move(signIn)), false);
        return clientId;
    };

    EXPECT_EQ(clientIdOfASignIn(), defaultGoogleClientId());
    // This is the key under which a successful fetch leaves the client id, as the first sign-in
    // case shows. Before this line the store had none, hence the default above.
    harness_.store->setValue(QStringLiteral("cached_google_client_id"), QStringLiteral("cached.apps.example"));
    EXPECT_EQ(clientIdOfASignIn(), QStringLiteral("cached.apps.example"));

    const QStringList lines = harness_.logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[WARN] [AuthService] Failed to fetch config from server: status 503")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[WARN] [AuthService] Failed to open browser: no browser here")));
}

}  // namespace
}  // namespace lumaris::app
