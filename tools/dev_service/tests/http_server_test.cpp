/*
 * Tests the server's own limits with raw bytes on real connections, below the level of an HTTP
 * client: a body that is too large and a client that stops sending. `LoopbackService::exchange`
 * reports what came back and whether the server closed the connection.
 */
#include <gtest/gtest.h>

#include "loopback_service.hpp"

namespace lumaris::dev_service::testing {
namespace {

using namespace std::chrono_literals;

// The answer reaches a client that goes on sending the body, as well as one that stops.
TEST(HttpServer, ABodyOverTheCapIsRefusedBeforeItArrives) {
    LoopbackService loopback;
    const qsizetype justOverEightMebibytes = 8 * 1024 * 1024 + 1;
    const QByteArray head =
        "POST /api/crash/report HTTP/1.1\r\nContent-Length: " + QByteArray::number(justOverEightMebibytes) + "\r\n\r\n";
    // The first client stops after one byte of the body, the second sends all of it.
    for (const QByteArray& sent : {head + "{", head + QByteArray(justOverEightMebibytes, 'x')}) {
        const auto exchanged =
            loopback.exchange(sent, [](const QByteArray& received) { return received.contains("\r\n\r\n"); });
        EXPECT_TRUE(exchanged.received.startsWith("HTTP/1.1 413 ")) << exchanged.received.toStdString();
    }
}

TEST(HttpServer, AConnectionThatFallsSilentIsCut) {
    // Far shorter than the ten seconds `exchange` waits, so `closed` shows that the server ended
    // the connection.
    LoopbackService loopback({.idleTimeout = 200ms});
    struct Case {
        const char* name;
        QByteArray sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"half a head", "GET /api/config HTTP/1.1\r\nHo"},
        {"half a body", "POST /api/crash/report HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\""},
    };
    for (const Case& c : cases) {
        const auto exchanged = loopback.exchange(c.sent);
        EXPECT_TRUE(exchanged.closed) << c.name;
        EXPECT_TRUE(exchanged.received.isEmpty()) << c.name;
    }
    // The server still answers a new connection after cutting the silent ones.
    EXPECT_TRUE(loopback.exchange("GET /api/config HTTP/1.1\r\n\r\n").received.startsWith("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace lumaris::dev_service::testing
