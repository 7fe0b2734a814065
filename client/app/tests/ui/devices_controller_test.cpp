/*
 * Runs DevicesController against the service that AuthHarness starts, with a connector and prompts
 * that play back scripted answers and record what they were asked. The list travels from the
 * service through DeviceService into list_, which the controller and the tests both read. SetUp
 * adds three devices, signs in and fetches the list, so each fixture test begins with it filled.
 * The connect tests also share store_, where saved PINs are put beforehand and looked up
 * afterwards.
 */
#include "ui/devices_controller.hpp"

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "await_task.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "screen_fakes.hpp"
#include "ui/saved_device_pin.hpp"

namespace lumaris::app {
namespace {

using testing::waitWithin;

Device device(const char* id, const char* label, bool online) {
    Device made;
    made.id = QString::fromLatin1(id);
    made.name = QString::fromLatin1(label);
    made.isOnline = online;
    return made;
}

TEST(DevicesOrder, OnlineFirstThenByLabelWithoutCase) {
    // Both online devices come first. Among them "alpha2" precedes "Zulu" only because case is
    // ignored: by character code 'Z' sorts before 'a'.
    const QList<Device> sorted = sortDevicesForDisplay({device("1", "beta", false), device("2", "Zulu", true),
                                                        device("3", "Alpha", false), device("4", "alpha2", true)});
    QStringList labels;
    for (const Device& shown : sorted) labels << shown.label();
    EXPECT_EQ(labels, (QStringList{"alpha2", "Zulu", "Alpha", "beta"}));
}

class DevicesControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.start());
        // The id "mine" is the one thisDeviceId reports below, which makes this entry the device
        // the controller runs on.
        harness_.service->addDevice(
            {{"id", "mine"}, {"access_id", "111222333"}, {"name", "this mac"}, {"is_online", true}});
        harness_.service->addDevice(
            {{"id", "on"}, {"access_id", "123456789"}, {"name", "studio"}, {"is_online", true}, {"has_pin", true}});
        // Added without is_online, and treated as offline by the tests below.
        harness_.service->addDevice(
            {{"id", "off"}, {"access_id", "987654321"}, {"name", "attic"}, {"platform", "linux"}});
        harness_.signInDirectly();
        devices_ = std::make_unique<DeviceService>(*harness_.auth, *harness_.notifier, list_, *harness_.settings,
                                                   harness_.network, harness_.clock);
        controller_ = std::make_unique<DevicesController>(
            DevicesController::Parts{
                .devices = *devices_,
                .list = list_,
                .connect = {.store = store_, .connector = connector_, .settings = *harness_.settings},
                .thisDeviceId = [] { return std::optional<QString>(QStringLiteral("mine")); },
                .go = [this](const QString& location) { visited_ << location; },
            },
            prompts_);
        // Fills list_ before a test names a device by id; the service's devices reach it only
        // through a fetch.
        ASSERT_TRUE(waitWithin(controller_->refreshDevices()));
    }

    testing::AuthHarness harness_;
    testing::MemoryPreferenceStore store_;
    testing::ScriptedConnector connector_;
    testing::RecordingPrompts prompts_;
    DevicesNotifier list_;
    std::unique_ptr<DeviceService> devices_;
    // Declared after the services and fakes it refers to, so it is destroyed before them.
    std::unique_ptr<DevicesController> controller_;
    QStringList visited_;
};

TEST_F(DevicesControllerTest, TheListIsShownInDisplayOrderWithThisDeviceMarked) {
    const DevicesScreenState state = controller_->state();
    QStringList ids;
    for (const Device& shown : state.devices) ids << shown.id;
    // "attic" would come first by label, but it is offline and so goes last; "studio" precedes
    // "this mac" among the online ones.
    EXPECT_EQ(ids, (QStringList{"on", "mine", "off"}));
    EXPECT_EQ(state.thisDeviceId, QStringLiteral("mine"));
    EXPECT_FALSE(state.loading);
}

