/*
 * Takes the user's settings through their whole path: from a preferences file, through
 * loadAppSettings into a SettingsNotifier, and back to the file when a setter is called. Loading
 * falls back to a default key by key, and a setter publishes the new state before it saves. Tests
 * that need proof of what reached the disk close the store and open the same path again. The last
 * test covers how two of the settings combine into a transport policy.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_printers.hpp"

#include "core/app_settings_store.hpp"
#include "core/file_preference_store.hpp"
#include "core/settings_notifier.hpp"

namespace lumaris::app {
namespace {

// One retired host under both schemes, kept apart from the build's real addresses so that the
// expected results stay fixed.
const ServiceUrlConfig kUrls{
    .defaultBaseUrl = QStringLiteral("https://service.example"),
    .retiredBaseUrls = {QStringLiteral("http://old.example"), QStringLiteral("https://old.example")},
};

// A store whose writes can be made to fail, in front of the real file store.
class FailingStore final : public PreferenceStore {
public:
    // Holds only a reference, so the inner store must outlive this one.
    explicit FailingStore(PreferenceStore& inner) : inner_(inner) {}
    std::optional<QVariant> value(const QString& key) const override { return inner_.value(key); }
    // A refused write never reaches the inner store, so the old value stays readable there. Keys
    // not listed pass through as usual.
    bool setValue(const QString& key, const QVariant& value) override {
        return failing_.contains(key) ? false : inner_.setValue(key, value);
    }
    bool remove(const QString& key) override { return failing_.contains(key) ? false : inner_.remove(key); }
    // Public so that a test can name the keys to refuse after construction; while it is empty,
    // every write goes through.
    QStringList failing_;

private:
    PreferenceStore& inner_;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = openStore(); }

    // Opens the same path on each call, which lets a test reset store_ and read back what was
    // saved. On failure it records the error and returns null.
    std::unique_ptr<FilePreferenceStore> openStore() {
        auto opened = FilePreferenceStore::open(path_);
        EXPECT_TRUE(opened.has_value()) << opened.error().toStdString();
        return opened ? std::move(*opened) : nullptr;
    }

    QByteArray fileContent() const {
        QFile file(path_);
        // A file that can't be opened gives the same empty result as an empty one, so a test for
        // emptiness also passes when no file was created.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared first because path_ is built from it. Members are destroyed in reverse order, so
    // the store goes before its directory is deleted.
    QTemporaryDir directory_;
    // The config folder does not exist yet, so opening or saving has to cope with a missing
    // parent.
    const QString path_ = directory_.filePath(QStringLiteral("config/preferences.json"));
    std::unique_ptr<FilePreferenceStore> store_;
};

TEST_F(SettingsTest, AnEmptyStoreGivesTheDefaultsAndIsNotWritten) {
    const SettingsNotifier notifier(*store_, kUrls);
    const AppSettings& s = notifier.settings();
    EXPECT_EQ(s.serverUrl, kUrls.defaultBaseUrl);
    EXPECT_EQ(s.videoQuality, QStringLiteral("auto"));
    EXPECT_EQ(s.bitrate, 10000);
    EXPECT_TRUE(s.useHardwareEncoding && s.mouseAcceleration && s.clipboardSync && s.keepScreenAwakeWhileConnected);
    EXPECT_EQ(s.devicePin, std::nullopt);
    EXPECT_TRUE(s.alwaysOnEnabled && s.startInTrayOnLogin);
    EXPECT_FALSE(s.autoLogin);
    EXPECT_EQ(s.streamResolution, QStringLiteral("Native"));
    EXPECT_EQ(s.streamFps, 60);
    EXPECT_EQ(s.preferredCodec, QStringLiteral("auto"));
    EXPECT_TRUE(s.gameStreamEnabled);
    EXPECT_EQ(s.gameStreamServerName, std::nullopt);
    EXPECT_EQ(s.connectionMode, QStringLiteral("auto"));
    EXPECT_EQ(s.transportPolicy(), ConnectionTransportPolicy::Auto);
    EXPECT_EQ(s.googleClientId, defaultGoogleClientId());
    EXPECT_FALSE(s.googleClientId.isEmpty());
    EXPECT_EQ(s.authorizationHost, defaultAuthorizationHost());
    // Reading defaults must not write them, or they would be frozen in the file as if the user had
    // chosen them.
    EXPECT_TRUE(fileContent().isEmpty());
}

TEST_F(SettingsTest, EveryFieldSurvivesARoundTripThroughTheFile) {
    // No value repeats a literal default checked in the test above, so a field lost in saving or
    // loading would come back different. The PIN 0042 would also lose its zeros if it were stored
    // as a number.
    const AppSettings saved{
        .serverUrl = QStringLiteral("http://127.0.0.1:8080/"),
        .videoQuality = QStringLiteral("high"),
        .bitrate = 25000,
        .useHardwareEncoding = false,
        .mouseAcceleration = false,
        .clipboardSync = false,
        .keepScreenAwakeWhileConnected = false,
        .devicePin = QStringLiteral("0042"),
        .alwaysOnEnabled = false,
        .startInTrayOnLogin = false,
        .autoLogin = true,
        .streamResolution = QStringLiteral("1440p"),
        .streamFps = 120,
        .preferredCodec = QStringLiteral("h265"),
        .gameStreamEnabled = false,
        .gameStreamServerName = QStringLiteral("Studio Mac"),
        .connectionMode = QStringLiteral("webrtc"),
        .googleClientId = QStringLiteral("other-client.apps.example"),
        .authorizationHost = QStringLiteral("127.0.0.1:8443"),
    };
    ASSERT_TRUE(saveAppSettings(*store_, saved).has_value());
    // Closes the store first, so that the comparison reads the file and not values held in memory.
    store_.reset();

    const auto reopened = openStore();
    EXPECT_EQ(loadAppSettings(*reopened, kUrls).settings, saved);
}

TEST_F(SettingsTest, AWrongTypedKeyFallsBackAloneAndTheNextSaveKeepsTheOthers) {
    ASSERT_TRUE(store_->setValue(QStringLiteral("bitrate"), QStringLiteral("fast")));
    ASSERT_TRUE(store_->setValue(QStringLiteral("clipboardSync"), QStringLiteral("yes")));
    // A number is not turned into text: the PIN counts as unset, not as 1234.
    ASSERT_TRUE(store_->setValue(QStringLiteral("devicePin"), 1234));
    // The type is an integer but the value, 1099511627776, does not fit in 32 bits, so it falls
    // back to 60 like a wrong type.
    ASSERT_TRUE(store_->setValue(QStringLiteral("streamFps"), qint64(1) << 40));
    ASSERT_TRUE(store_->setValue(QStringLiteral("streamResolution"), QStringLiteral("720p")));
    ASSERT_TRUE(store_->setValue(QStringLiteral("autoLogin"), true));
    ASSERT_TRUE(store_->setValue(QStringLiteral("preferredCodec"), QStringLiteral("av1")));
    // Not a setting at all: it shares the store, and a save of the settings must leave it alone.
    ASSERT_TRUE(store_->setValue(QStringLiteral("auth_access_token"), QStringLiteral("kept")));

    SettingsNotifier notifier(*store_, kUrls);
    EXPECT_EQ(notifier.settings().bitrate, 10000);
    EXPECT_TRUE(notifier.settings().clipboardSync);
    EXPECT_EQ(notifier.settings().devicePin, std::nullopt);
    EXPECT_EQ(notifier.settings().streamFps, 60);
    EXPECT_EQ(notifier.settings().streamResolution, QStringLiteral("720p"));
    EXPECT_TRUE(notifier.settings().autoLogin);
    EXPECT_EQ(notifier.settings().preferredCodec, QStringLiteral("av1"));

    // One setter is enough to trigger a save. The values that loaded well have to survive it,
    // while bitrate is back at 10000 after the reload.
    notifier.setAlwaysOnEnabled(false);
    store_.reset();
    const auto reopened = openStore();
    const AppSettings reloaded = loadAppSettings(*reopened, kUrls).settings;
    EXPECT_EQ(reloaded.streamResolution, QStringLiteral("720p"));
    EXPECT_TRUE(reloaded.autoLogin);
    EXPECT_EQ(reloaded.preferredCodec, QStringLiteral("av1"));
    EXPECT_FALSE(reloaded.alwaysOnEnabled);
    EXPECT_EQ(reloaded.bitrate, 10000);
    EXPECT_EQ(readString(*reopened, QStringLiteral("auth_access_token")).value(), QStringLiteral("kept"));
}

TEST_F(SettingsTest, StoredServiceUrlsAreNormalised) {
    // state is what the notifier shows after loading; storedAfterwards is what the store then
    // holds. They differ where a default is used without being written.
    struct Case {
        std::optional<QString> stored;
        QString state;
        std::optional<QString> storedAfterwards;
    };
    // Blank text yields the default but stays in the store, while a retired address is replaced in
    // both places. Any other address is kept exactly, spaces and capitals included, and a retired
    // host followed by a path counts as another address.
    const Case cases[] = {
        {std::nullopt, kUrls.defaultBaseUrl, std::nullopt},
        {QStringLiteral("   "), kUrls.defaultBaseUrl, QStringLiteral("   ")},
        {QStringLiteral("HTTPS://OLD.EXAMPLE//"), kUrls.defaultBaseUrl, kUrls.defaultBaseUrl},
        {QStringLiteral(" http://old.example "), kUrls.defaultBaseUrl, kUrls.defaultBaseUrl},
        {QStringLiteral("  https://Mine.Example/  "), QStringLiteral("  https://Mine.Example/  "),
         QStringLiteral("  https://Mine.Example/  ")},
        {QStringLiteral("https://old.example/api"), QStringLiteral("https://old.example/api"),
         QStringLiteral("https://old.example/api")},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, since a value left by an earlier case would spoil the
        // absent one.
        QTemporaryDir directory;
        auto store = FilePreferenceStore::open(directory.filePath(QStringLiteral("p.json"))).value();
        if (c.stored) store->setValue(QStringLiteral("serverUrl"), *c.stored);
        // Constructing the notifier is the step that loads the address and writes back a replaced
        // one; no setter is called.
        const SettingsNotifier notifier(*store, kUrls);
        const QString label = c.stored.value_or(QStringLiteral("(absent)"));
        EXPECT_EQ(notifier.settings().serverUrl, c.state) << label.toStdString();
        EXPECT_EQ(readString(*store, QStringLiteral("serverUrl")).value(), c.storedAfterwards) << label.toStdString();
    }
}

TEST_F(SettingsTest, SettersPublishAtOnceThenSave) {
    SettingsNotifier notifier(*store_, kUrls);
    int published = 0;
    QObject::connect(&notifier, &SettingsNotifier::settingsChanged, &notifier, [&] { ++published; });

    notifier.setDevicePin(QStringLiteral("123456"));
    notifier.setConnectionMode(QStringLiteral("gamestream"));
    notifier.setKeepScreenAwakeWhileConnected(false);
    notifier.setClipboardSync(false);
    notifier.setAlwaysOnEnabled(false);
    EXPECT_TRUE(notifier.setPreferredCodec(QStringLiteral("h264")));
    EXPECT_TRUE(notifier.setStreamQuality(8000, 30, QStringLiteral("1080p")));

    // Seven setter calls give seven signals. setStreamQuality changes three fields but publishes
    // them together, so listeners never see a half-changed quality.
    EXPECT_EQ(published, 7);
    // The policy follows from the mode set above, because GameStream is still enabled by default.
    EXPECT_EQ(notifier.settings().transportPolicy(), ConnectionTransportPolicy::GameStreamOnly);
    const AppSettings reloaded = loadAppSettings(*store_, kUrls).settings;
    EXPECT_EQ(reloaded, notifier.settings());
    // Optional fields that were never set are removed rather than written.
    EXPECT_FALSE(store_->value(QStringLiteral("gameStreamServerName")).has_value());
}

// A client id that only repeats the build's default is not pinned in the user's file, so that a
// later build's default reaches the user.
TEST_F(SettingsTest, BuildDefaultsAreStoredOnlyWhenTheyDiffer) {
    struct Case {
        const char* name;
        QString key;
        // A pointer to member lets one loop check either field; it is read below with .* on the
        // settings.
        QString AppSettings::*member;
        QString defaultValue;
        std::optional<QString> stored;
        std::optional<QString> storedAfterSave;
    };
    const QString clientId = QStringLiteral("googleClientId");
    const QString authorizationHost = QStringLiteral("authorizationHost");
    // A stored copy of the default is removed by the next save, whereas a different value stays.
    // An absent key stays absent.
    const Case cases[] = {
        {"client id absent", clientId, &AppSettings::googleClientId, defaultGoogleClientId(), std::nullopt,
         std::nullopt},
        {"client id the default", clientId, &AppSettings::googleClientId, defaultGoogleClientId(),
         defaultGoogleClientId(), std::nullopt},
        {"another client id", clientId, &AppSettings::googleClientId, defaultGoogleClientId(),
         QStringLiteral("other-client.apps.example"), QStringLiteral("other-client.apps.example")},
        {"authorisation host the default", authorizationHost, &AppSettings::authorizationHost,
         defaultAuthorizationHost(), defaultAuthorizationHost(), std::nullopt},
        {"another authorisation host", authorizationHost, &AppSettings::authorizationHost, defaultAuthorizationHost(),
         QStringLiteral("127.0.0.1:8080"), QStringLiteral("127.0.0.1:8080")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir directory;
        auto store = FilePreferenceStore::open(directory.filePath(QStringLiteral("p.json"))).value();
        // The braces keep the assertion's hidden if and else apart from this one.
        if (c.stored) {
            ASSERT_TRUE(store->setValue(c.key, *c.stored));
        }
        SettingsNotifier notifier(*store, kUrls);
        EXPECT_EQ(notifier.settings().*c.member, c.stored.value_or(c.defaultValue));
        // An unrelated setter, used only to cause a save; the field under test is not changed by
        // it.
        notifier.setClipboardSync(false);
        EXPECT_EQ(readString(*store, c.key).value(), c.storedAfterSave);
        // Removing the key must not alter what the user gets: loading fills the same default in
        // again.
        EXPECT_EQ(loadAppSettings(*store, kUrls).settings, notifier.settings());
    }
}

TEST_F(SettingsTest, QualitySettersReportAFailedWriteButKeepThePublishedState) {
    FailingStore failing(*store_);
    // Of the three keys that setStreamQuality writes, only the middle argument's is refused; the
    // codec has a key of its own.
    failing.failing_ = {QStringLiteral("streamFps"), QStringLiteral("preferredCodec")};
    SettingsNotifier notifier(failing, kUrls);

    // False means that at least one write failed, not that nothing was saved.
    EXPECT_FALSE(notifier.setStreamQuality(5000, 30, QStringLiteral("720p")));
    EXPECT_FALSE(notifier.setPreferredCodec(QStringLiteral("h265")));
    // The published state now runs ahead of the store: 30 is shown for this run, but it was never
    // written.
    EXPECT_EQ(notifier.settings().streamFps, 30);
    EXPECT_EQ(notifier.settings().preferredCodec, QStringLiteral("h265"));
    // The other two quality writes still happened.
    EXPECT_EQ(readInt(*store_, QStringLiteral("bitrate")).value(), 5000);
    EXPECT_EQ(readString(*store_, QStringLiteral("streamResolution")).value(), QStringLiteral("720p"));
}

TEST(ConnectionTransportPolicy, FollowsTheGameStreamSwitchThenTheExactMode) {
    struct Case {
        bool gameStreamEnabled;
        const char* mode;
        ConnectionTransportPolicy policy;
    };
    // With GameStream switched off the mode is not consulted, so even gamestream gives WebRTC
    // only. With it on, the mode must match in exact case, and unknown text falls back to Auto.
    const Case cases[] = {
        {true, "auto", ConnectionTransportPolicy::Auto},
        {true, "gamestream", ConnectionTransportPolicy::GameStreamOnly},
        {true, "GameStream", ConnectionTransportPolicy::Auto},
        {true, "webrtc", ConnectionTransportPolicy::WebRtcOnly},
        {true, "other", ConnectionTransportPolicy::Auto},
        {false, "gamestream", ConnectionTransportPolicy::WebRtcOnly},
    };
    for (const Case& c : cases) {
        AppSettings settings;
        settings.gameStreamEnabled = c.gameStreamEnabled;
        settings.connectionMode = QString::fromLatin1(c.mode);
        EXPECT_EQ(settings.transportPolicy(), c.policy) << c.mode << " " << c.gameStreamEnabled;
    }
    EXPECT_EQ(toString(ConnectionTransportPolicy::WebRtcOnly), QStringLiteral("ConnectionTransportPolicy.webrtcOnly"));
}

}  // namespace
}  // namespace lumaris::app
