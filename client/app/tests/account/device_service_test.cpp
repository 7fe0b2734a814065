/*
 * Checks DeviceService against a running test service: listing, fetching, renaming, setting a PIN,
 * deleting and resolving access ids. SetUp fills the directory with two devices of the signed-in
 * account and one of a friend, then clears the recorded requests, so a case can count what its own
 * calls sent. Calls go through run(), which awaits the task, and errorOf, which gives the message
 * to compare. Outcomes are checked in up to four places: the returned value, the published list
 * state, the log and the requests that reached the service.
 */
#include "account/device_service.hpp"

#include <QJsonArray>

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "await_task.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using testing::waitWithin;

// Unless it is encoded, the slash would split this id into two path segments, and "?" or "#" would
// end the path. The literal "%25" shows whether the id is wrongly taken as already encoded, which
// would turn it into "%".
const QString kOddId = QStringLiteral("team/a b?#%25");

class DeviceServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        service().addDevice({{"id", "d-1"},
                             {"access_id", "123456789"},
                             {"name", "studio"},
                             {"display_name", "Studio Mac"},
                             {"is_online", true}});
        service().addDevice({{"id", kOddId}, {"access_id", "555000111"}, {"name", "odd"}, {"platform", "linux"}});
        // The friend's device stays out of the account's list, which therefore has two entries,
        // and it cannot be renamed. It is added without is_online, which makes it the offline
        // target when access ids are resolved.
        service().addDevice(
            {{"owner_email", "friend@example.com"}, {"id", "f-1"}, {"access_id", "987654321"}, {"name", "far"}});
        harness_.signInDirectly();
        // Drops what was recorded during the sign-in, so that request counts in the cases start
        // from zero.
        service().clearReceived();
        devices_ = std::make_unique<DeviceService>(*harness_.auth, *harness_.notifier, list_, *harness_.settings,
                                                   harness_.network, harness_.clock);
    }

    testing::DevServiceProcess& service() { return *harness_.service; }

    // T has to be a std::expected with DeviceError as its error, because a timeout is turned into
    // a RequestFailed value of that type after the expectation has failed.
    template <typename T>
    T run(QCoro::Task<T> task) {
        auto result = waitWithin(std::move(task));
        EXPECT_TRUE(result.has_value()) << "no answer in time";
        return result ? std::move(*result) : T(std::unexpected(DeviceError::of(DeviceErrorKind::RequestFailed)));
    }

    template <typename T>
    static QString errorOf(const std::expected<T, DeviceError>& result) {
        // The parenthesised text stands for success, so comparing it with an expected error fails
        // with a readable message.
        return result ? QStringLiteral("(succeeded)") : result.error().message;
    }

    testing::AuthHarness harness_;
    DevicesNotifier list_;
    std::unique_ptr<DeviceService> devices_;
};

TEST_F(DeviceServiceTest, TheAccountsDevicesAreListedForTheScreens) {
    // Keeps each state as it is published, since list_.state() shows only the latest and would
    // miss the loading step.
    std::vector<DevicesState> published;
    QObject::connect(&list_, &DevicesNotifier::stateChanged, &list_,
                     [&](const DevicesState& state) { published.push_back(state); });
    const auto listed = run(devices_->fetchDevices());
    ASSERT_TRUE(listed.has_value()) << errorOf(listed).toStdString();
    ASSERT_EQ(listed->size(), 2);
    EXPECT_EQ((*listed)[0].label(), QStringLiteral("Studio Mac"));
    EXPECT_EQ((*listed)[1].id, kOddId);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(published[0].loading);
    // The expected state names only the devices, so this also requires loading to be off again and
    // no error to be set.
    EXPECT_EQ(list_.state(), DevicesState{.devices = *listed});

    const QStringList lines = harness_.logLines();
    // The last three lines are one for the count and one for each device, in the order of the
    // list.
    EXPECT_EQ(
        lines.mid(lines.size() - 3),
        (QStringList{QStringLiteral("[INFO] [DeviceService] Fetched 2 devices"),
                     QStringLiteral("[INFO] [DeviceService]   - Studio Mac (d-1): online=true, hasPin=false"),
                     QStringLiteral("[INFO] [DeviceService]   - odd (%1): online=false, hasPin=false").arg(kOddId)}));
}

