/*
 * Opens a WebSocket towards a loopback port without a listener, first as ws and then as wss, and
 * checks the failure that the awaited opening delivers.
 */
#include "signaling/signaling_socket_open.hpp"

#include <gtest/gtest.h>

#include <QWebSocket>

#include "await_task.hpp"
#include "closed_port.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using testing::closedPort;

// The service's port refused: the failure says so, over TLS as over plain TCP.
TEST(SignalingSocketOpen, ARefusedPortIsReportedAsRefusedWithOrWithoutTls) {
    const quint16 port = closedPort();
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        QWebSocket socket;
        const SocketOpening opening = openSignalingSocket(
            socket, QNetworkRequest(QUrl(QStringLiteral("%1://127.0.0.1:%2/ws").arg(QLatin1String(scheme)).arg(port))));
        const auto outcome = testing::waitWithin(AsyncResult<SocketOpenOutcome>::wait(opening));
        // An empty outcome means the wait ran out; a refused connection is a finished opening that
        // holds an error.
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().error, QStringLiteral("Connection refused"));
        // The refusal comes before any HTTP answer, so no status exists.
        EXPECT_EQ(outcome->error().upgradeStatus, std::nullopt);
    }
}

}  // namespace
}  // namespace lumaris::app
