#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdint>

namespace lumaris::app::testing {

// A port of this machine where nothing listens: connections to it are refused at once, where a
// fixed port may meet a host that another test runs meanwhile.
inline std::uint16_t closedPort() {
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    return server.serverPort();
}

}  // namespace lumaris::app::testing
