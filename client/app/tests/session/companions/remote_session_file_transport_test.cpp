/*
 * The tests ask for a file channel through the session and watch it being handed to a separate
 * file-transfer object, which attachSessionFileChannel ties to the session. A GameStream session
 * gets its own connection and channel, a directly connected one starts with the channel that the
 * host made in its main offer, and a session with neither gets an error text. Attaching comes
 * before the request or the connect, so that the channel's arrival is not missed. Once the channel
 * is open, a real download or directory listing proves that it carries transfers.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "await_task.hpp"
#include "companion_peers_fixture.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/file_transfer_provider.hpp"

// The isolated file transport that the viewer asks for on demand, between the viewer's session
// and host mode's real WebRTC transport and file service.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

[[maybe_unused]] const bool kFileTransportSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

// Fills the array from a linear congruential generator with a fixed seed, so each run sends the
// same bytes. The 32-bit product wraps by design of the unsigned type, and the top eight bits are
// taken because the low bits of such a generator repeat in short cycles. The first step gives 7 *
// 1664525 + 1013904223 = 1025555898, whose top byte is 61.
QByteArray seededBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 seed = 7;
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A file that cannot be opened gives an empty array, which never equals the 32 bytes of a real
// digest.
QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

class RemoteSessionFileTransportTest : public testing::CompanionPeersFixture {};

TEST_F(RemoteSessionFileTransportTest, AnOnDemandRequestNegotiatesUnderFileAndADownloadCrossesFileBulk) {
    const auto pair = admitGameStreamViewer();
    ASSERT_TRUE(pair);
    RemoteSessionNotifier& notifier = makeSession(pair->hostId);
    // The session id has to be adopted first: the request carries it, and without an accepted
    // session the start is refused, as the last test here shows.
    ASSERT_TRUE(notifier.adoptFreshGameStreamSession(pair->hostId, pair->sessionId));
    FileTransferNotifier files(h.clock, [] { return QStringList{QStringLiteral("127.0.0.1")}; });
    attachSessionFileChannel(notifier, files);

    ASSERT_TRUE(notifier.startFileTransport());
    // Repeating the start while the first is under way succeeds without a second message, so
    // callers need not track whether one is pending.
    ASSERT_TRUE(notifier.startFileTransport()) << "a request already outstanding is no failure";
    const auto requests = sentByViewer(QStringLiteral("StartFileTransport"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value(u"session_id").toString(), pair->sessionId);
    ASSERT_TRUE(waitUntil(
        [&] { return files.fileChannel() && files.fileChannel()->state() == webrtc::DataChannelState::Open; }, 30s));
    EXPECT_EQ(files.fileChannel()->label(), "file-bulk");
    // The session and the file-transfer object must hold the same channel, not two that merely
    // share a label.
    EXPECT_EQ(notifier.fileChannel(), files.fileChannel());
    EXPECT_EQ(h.sentByHost(QStringLiteral("SdpOffer")).first().value(u"connection_id").toString(), "file");
    EXPECT_EQ(sentByViewer(QStringLiteral("SdpAnswer")).first().value(u"connection_id").toString(), "file");
    EXPECT_EQ(logged(QStringLiteral("Isolated file channel assigned")), 1);
    ASSERT_TRUE(notifier.startFileTransport()) << "an open channel needs no request";
    EXPECT_EQ(sentByViewer(QStringLiteral("StartFileTransport")).size(), 1);

    // Only the local folder is made here; opening the report relies on the home folder being there
    // already, since QFile creates no directories.
    const QString home = folders.path() + QStringLiteral("/home");
    const QString local = folders.path() + QStringLiteral("/local");
    ASSERT_TRUE(QDir().mkpath(local));
    QFile report(home + QStringLiteral("/report.bin"));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.write(seededBytes(300'000));
    // Closing flushes QFile's buffer, so the whole 300,000 bytes are on disk before the host reads
    // them.
    report.close();
    const auto downloaded = testing::waitWithin(files.downloadFile(report.fileName(), local), 60s);
    ASSERT_TRUE(downloaded && *downloaded);
    EXPECT_EQ(sha256Of(local + QStringLiteral("/report.bin")), sha256Of(report.fileName()));
    EXPECT_EQ(manager.recoveries, 0);
}

// The main connection's legacy "file" channel asks once for the isolated transport, which this
// host declines; the legacy channel then carries the transfers.
TEST_F(RemoteSessionFileTransportTest, ALegacyFileChannelAsksForTheIsolatedTransportOncePerSession) {
    // The outer wait is 10 s longer than the connect's own time-out, which leaves room for that
    // time-out to come back as an ordinary failure.
    const auto connected =
        testing::waitWithin(directConnect->directConnectToDevice(h.signaling->registeredDeviceId().value_or(QString()),
                                                                 {}, QStringLiteral("auto"), {.timeout = 30s}),
                            40s);
    ASSERT_TRUE(connected && *connected);
    ASSERT_FALSE(h.fileChannels.empty()) << "the host made its legacy channel with its offer";
    QStringList hostReceived;
    // The listener goes on before the session connects, so the host's very first text message is
    // caught; the check on the first entry below depends on that.
    QObject::connect(h.fileChannels.back().get(), &webrtc::DataChannel::messageReceived, viewer.get(),
                     [&hostReceived](const webrtc::DataChannelMessage& message) {
                         if (!message.isBinary()) hostReceived << QString::fromStdString(std::string(message.text()));
                     });
    RemoteSessionNotifier& notifier = makeSession(**connected);
    FileTransferNotifier files(h.clock, [] { return QStringList{QStringLiteral("127.0.0.1")}; });
    attachSessionFileChannel(notifier, files);
    ASSERT_TRUE(testing::waitWithin(notifier.connect(), 30s));

    // The request waits for the legacy channel to open on the driven clock.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Small steps of driven time let the session notice the open channel without racing
            // far ahead of the real negotiation.
            h.clock.advance(5ms);
            return logged(QStringLiteral("Requested isolated STUN/ICE file transport")) == 1;
        },
        30s));
    EXPECT_EQ(logged(QStringLiteral("Legacy file channel assigned")), 1);
    ASSERT_TRUE(notifier.fileChannel());
    EXPECT_EQ(notifier.fileChannel()->label(), "file");
    EXPECT_EQ(files.fileChannel(), notifier.fileChannel());
    // The log line only shows that the viewer sent the request, so its arrival at the host is
    // awaited separately.
    ASSERT_TRUE(waitUntil([&] { return !hostReceived.isEmpty(); }));
    EXPECT_EQ(hostReceived.first(), R"({"type":"file_peer_request"})");
    ASSERT_TRUE(notifier.startFileTransport()) << "the open legacy channel needs no request";
    // The isolated transport was asked for over the legacy channel itself, so signaling carries no
    // request for it.
    EXPECT_TRUE(sentByViewer(QStringLiteral("StartFileTransport")).isEmpty());

    // The listing makes a full round trip after the declined request, which gives a repeated
    // request time to appear before the counts below are taken.
    const auto listed = testing::waitWithin(files.listDirectory(QString()), 30s);
    ASSERT_TRUE(listed && *listed) << "the declined request leaves the legacy channel in use";
    EXPECT_EQ(hostReceived.filter(QStringLiteral("file_peer_request")).size(), 1);
    EXPECT_EQ(logged(QStringLiteral("Requested isolated STUN/ICE file transport")), 1);
}

// The obstacles pile up and none is taken away, so each answer also shows which check comes first.
// With signaling up, the missing session is reported; with signaling down as well, the connection
// is reported instead; after dispose, closing outranks both.
TEST_F(RemoteSessionFileTransportTest, WithoutAnAcceptedSessionOrSignalingTheRequestFailsWithItsText) {
    RemoteSessionNotifier& notifier = makeSession(h.signaling->clientId().value_or(QString()));
    const auto unbound = notifier.startFileTransport();
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error(), "File transport has no accepted session epoch");

    viewer->close();
    // Closing may take effect later on the loop, and a start made too early would still report the
    // missing session.
    ASSERT_TRUE(waitUntil([&] { return !viewer->isConnected(); }));
    const auto offline = notifier.startFileTransport();
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), "Signaling is not connected");

    notifier.dispose();
    const auto closing = notifier.startFileTransport();
    ASSERT_FALSE(closing);
    EXPECT_EQ(closing.error(), "Remote session is closing");
    EXPECT_TRUE(sentByViewer(QStringLiteral("StartFileTransport")).isEmpty());
}

}  // namespace
}  // namespace lumaris::app
