/*
 * Runs single pinned HTTPS requests against a loopback TLS host and checks both what the caller
 * gets and what reached the host. Each test has its own host and fake clock, so a request's time
 * limit passes only when the test advances that clock, while the network runs in real time. get()
 * carries a plain request to its end; tests that need one in mid-flight keep it in a probe and
 * move the clock around it. Refusals are also checked against the host's record, because the
 * caller's error alone does not show whether the request was sent.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "gamestream/pinned_nvhttp_get.hpp"
#include "nvhttp_tls_double.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;
using GetProbe = testing::TaskProbe<std::expected<PinnedNvHttpResponse, GameStreamError>>;

const QByteArray kServerInfo = "<root status_code=\"200\"><hostname>Host</hostname></root>";

class PinnedNvHttpGetTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test builds a URL from a port
    // that was never bound.
    void SetUp() override {
        ASSERT_TRUE(host.start());
        host.answer(QStringLiteral("/serverinfo"), {200, kServerInfo});
    }

    // Runs before the fixture's members are destroyed, so the host and the clock still exist while
    // leftover network objects are deleted.
    void TearDown() override { testing::finishDeferredDeletions(); }

    QUrl url(const QString& path = QStringLiteral("/serverinfo")) const {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2?uniqueid=viewer").arg(host.port()).arg(path));
    }

    // The 5 s limit runs on the fake clock, which get() never moves, so a stuck request ends only
    // when waitWithin gives up. That is recorded as a failure of its own, since the tests that
    // expect an error would otherwise accept the placeholder.
    std::expected<PinnedNvHttpResponse, GameStreamError> get(const QString& pin) {
        auto result = waitWithin(pinnedNvHttpGet(clock, url(), pin, 5s));
        if (!result) {
            ADD_FAILURE() << "the request did not finish";
            return std::unexpected(GameStreamError::transport(QStringLiteral("unfinished")));
        }
        return std::move(*result);
    }

    // Waits until the double saw every connection end, so that late bytes would have arrived.
    void expectNoRequestBytes() {
        // Without the check for more than zero, 0 closed of 0 opened would count as finished
        // before the host had seen the connection.
        ASSERT_TRUE(
            waitUntil([&] { return host.connections() > 0 && host.closedConnections() == host.connections(); }));
        EXPECT_TRUE(host.received().isEmpty()) << host.received().toStdString();
        EXPECT_TRUE(host.requests().isEmpty());
    }

    testing::FakeClock clock;
    testing::NvHttpTlsDouble host;
};

TEST_F(PinnedNvHttpGetTest, TheRightPinGetsTheAnswerOverAConnectionOfItsOwn) {
    // The second form has a leading blank and upper-case digits; both spellings must match the
    // same certificate.
    for (const QString& pin : {host.pin(), QStringLiteral(" ") + host.pin().toUpper()}) {
        const auto response = get(pin);
        ASSERT_TRUE(response.has_value()) << response.error().message.toStdString();
        EXPECT_EQ(response->statusCode, 200);
        EXPECT_EQ(response->body, QString::fromUtf8(kServerInfo));
    }
    ASSERT_EQ(host.requests().size(), 2);
    EXPECT_EQ(host.connections(), 2) << "no connection is reused";
    const auto& request = host.requests().first();
    EXPECT_EQ(request.path, QStringLiteral("/serverinfo"));
    EXPECT_EQ(request.query, QStringLiteral("uniqueid=viewer"));
    EXPECT_EQ(request.headers.value("connection"), "close");
    EXPECT_EQ(request.headers.value("accept"), "application/xml");
}

TEST_F(PinnedNvHttpGetTest, AnotherStatusIsAnAnswerAndRedirectsAreNotFollowed) {
    host.answer(QStringLiteral("/launch"), {503, "<root status_code=\"503\"/>"});
    const auto refused = waitWithin(pinnedNvHttpGet(clock, url(QStringLiteral("/launch")), host.pin(), 5s));
    // The outer optional says whether the wait succeeded, the inner expected whether the request
    // did; a 503 is still a value.
    ASSERT_TRUE(refused && refused->has_value());
    EXPECT_EQ((*refused)->statusCode, 503);

    host.answer(QStringLiteral("/moved"), {302, {}});
    const auto moved = waitWithin(pinnedNvHttpGet(clock, url(QStringLiteral("/moved")), host.pin(), 5s));
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_EQ((*moved)->statusCode, 302);
    // One request for each path, so nothing more was fetched after the 302.
    EXPECT_EQ(host.requests().size(), 2);
}

TEST_F(PinnedNvHttpGetTest, AWrongPinEndsTheConnectionBeforeTheRequestIsWritten) {
    // 64 digits is the length of a SHA-256 digest in hex, so it is the comparison that refuses
    // this pin, not its form.
    const auto response = get(QString(64, u'0'));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, GameStreamErrorKind::Transport);
    EXPECT_EQ(response.error().message,
              QStringLiteral("TLS handshake failed: the host certificate does not match the signaling pin"));
    expectNoRequestBytes();
}

TEST_F(PinnedNvHttpGetTest, ACertificateThePlatformTrustsStillNeedsThePin) {
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    // With the self-signed certificate among the authorities, a refusal can no longer be put down
    // to an unknown issuer.
    trusting.addCaCertificate(host.certificate());
    QSslConfiguration::setDefaultConfiguration(trusting);
    const auto response = get(QString(64, u'0'));
    const auto pinned = get(host.pin());
    // The default configuration is shared by the whole process, so it is restored before the
    // assertions, which may leave the test early.
    QSslConfiguration::setDefaultConfiguration(original);

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message,
              QStringLiteral("TLS handshake failed: the host certificate does not match the signaling pin"));
    ASSERT_TRUE(pinned.has_value()) << pinned.error().message.toStdString();
    EXPECT_EQ(host.requests().size(), 1) << "only the pinned request reached the host";
}

TEST_F(PinnedNvHttpGetTest, AMalformedPinMatchesNothing) {
    // These are the first 63 of the 64 digits, all correct: a prefix of the pin must not match.
    const auto response = get(host.pin().left(63));
    ASSERT_FALSE(response.has_value());
    expectNoRequestBytes();
}

TEST_F(PinnedNvHttpGetTest, AHostThatNeverCompletesTheHandshakeTimesOut) {
    // A plain TCP server accepts the connection but never answers the TLS greeting.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const GetProbe request(pinnedNvHttpGet(
        clock, QUrl(QStringLiteral("https://127.0.0.1:%1/serverinfo").arg(silent.serverPort())), host.pin(), 5s));
    ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
    // 4999 ms is one short of the limit and must leave the request waiting; the next millisecond
    // completes the 5000.
    clock.advance(4999ms);
    EXPECT_FALSE(request.settled());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return request.settled(); }));
    EXPECT_EQ(request.value().error().message, QStringLiteral("GameStream setup request timed out after 5000 ms"));
}

// The limit restarts when the request has gone out and again when the head arrives; when each
// of those happens is up to the network, so the clock moves a whole limit at a time until the
// request gives up.
TEST_F(PinnedNvHttpGetTest, AHostThatHoldsTheHeadOrTheBodyTimesOut) {
    // The last values are hold and headOnly: /launch sends nothing at all, /cancel sends its head
    // but no body.
    host.answer(QStringLiteral("/launch"), {200, "<root/>", true});
    host.answer(QStringLiteral("/cancel"), {200, "<root/>", false, true});
    for (const QString& path : {QStringLiteral("/launch"), QStringLiteral("/cancel")}) {
        const GetProbe request(pinnedNvHttpGet(clock, url(path), host.pin(), 2s));
        // Once the host has the request the handshake is over, so the clock now tests the later
        // limits.
        ASSERT_TRUE(waitUntil([&] { return host.requestsFor(path).size() == 1; }));
        for (int step = 0; step < 5 && !request.settled(); ++step) {
            clock.advance(2s);
            // Gives the network real time to deliver a head between steps; the outcome is asserted
            // after the loop.
            waitUntil([&] { return request.settled(); }, 200ms);
        }
        ASSERT_TRUE(request.settled()) << path.toStdString();
        EXPECT_EQ(request.value().error().message, QStringLiteral("GameStream setup request timed out after 2000 ms"));
    }
}

TEST_F(PinnedNvHttpGetTest, ABodyOverTheLimitIsRefused) {
    // One byte past the largest accepted body, which the message gives as 65536 bytes.
    host.answer(QStringLiteral("/serverinfo"), {200, QByteArray(kMaxNvHttpBodyBytes + 1, 'x')});
    const auto response = get(host.pin());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, QStringLiteral("GameStream setup response exceeds 65536 bytes"));
}

}  // namespace
}  // namespace lumaris::app