TEST_F(DeviceServiceTest, AFailedListShowsOneTextWhateverTheCause) {
    struct Case {
        QJsonObject fault;
        QString error;
    };
    // The caller gets the specific cause, while the screens' state shows the same text for all
    // three. A body given as a string goes out as raw text: the last one is read as a JSON array
    // whose entry lacks access_id.
    const Case cases[] = {
        {{{"status", 500}}, QStringLiteral("Failed to fetch devices")},
        {{{"status", 200}, {"body", QJsonObject{}}}, QStringLiteral("device list is not a JSON array")},
        {{{"status", 200}, {"body", "[{\"id\":\"x\"}]"}}, QStringLiteral("device access_id is missing or not text")},
    };
    for (const Case& c : cases) {
        QJsonObject fault = c.fault;
        fault.insert(QStringLiteral("method"), QStringLiteral("GET"));
        fault.insert(QStringLiteral("path"), QStringLiteral("/api/devices"));
        fault.insert(QStringLiteral("times"), 1);
        service().addFault(fault);
        const auto listed = run(devices_->fetchDevices());
        EXPECT_EQ(errorOf(listed), c.error);
        EXPECT_EQ(list_.state().error, QStringLiteral("Failed to fetch devices"));
        EXPECT_FALSE(list_.state().loading);
        EXPECT_EQ(harness_.logLines().last(),
                  QStringLiteral("[WARN] [DeviceService] Failed to fetch devices: ") + c.error);
    }
}

TEST_F(DeviceServiceTest, AServiceThatIsDownIsSaidToBeOutOfReach) {
    // Ends the service, so service() must not be used in the rest of this case, as it dereferences
    // this pointer.
    harness_.service.reset();
    const QString fetched = errorOf(run(devices_->fetchDevice(QStringLiteral("d-1"))));
    EXPECT_TRUE(fetched.startsWith(QStringLiteral("The service cannot be reached ("))) << fetched.toStdString();
    // The text in parentheses is not fixed here, so the second call is compared with the first
    // instead of a literal.
    EXPECT_EQ(errorOf(run(devices_->resolveAccessId(QStringLiteral("123456789")))), fetched);
}

TEST_F(DeviceServiceTest, ATokenAboutToExpireIsRefreshedBeforeTheCall) {
    // Signs in again with a token that lives for 30 s, which is short enough for the service class
    // to refresh it before the call.
    harness_.signInDirectly({{"access_ttl_s", 30}});
    service().clearReceived();
    ASSERT_TRUE(run(devices_->fetchDevice(QStringLiteral("d-1"))).has_value());
    const QJsonArray requests = service().received();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].toObject().value(u"path").toString(), QStringLiteral("/api/auth/refresh"));
    // The call has to carry the token that the refresh left in the state. Reading it from the
    // notifier now, after the call, gives the new one.
    EXPECT_EQ(requests[1].toObject().value(u"headers").toObject().value(u"authorization").toString(),
              QStringLiteral("Bearer ") + *harness_.notifier->state().accessToken);

    harness_.signInDirectly({{"access_ttl_s", 30}});
    // These flags make the refresh fail. The session then ends, the user is cleared, and the
    // rename is not sent at all.
    service().revokeTokens(false, true);
    service().clearReceived();
    EXPECT_EQ(errorOf(run(devices_->renameDevice(QStringLiteral("d-1"), QStringLiteral("x")))),
              QStringLiteral("Session expired. Please log in again."));
    EXPECT_EQ(harness_.notifier->state().user, std::nullopt);
    EXPECT_EQ(service().received(QStringLiteral("/api/devices/d-1/name")).size(), 0);
}

TEST_F(DeviceServiceTest, AnUnauthorisedCallIsNotRetried) {
    // The flags are the other way round from the case above: the access token is refused although
    // the client still takes it for valid. The single recorded request shows that the 401 leads to
    // neither a refresh nor a second attempt.
    service().revokeTokens(true, false);
    EXPECT_EQ(errorOf(run(devices_->fetchDevice(QStringLiteral("d-1")))),
              QStringLiteral("Request failed with status 401"));
    EXPECT_EQ(service().received().size(), 1);
}

TEST_F(DeviceServiceTest, ADeviceIdIsOnePathSegmentWhateverItHolds) {
    const auto device = run(devices_->fetchDevice(kOddId));
    ASSERT_TRUE(device.has_value()) << errorOf(device).toStdString();
    EXPECT_EQ(device->accessId, QStringLiteral("555000111"));
    EXPECT_TRUE(run(devices_->renameDevice(kOddId, QStringLiteral("Odd one"))).has_value());
    EXPECT_EQ(run(devices_->fetchDevice(kOddId))->label(), QStringLiteral("Odd one"));
    EXPECT_TRUE(run(devices_->deleteDevice(kOddId)).has_value());
    // The 404 proves that the deletion hit this very device, and not some other path that happened
    // to answer with success.
    EXPECT_EQ(errorOf(run(devices_->fetchDevice(kOddId))), QStringLiteral("Request failed with status 404"));

    service().clearReceived();
    // Encoding cannot rescue these ids. An empty one leaves the path of the whole collection, and
    // dot segments are removed when an address is normalised, so "/api/devices/.." would become
    // "/api/". They are refused before a request is made.
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        EXPECT_EQ(run(devices_->deleteDevice(id)).error().kind, DeviceErrorKind::InvalidDeviceId) << id.toStdString();
    }
    EXPECT_TRUE(service().received().isEmpty());
}