TEST_F(DevicesControllerTest, AnOnlineDeviceIsNotDeletedNorAsked) {
    ASSERT_TRUE(waitWithin(controller_->removeDevice("on")));
    // The refusal comes before the confirmation and before the request, so neither the prompt nor
    // the service hears of it.
    EXPECT_EQ(prompts_.errors, QStringList{"studio is online. Disconnect it first."});
    EXPECT_TRUE(prompts_.deleteAsked.isEmpty());
    EXPECT_TRUE(harness_.service->received("/api/devices/on").isEmpty());
}

TEST_F(DevicesControllerTest, AnOfflineDeviceIsDeletedOnceConfirmed) {
    // Declining leaves all three devices in place. The second call gets a yes, and the list drops
    // to two without the test fetching it again.
    prompts_.deleteAnswer = false;
    ASSERT_TRUE(waitWithin(controller_->removeDevice("off")));
    EXPECT_EQ(prompts_.deleteAsked, QStringList{"attic"});
    EXPECT_EQ(list_.state().devices.size(), 3);

    prompts_.deleteAnswer = true;
    ASSERT_TRUE(waitWithin(controller_->removeDevice("off")));
    EXPECT_EQ(prompts_.notices, QStringList{"attic deleted"});
    EXPECT_EQ(list_.state().devices.size(), 2);
    EXPECT_TRUE(prompts_.errors.isEmpty());
}

TEST_F(DevicesControllerTest, ASavedPinConnectsWithoutAskingAndAFailureForgetsIt) {
    // A four-digit PIN is long enough to be used without asking.
    saveDevicePin(store_, "on", "4321");
    connector_.answers = {std::unexpected(QStringLiteral("Wrong PIN"))};
    ASSERT_TRUE(waitWithin(controller_->connectToDevice("on")));
    EXPECT_TRUE(prompts_.pinAsked.isEmpty());
    EXPECT_EQ(connector_.calls, (QList<QStringList>{{"on", "4321", "auto"}}));
    EXPECT_EQ(prompts_.errors, QStringList{"Connection failed: Wrong PIN"});
    // Progress is switched off after a failure too, not only after a success.
    EXPECT_EQ(prompts_.progress, (QList<bool>{true, false}));
    // The PIN is dropped after the failed connect, which is why the next attempt has to ask for
    // one.
    EXPECT_EQ(loadSavedPin(store_, "on"), std::nullopt);

    // The entry's flag is true, and the typed PIN is found in the store after the connect.
    prompts_.pinAnswer = PinEntry{"9876", true};
    connector_.answers = {QStringLiteral("session-7")};
    ASSERT_TRUE(waitWithin(controller_->connectToDevice("on")));
    EXPECT_EQ(prompts_.pinAsked, QStringList{"studio"});
    EXPECT_EQ(loadSavedPin(store_, "on"), QStringLiteral("9876"));
    // Once the connect succeeds, the new session id is passed on together with the device and the
    // PIN that opened it, and the controller then goes to that session's location.
    EXPECT_EQ(connector_.reconnects, (QList<QStringList>{{"session-7", "on", "9876", "macos"}}));
    EXPECT_EQ(visited_, QStringList{"/remote/session-7"});
}

TEST_F(DevicesControllerTest, AShortSavedPinIsAskedForAndAnOfflineDeviceIsNotCalled) {
    // Three digits are too few, so the saved PIN is passed over. No PIN answer is scripted, so the
    // attempt ends before the connector is called.
    saveDevicePin(store_, "on", "123");
    ASSERT_TRUE(waitWithin(controller_->connectToDevice("on")));
    EXPECT_EQ(prompts_.pinAsked, QStringList{"studio"});
    EXPECT_TRUE(connector_.calls.isEmpty());

    ASSERT_TRUE(waitWithin(controller_->connectToDevice("off")));
    EXPECT_EQ(prompts_.errors, QStringList{"attic is offline."});
    EXPECT_TRUE(connector_.calls.isEmpty());
}

}  // namespace
}  // namespace lumaris::app
