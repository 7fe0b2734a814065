/*
 * Connects a signaling service object to the service double, over plain TCP and then over TLS, and
 * compares what the client reports with what the double lists.
 */
#include "services/signaling_service.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "qt_printers.hpp"
#include "signaling_harness.hpp"

namespace lumaris::app {
namespace {

using testing::waitUntil;
using testing::waitWithin;

class SignalingServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which relies on a started process.
    void SetUp() override { ASSERT_TRUE(harness_.start()); }

    testing::DevServiceProcess& service() { return *harness_.service; }

    testing::SignalingHarness harness_;
};

TEST_F(SignalingServiceTest, ConnectsRegistersAndIsAnswered) {
    for (const bool tls : {false, true}) {
        auto signaling = harness_.makeService(tls);
        ASSERT_TRUE(harness_.connect(*signaling));
        EXPECT_TRUE(signaling->isConnected());
        ASSERT_TRUE(harness_.registerViewer(*signaling));
        const QJsonArray clients = service().signalingClients();
        ASSERT_EQ(clients.size(), 1);
        EXPECT_EQ(clients[0].toObject().value(u"client_id").toString(), signaling->clientId());
        EXPECT_EQ(clients[0].toObject().value(u"tls").toBool(), tls);
        signaling->close();
        // The double outlives the round; without this wait the next one could still find the old
        // client and count two.
        ASSERT_TRUE(waitUntil([&] { return service().signalingClients().isEmpty(); }));
    }
}

}  // namespace
}  // namespace lumaris::app
