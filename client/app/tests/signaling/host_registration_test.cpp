/*
 * Follows a host's registration from the first RegisterHost frame to its commit, and its replay
 * after the socket is lost. The fixture connects one host with its own identity store to the
 * service double, and records the message types it emits and how often a registration is
 * committed. Tests compare these records with the frames the double received, which shows what was
 * sent as well as what the host made of the reply. Reconnect delays and time limits pass on the
 * harness clock, while socket events are awaited with waitUntil.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "memory_preference_store.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"
#include "signaling/signaling_service.hpp"
#include "signaling_harness.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using RegistrationProbe = testing::TaskProbe<std::expected<void, SignalingError>>;

const QString kHostRegistrationDeviceId = QStringLiteral("device_id");
const QString kHostRegistrationCanonical = QStringLiteral("device_id_is_server_canonical");

class HostRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        host_ = harness_.makeService(false, &identity_);
        ASSERT_TRUE(harness_.connect(*host_));
        QObject::connect(host_.get(), &SignalingService::messageReceived, host_.get(),
                         [this](const SignalingMessage& message) { received_.append(message.type); });
        host_->setHostRegistrationCommittedListener([this] { ++commits_; });
    }

    testing::DevServiceProcess& service() { return *harness_.service; }

    // An empty outer value means that the wait ran out, while an error inside it means that the
    // registration itself failed. Callers have to test both.
    std::optional<std::expected<void, SignalingError>> registerHost() {
        return testing::waitWithin(host_->registerHost(QStringLiteral("Studio Mac"), {}));
    }

    // The RegisterHost payloads that the double received.
    QList<QJsonObject> registrations() {
        QList<QJsonObject> payloads;
        for (const QJsonObject& frame : harness_.framesOf({})) {
            if (frame.value(u"type").toString() == u"RegisterHost") payloads << frame.value(u"payload").toObject();
        }
        return payloads;
    }

    // Reads the first entry of the double's client list, so exactly one client must be connected
    // when this is called.
    QString onlyClientId() { return service().signalingClients()[0].toObject().value(u"client_id").toString(); }

    // With `preparation` as the replay preparer, loses the socket and waits until the reconnect
    // 1 s later is preparing the replay.
    void loseSocketUntilReplayIsPrepared(testing::PendingOperation& preparation) {
        // The preparer has to be in place before the socket is dropped, because the reconnect is
        // what calls it.
        host_->setHostRegistrationReplayPreparer(preparation.operation());
        ASSERT_EQ(service().dropSignaling(), 1);
        ASSERT_TRUE(waitUntil([&] { return !host_->isConnected(); }));
        harness_.clock.advance(1s);
        ASSERT_TRUE(waitUntil([&] { return preparation.starts() == 1; }));
    }

    void reconnectAfter(std::chrono::seconds delay) {
        // The loss must be noticed before the clock moves, as the reconnect delay starts from it.
        // A client id afterwards means that the replayed registration was accepted as well.
        ASSERT_TRUE(waitUntil([&] { return !host_->isConnected(); }));
        harness_.clock.advance(delay);
        ASSERT_TRUE(waitUntil([&] { return host_->clientId().has_value(); }));
    }

    // The host is destroyed first, then the identity store it was given and the harness that made
    // it.
    testing::SignalingHarness harness_;
    testing::MemoryPreferenceStore identity_;
    std::unique_ptr<SignalingService> host_;
    QStringList received_;
    int commits_ = 0;
};

TEST_F(HostRegistrationTest, AHostIsCommittedOnceTheServicesDeviceIdIsStored) {
    const auto registered = registerHost();
    ASSERT_TRUE(registered && *registered) << (registered ? registered->error().message.toStdString() : "time-out");
    const QString deviceId = identity_.value(kHostRegistrationDeviceId)->toString();
    EXPECT_EQ(identity_.value(kHostRegistrationCanonical), QVariant(true));
    EXPECT_EQ(received_, QStringList{"Registered"});
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(service().signalingClients()[0].toObject().value(u"device_id").toString(), deviceId);
    const QList<QJsonObject> sent = registrations();
    ASSERT_EQ(sent.size(), 1);
    // A first registration has no confirmed id to present, so it sends only a claim id. The double
    // adopts that claim as the device id, which is why the two are equal here.
    EXPECT_FALSE(sent[0].contains(u"persistent_device_id"));
    EXPECT_EQ(sent[0].value(u"registration_claim_id").toString(), deviceId);
    EXPECT_EQ(sent[0].value(u"platform").toString(), QStringLiteral("Linux"));

    // After the commit the next registration presents the id as the service's own.
    const auto again = testing::waitWithin(host_->registerHost(QStringLiteral("Studio Mac 2"), {}));
    ASSERT_TRUE(again && *again);
    ASSERT_EQ(registrations().size(), 2);
    EXPECT_EQ(registrations()[1].value(u"persistent_device_id").toString(), deviceId);
    EXPECT_EQ(received_.size(), 2);
    // The committed listener runs once per connection.
    EXPECT_EQ(commits_, 1);
}

TEST_F(HostRegistrationTest, AnAcknowledgementWithoutDeviceIdIsNotCommitted) {
    // With its own replies turned off, the double leaves the test to write the acknowledgement by
    // hand.
    service().answerRegistrations(false);
    const RegistrationProbe registration(host_->registerHost(QStringLiteral("Studio Mac"), {}));
    ASSERT_TRUE(waitUntil([&] { return registrations().size() == 1; }));
    // The acknowledgement names a client but no device id. The registration fails, the message is
    // not passed on, and the host gets no client id.
    ASSERT_TRUE(service().sendSignaling(onlyClientId(),
                                        {{"type", "Registered"}, {"payload", QJsonObject{{"client_id", "c1"}}}}));
    ASSERT_TRUE(waitUntil([&] { return registration.settled(); }));
    EXPECT_EQ(registration.value().error().message, QStringLiteral("Host registration ACK omitted its persistent UID"));
    EXPECT_TRUE(received_.isEmpty());
    EXPECT_FALSE(host_->clientId());
    // No value at all, rather than false, shows that the marker was never written.
    EXPECT_EQ(identity_.value(kHostRegistrationCanonical), std::nullopt);
    EXPECT_EQ(harness_.signalingLog().filter(QStringLiteral("was not committed because its canonical UID")).size(), 1);
}

TEST_F(HostRegistrationTest, AnUnansweredRegistrationEndsAfterTenSecondsOrWhenSuperseded) {
    service().answerRegistrations(false);
    const RegistrationProbe first(host_->registerHost(QStringLiteral("Studio Mac"), {}));
    // Starting a second registration ends the first at once, before any time has passed.
    const RegistrationProbe second(host_->registerHost(QStringLiteral("Studio Mac (renamed)"), {}));
    ASSERT_TRUE(first.settled());
    EXPECT_EQ(first.value().error().message, QStringLiteral("Host registration was superseded by a newer attempt"));
    // The remaining attempt is still open at 9999 ms and times out at exactly 10 s.
    harness_.clock.advance(9999ms);
    EXPECT_FALSE(second.settled());
    harness_.clock.advance(1ms);
    ASSERT_TRUE(second.settled());
    EXPECT_EQ(second.value().error().kind, SignalingErrorKind::Timeout);
    EXPECT_EQ(second.value().error().message, QStringLiteral("Host registration acknowledgement timed out"));

    // A Registered on a socket on which nothing was registered is dropped without a word.
    host_->close();
    ASSERT_TRUE(harness_.connect(*host_));
    // The old socket must be gone from the double's list, or onlyClientId() could return the
    // closed connection.
    ASSERT_TRUE(waitUntil([&] { return service().signalingClients().size() == 1; }));
    ASSERT_TRUE(service().sendSignaling(onlyClientId(),
                                        {{"type", "Registered"}, {"payload", QJsonObject{{"client_id", "c2"}}}}));
    // The dropped message leaves no trace to wait for, so a second one is sent behind it on the
    // same socket. Once "Custom" has arrived, "Registered" has been handled too, and its absence
    // from received_ is proof that it was dropped.
    ASSERT_TRUE(service().sendSignaling(onlyClientId(), {{"type", "Custom"}}));
    ASSERT_TRUE(waitUntil([&] { return !received_.isEmpty(); }));
    EXPECT_EQ(received_, QStringList{"Custom"});
    EXPECT_FALSE(host_->clientId());
}

TEST_F(HostRegistrationTest, TheRegistrationIsReplayedAfterEveryReconnect) {
    // The fallback value turns a wait that ran out into a failed registration, so one assertion
    // covers both cases.
    ASSERT_TRUE(registerHost().value_or(std::unexpected(SignalingError{})));
    // A lost socket: the preparer refreshes the endpoint before the replay.
    testing::PendingOperation preparation;
    ASSERT_NO_FATAL_FAILURE(loseSocketUntilReplayIsPrepared(preparation));
    // The socket is open again, but nothing is replayed until the preparation has finished.
    EXPECT_EQ(registrations().size(), 1);
    preparation.complete();
    ASSERT_TRUE(waitUntil([&] { return host_->clientId().has_value(); }));
    EXPECT_EQ(registrations().size(), 2);
    EXPECT_EQ(commits_, 2);

    // An endpoint already fresh is replayed without preparing it again.
    ASSERT_TRUE(host_->replaceCachedHostGameStreamEndpoint({}));
    // Passing true marks the endpoint as fresh for this one reconnect, so the preparer's start
    // count stays at 1 although the registration is sent again.
    ASSERT_TRUE(host_->reconnectForHostRegistrationReplay(true));
    // The second loss within 30 s of the first waits 2 s.
    reconnectAfter(2s);
    EXPECT_EQ(preparation.starts(), 1);
    EXPECT_EQ(registrations().size(), 3);
    EXPECT_EQ(commits_, 3);
    host_->close();
    // After a deliberate close there is no connection to renew, and the call reports that by
    // returning false.
    EXPECT_FALSE(host_->reconnectForHostRegistrationReplay());
}

TEST_F(HostRegistrationTest, ASocketLostWhileTheReplayIsPreparedReconnectsAsAnyLostSocket) {
    ASSERT_TRUE(registerHost().value_or(std::unexpected(SignalingError{})));
    testing::PendingOperation preparation;
    ASSERT_NO_FATAL_FAILURE(loseSocketUntilReplayIsPrepared(preparation));

    // The service cuts the new socket before the replay is ready.
    ASSERT_EQ(service().dropSignaling(), 1);
    ASSERT_TRUE(waitUntil([&] { return service().signalingClients().isEmpty(); }));
    // The count is taken while the preparation still holds the replay back. Completing it must
    // then add exactly one close to the log, and no second RegisterHost may have been sent.
    const qsizetype closes = harness_.signalingLog().filter(QStringLiteral("WebSocket connection closed")).size();
    preparation.complete();
    EXPECT_TRUE(waitUntil([&] {
        return !host_->isConnected() &&
               harness_.signalingLog().filter(QStringLiteral("WebSocket connection closed")).size() == closes + 1;
    }));
    EXPECT_EQ(registrations().size(), 1);

    // The second loss in a row waits 2 s; the reconnect prepares and replays the registration.
    reconnectAfter(2s);
    // The preparer stays installed across reconnects, so it has run once for each of the two,
    // while only the second led to a replay.
    EXPECT_EQ(preparation.starts(), 2);
    EXPECT_EQ(registrations().size(), 2);
    EXPECT_EQ(commits_, 2);
}

TEST_F(HostRegistrationTest, AFailedPreparationFailsTheAttemptAndTheNextOneTriesAgain) {
    ASSERT_TRUE(registerHost().value_or(std::unexpected(SignalingError{})));
    int preparations = 0;
    host_->setHostRegistrationReplayPreparer([&preparations]() -> QCoro::Task<> {
        ++preparations;
        // The co_return below is not reached, but it makes the lambda a coroutine. The exception
        // is therefore delivered through the returned task when it is awaited, not thrown by the
        // call itself.
        throw std::runtime_error("endpoint probe failed");
        co_return;
    });
    // Without the argument the endpoint is not taken as fresh, so this reconnect does run the
    // preparer.
    ASSERT_TRUE(host_->reconnectForHostRegistrationReplay());
    ASSERT_TRUE(waitUntil([&] { return !host_->isConnected(); }));
    harness_.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] {
        return harness_.signalingLog()
                   .filter(QStringLiteral("Failed to connect to signaling server: Host registration replay "
                                          "preparation failed: endpoint probe failed"))
                   .size() == 1;
    }));
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(registrations().size(), 1);
    // An empty preparer removes the step that fails. The next attempt comes 2 s after the failed
    // one and replays the registration directly.
    host_->setHostRegistrationReplayPreparer({});
    harness_.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return host_->clientId().has_value(); }));
    EXPECT_EQ(registrations().size(), 2);
}

TEST_F(HostRegistrationTest, AnIdentityOfAnotherAccountIsClearedAndANewOneRequested) {
    const QString theirs = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    service().addDevice({{"owner_email", "someone.else@example.com"},
                         {"id", theirs},
                         {"access_id", "555000111"},
                         {"name", "Their Mac"}});
    // The stored id is marked canonical, so the host presents it as its persistent id and runs
    // into the other account's claim on it.
    identity_.setValue(kHostRegistrationDeviceId, theirs);
    identity_.setValue(kHostRegistrationCanonical, true);

    const auto conflicted = registerHost();
    ASSERT_TRUE(conflicted.has_value());
    EXPECT_EQ(conflicted->error().message, QStringLiteral("Device identity conflict recovered; retry registration."));
    EXPECT_FALSE(identity_.value(kHostRegistrationDeviceId));
    // The marker is reset to false, while the id itself is removed from the store.
    EXPECT_EQ(identity_.value(kHostRegistrationCanonical), QVariant(false));
    EXPECT_EQ(registrations()[0].value(u"persistent_device_id").toString(), theirs);
    EXPECT_TRUE(received_.isEmpty());

    // Recovery only clears the identity and returns an error. The caller has to register again,
    // and this attempt sends no persistent id because none is left.
    const auto retried = registerHost();
    ASSERT_TRUE(retried && *retried);
    const QJsonObject retry = registrations()[1];
    EXPECT_NE(retry.value(u"device_id").toString(), theirs);
    EXPECT_FALSE(retry.contains(u"persistent_device_id"));
    EXPECT_EQ(identity_.value(kHostRegistrationDeviceId)->toString(), retry.value(u"device_id").toString());
    EXPECT_EQ(identity_.value(kHostRegistrationCanonical), QVariant(true));
}

}  // namespace
}  // namespace lumaris::app
