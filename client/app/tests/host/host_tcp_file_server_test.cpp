/*
 * Each test takes an offer from the server, builds a binary request around the offer's token and
 * plays it over a loopback socket through exchange, which returns whatever arrives until the
 * server closes. Replies are compared as whole byte strings, and an empty reply means the
 * connection was refused. The server's state and the tests share one fake clock, so token expiry
 * and the log window pass without waiting. The last test leaves sockets out and drives the token
 * store directly.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "host/host_same_lan_tokens.hpp"
#include "host/host_tcp_file_server.hpp"
#include "warning_capture.hpp"

// The host's same-LAN file server over real loopback connections: each token opens one
// connection within its lifetime, and downloads and uploads stay inside the home directory.
namespace lumaris::app {
namespace {

using testing::FakeClock;
using namespace std::chrono_literals;

// The layout is the token, one kind byte, a two-byte big-endian path length, the path, then an
// eight-byte big-endian size: 11 bytes besides token and path. The token has no length of its own
// in front, so the reader has to know it beforehand. A 5-byte path is announced as 00 05.
QByteArray requestHeader(const std::string& token, std::uint8_t kind, const QByteArray& path, std::uint64_t size) {
    QByteArray header = QByteArray::fromStdString(token);
    header.append(static_cast<char>(kind));
    char length[2];
    qToBigEndian(static_cast<quint16>(path.size()), length);
    // The explicit count matters: the high byte of a short path's length is zero, and an append
    // that looks for a terminator would stop there.
    header.append(length, 2).append(path);
    char sizeBytes[8];
    qToBigEndian(static_cast<quint64>(size), sizeBytes);
    return header.append(sizeBytes, 8);
}

class HostTcpFileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        home_ = base_.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home_));
        state_ = std::make_shared<HostFileState>(
            clock_, HostFileLocations{home_.toStdString(), (home_ + QStringLiteral("/Desktop")).toStdString()},
            std::make_shared<HostViewerRecords>(clock_));
        // A fixed loopback address replaces the lookup of the machine's own, so the offered list
        // is the same on whatever network the test runs.
        server_ = std::make_unique<HostTcpFileServer>(
            state_, [] { return std::expected<Ipv4AddressSet, QString>(Ipv4AddressSet{QStringLiteral("127.0.0.1")}); });
    }

    // Sends `request` on a new connection and answers everything the server wrote before it
    // closed the connection.
    QByteArray exchange(std::uint16_t port, const QByteArray& request) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        // ASSERT_TRUE needs a function that returns void, so a failed wait is only recorded here
        // and the exchange goes on.
        EXPECT_TRUE(testing::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(request);
        QByteArray received;
        EXPECT_TRUE(testing::waitUntil([&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        // Takes what is still buffered once the socket is unconnected or the wait has given up.
        return received + socket.readAll();
    }

    void writeHomeFile(const QString& name, const QByteArray& content) {
        QFile file(home_ + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Members are destroyed in reverse order: the server goes before the state and clock it works
    // with, and the directory goes last.
    QTemporaryDir base_;
    QString home_;
    FakeClock clock_;
    std::shared_ptr<HostFileState> state_;
    std::unique_ptr<HostTcpFileServer> server_;
};

TEST_F(HostTcpFileServerTest, ATokenOpensOneConnectionWithinItsLifetime) {
    writeHomeFile(QStringLiteral("a.txt"), "hello");
    const auto offer = server_->offer();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(offer->token.size(), HostSameLanTokens::kTokenLength);
    const QByteArray request = requestHeader(offer->token, 2, (home_ + QStringLiteral("/a.txt")).toUtf8(), 0);

    // Five is the content length in eight big-endian bytes, followed by the content: 13 bytes. The
    // size is spelled out because the literal begins with NULs.
    EXPECT_EQ(exchange(offer->port, request), QByteArray("\0\0\0\0\0\0\0\x05hello", 13));
    EXPECT_EQ(exchange(offer->port, request), QByteArray()) << "a token is good for one connection";

    const auto stale = server_->offer();
    ASSERT_TRUE(stale);
    EXPECT_NE(stale->token, offer->token);
    // One millisecond past the lifetime keeps the check clear of the exact boundary.
    clock_.advance(HostSameLanTokens::kLifetime + 1ms);
    EXPECT_EQ(exchange(stale->port, requestHeader(stale->token, 2, (home_ + QStringLiteral("/a.txt")).toUtf8(), 0)),
              QByteArray());

    std::string forged = server_->offer()->token;
    // Changes one character whatever it was, so the token keeps its length and differs only at its
    // end.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(exchange(stale->port, requestHeader(forged, 2, (home_ + QStringLiteral("/a.txt")).toUtf8(), 0)),
              QByteArray());
}

// Anyone on the LAN may knock: refused connections cost the log a few lines a minute, then a count.
TEST_F(HostTcpFileServerTest, RefusedConnectionsAreLoggedAFewTimesAndThenCounted) {
    const testing::WarningCapture warnings;
    const auto offer = server_->offer();
    ASSERT_TRUE(offer);
    std::string forged = offer->token;
    forged.back() = forged.back() == '0' ? '1' : '0';
    constexpr int kKnocks = 20;
    for (int i = 0; i < kKnocks; ++i) {
        EXPECT_EQ(exchange(offer->port, requestHeader(forged, 2, (home_ + QStringLiteral("/a.txt")).toUtf8(), 0)),
                  QByteArray());
    }
    // This count has to precede the clock's move, because the summary line begins with the same
    // text and would be counted too.
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("Refused a same-LAN file connection: ")).size(),
              PeerRefusalLog::kLinesPerWindow);
    clock_.advance(PeerRefusalLog::kWindow);
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("Refused a same-LAN file connection: suppressed")),
              QStringList{QStringLiteral("Refused a same-LAN file connection: suppressed %1 more")
                              .arg(kKnocks - PeerRefusalLog::kLinesPerWindow)});
}

TEST_F(HostTcpFileServerTest, UploadsAreStoredInsideHomeAndRefusedOutsideIt) {
    const QByteArray content(100'000, 'x');
    // Takes a new offer for each call, since a token is spent by its first connection. Kind 3 is
    // given a full path, kind 1 a name that lands in the Desktop directory.
    const auto upload = [&](std::uint8_t kind, const QString& path) {
        const auto offer = server_->offer();
        EXPECT_TRUE(offer);
        return exchange(offer->port, requestHeader(offer->token, kind, path.toUtf8(), content.size()) + content);
    };
    // An upload is answered by a single byte, 0 when stored and 1 when refused.
    EXPECT_EQ(upload(3, home_ + QStringLiteral("/up.bin")), QByteArray(1, '\0'));
    QFile stored(home_ + QStringLiteral("/up.bin"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);

    EXPECT_EQ(upload(1, QStringLiteral("desk.bin")), QByteArray(1, '\0'));
    EXPECT_TRUE(QFile::exists(home_ + QStringLiteral("/Desktop/desk.bin")));

    EXPECT_EQ(upload(3, base_.filePath(QStringLiteral("outside.bin"))), QByteArray(1, '\x01'));
    // From Desktop this name would lead to home itself. It is refused although that is still
    // inside home, so kind 1 is held to the narrower directory.
    EXPECT_EQ(upload(1, QStringLiteral("../escape.bin")), QByteArray(1, '\x01'));
    EXPECT_FALSE(QFile::exists(base_.filePath(QStringLiteral("outside.bin"))));
    EXPECT_FALSE(QFile::exists(home_ + QStringLiteral("/escape.bin")));

    // With a good token, a refused download still gets a reply, a length of zero, where a bad
    // token gets no bytes.
    const auto offer = server_->offer();
    EXPECT_EQ(exchange(offer->port, requestHeader(offer->token, 2, base_.filePath(QStringLiteral("x")).toUtf8(), 0)),
              QByteArray(8, '\0'));
}

TEST(HostSameLanTokens, AtMostEightAreOutstandingAndOnlyWholeTokensMatch) {
    FakeClock clock;
    HostSameLanTokens tokens(clock);
    std::vector<std::string> issued;
    for (int i = 0; i < 9; ++i) issued.push_back(tokens.issue());
    EXPECT_FALSE(tokens.redeem(issued.front())) << "the oldest was retired by the ninth";
    // Neither the shortened nor the lengthened copy uses up the token, which still redeems two
    // lines on.
    EXPECT_FALSE(tokens.redeem(issued.back().substr(0, 63)));
    EXPECT_FALSE(tokens.redeem(issued.back() + "0"));
    EXPECT_TRUE(tokens.redeem(issued.back()));
    EXPECT_FALSE(tokens.redeem(issued.back()));
    tokens.revokeAll();
    // The second token had outlived the ninth issue and was never redeemed, so only revokeAll can
    // have ended it.
    EXPECT_FALSE(tokens.redeem(issued[1]));
}

}  // namespace
}  // namespace lumaris::app