TEST_F(DeviceServiceTest, ChangesReportTheirOutcome) {
    EXPECT_TRUE(run(devices_->renameDevice(QStringLiteral("d-1"), QStringLiteral("Desk"))).has_value());
    EXPECT_EQ(harness_.logLines().last(), QStringLiteral("[INFO] [DeviceService] Device renamed: d-1 -> Desk"));
    EXPECT_EQ(errorOf(run(devices_->renameDevice(QStringLiteral("f-1"), QStringLiteral("Mine")))),
              QStringLiteral("Failed to rename device"));

    EXPECT_TRUE(run(devices_->setDevicePin(QStringLiteral("d-1"), QStringLiteral("424242"))).has_value());
    EXPECT_EQ(harness_.logLines().last(), QStringLiteral("[INFO] [DeviceService] PIN set for device: d-1"));
    // Reads the device back from the service, so the PIN is known to have arrived there and not
    // just to have been reported as set.
    EXPECT_TRUE(run(devices_->fetchDevice(QStringLiteral("d-1")))->hasPin);
    EXPECT_EQ(errorOf(run(devices_->setDevicePin(QStringLiteral("d-1"), QStringLiteral("abc")))),
              QStringLiteral("Failed to set PIN"));
    EXPECT_EQ(harness_.logLines().last(),
              QStringLiteral("[WARN] [DeviceService] Failed to set PIN: Failed to set PIN"));

    const QString deletePath = QStringLiteral("/api/devices/d-1");
    // Only a 403 passes on the service's message. A 403 without a readable one gets the fixed
    // text, and for another status the number is shown even though the 503 body has a message.
    const std::pair<QJsonObject, QString> refusals[] = {
        {{{"status", 403}, {"body", QJsonObject{{"message", "Device is hosting"}}}},
         QStringLiteral("Device is hosting")},
        {{{"status", 403}, {"body", "[\"no\"]"}}, QStringLiteral("Failed to delete device")},
        {{{"status", 503}, {"body", QJsonObject{{"message", "down"}}}},
         QStringLiteral("Request failed with status 503")},
    };
    for (const auto& [refusal, error] : refusals) {
        QJsonObject fault = refusal;
        fault.insert(QStringLiteral("method"), QStringLiteral("DELETE"));
        fault.insert(QStringLiteral("path"), deletePath);
        fault.insert(QStringLiteral("times"), 1);
        service().addFault(fault);
        EXPECT_EQ(errorOf(run(devices_->deleteDevice(QStringLiteral("d-1")))), error);
    }
    // Each refusal was limited to one use, so this deletion reaches the directory and succeeds.
    EXPECT_TRUE(run(devices_->deleteDevice(QStringLiteral("d-1"))).has_value());
    EXPECT_EQ(harness_.logLines().last(), QStringLiteral("[INFO] [DeviceService] Device deleted: d-1"));
}

TEST_F(DeviceServiceTest, AnAccessIdResolvesToAnOnlineDevice) {
    for (const QString& input :
         {QStringLiteral("123456789"), QStringLiteral("123 456 789"), QStringLiteral(" 123-456-789 ")}) {
        const auto device = run(devices_->resolveAccessId(input));
        ASSERT_TRUE(device.has_value()) << input.toStdString() << ": " << errorOf(device).toStdString();
        EXPECT_EQ(device->id, QStringLiteral("d-1"));
    }
    // Spaces and hyphens are dropped before the request, so the three spellings asked for the same
    // path.
    EXPECT_EQ(service().received(QStringLiteral("/api/devices/access/123456789")).size(), 3);

    service().clearReceived();
    // Eight digits, ten digits, and nine Arabic-Indic digits. The last have the right length and
    // are digits in Unicode, so a check that is not limited to 0-9 would let them through.
    for (const QString& input :
         {QStringLiteral("12345678"), QStringLiteral("1234567890"), QStringLiteral("١٢٣٤٥٦٧٨٩")}) {
        EXPECT_EQ(errorOf(run(devices_->resolveAccessId(input))), QStringLiteral("Enter the 9-digit ID"));
    }
    EXPECT_TRUE(service().received().isEmpty());

    // The friend's device is found although it belongs to another account, and is refused only
    // because it is offline. The unknown id below gets a text of its own.
    EXPECT_EQ(errorOf(run(devices_->resolveAccessId(QStringLiteral("987 654 321")))),
              QStringLiteral("The other device is offline"));
    EXPECT_EQ(errorOf(run(devices_->resolveAccessId(QStringLiteral("111 222 333")))), QStringLiteral("ID not found"));
    service().addFault({{"method", "GET"}, {"path", "/api/devices/access/123456789"}, {"status", 500}});
    EXPECT_EQ(errorOf(run(devices_->resolveAccessId(QStringLiteral("123456789")))),
              QStringLiteral("Request failed with status 500"));
}

}  // namespace
}  // namespace lumaris::app
