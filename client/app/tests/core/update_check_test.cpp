/*
 * Tests the update check from its parts up to a full request. Versions are compared number by
 * number, and the installed version and build are joined into one four-part version. The fixture
 * starts a local service process, plants the manifest answer there as a fault, and then runs the
 * real check against it. A check that can't give a sound answer yields an empty optional.
 */
#include "core/update_check.hpp"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "dev_service_process.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

const QString kManifestPath = QStringLiteral("/api/download/windows.manifest.json");

TEST(UpdateCheck, VersionsCompareByTheirNumbers) {
    // Missing parts count as zero, so 2.0 equals 2.0.0.0. A plus separates like a dot, other
    // non-digits are dropped (x3 reads as 3), and an empty part is zero.
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.2.4", "1.2.3.45", 1},    {"1.2.3", "1.2.3.45", -1}, {"2.0", "2.0.0.0", 0}, {"1.10.0", "1.9.9", 1},
        {"1.2.3+7", "1.2.3.7", 0},   {"v1.2.x3", "1.2.3", 0},   {"1..2", "1.0.2", 0},  {"", "0.0", 0},
        {"1.2.3.46", "1.2.3.45", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int result = compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        // Reduces the result to -1, 0 or 1, as only its sign matters.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
}

TEST(UpdateCheck, TheInstalledReleaseNeedsThreeNumbersAndAPositiveBuild) {
    EXPECT_EQ(installedUpdateVersion("1.4.2", "17"), QStringLiteral("1.4.2.17"));
    // Each pair breaks one rule: a zero build, a leading zero, four numbers, two numbers, no
    // build, or a suffix.
    for (const auto& [version, build] : {std::pair{"1.4.2", "0"},
                                         {"1.4.2", "017"},
                                         {"1.4.2.1", "3"},
                                         {"1.4", "3"},
                                         {"1.4.2", ""},
                                         {"1.4.2-beta", "3"}}) {
        SCOPED_TRACE(std::string(version) + " build " + build);
        const auto identity = installedUpdateVersion(QString::fromLatin1(version), QString::fromLatin1(build));
        ASSERT_FALSE(identity.has_value());
        EXPECT_EQ(message(identity.error()), QStringLiteral("invalid installed release identity"));
    }
}

TEST(UpdateCheck, EachVersionIsOfferedOncePerProcess) {
    UpdateOffers offers;
    EXPECT_TRUE(offers.offerOnce("1.2.4"));
    EXPECT_FALSE(offers.offerOnce("1.2.4"));
    EXPECT_TRUE(offers.offerOnce("1.2.5"));
}

class UpdateCheckAgainstTheSite : public ::testing::Test {
protected:
    // A new process for each test, so the counts of received requests start at zero.
    void SetUp() override {
        service_ = testing::DevServiceProcess::start();
        ASSERT_NE(service_, nullptr);
    }

    void serveManifest(const QJsonValue& body, int status = 200) {
        // Drops the previous answer first, so that a test can serve several manifests in turn.
        service_->clearFaults();
        QJsonObject fault{{"method", "GET"}, {"path", kManifestPath}, {"status", status}};
        fault.insert(QStringLiteral("body"), body);
        service_->addFault(fault);
    }

    std::optional<AppUpdateInfo> check(const QString& version = "1.2.3", const QString& build = "45") {
        // The base address is given a trailing slash on purpose; the request must still arrive at
        // the exact manifest path.
        const auto result = testing::waitWithin(
            checkForAppUpdate(network_, clock_, {service_->baseUrl() + QStringLiteral("/"), version, build}));
        EXPECT_TRUE(result.has_value()) << "no answer in time";
        // The outer optional is empty on a timeout, the inner one when the check found no answer.
        // Both return empty here, but a timeout has already failed the test.
        return result ? *result : std::nullopt;
    }

    std::unique_ptr<testing::DevServiceProcess> service_;
    QNetworkAccessManager network_;
    SystemClock clock_;
};

TEST_F(UpdateCheckAgainstTheSite, ANewerManifestVersionIsAnUpdate) {
    serveManifest(QJsonObject{{"version", "1.2.4"}, {"url", "ignored"}});
    EXPECT_EQ(check(), (AppUpdateInfo{"1.2.3.45", "1.2.4", true}));
    EXPECT_EQ(service_->received(kManifestPath).size(), 1);

    serveManifest(QJsonObject{{"version", "1.2.3"}});
    EXPECT_EQ(check(), (AppUpdateInfo{"1.2.3.45", "1.2.3", false}));
}

TEST_F(UpdateCheckAgainstTheSite, AnythingButAVersionTextGivesNoResult) {
    const struct {
        const char* name;
        QJsonValue body;
        int status;
    } cases[] = {
        {"a list", QStringLiteral("[\"1.2.4\"]"), 200},
        {"no version", QJsonObject{{"latest", "1.2.4"}}, 200},
        {"an empty version", QJsonObject{{"version", ""}}, 200},
        {"a number", QJsonObject{{"version", 2}}, 200},
        {"not JSON", QStringLiteral("<html>"), 200},
        {"an error status", QJsonObject{{"version", "9.0.0"}}, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 503 case carries a valid, newer version, so only its status can make the result
        // empty.
        serveManifest(c.body, c.status);
        EXPECT_EQ(check(), std::nullopt);
    }
}

TEST_F(UpdateCheckAgainstTheSite, AnInvalidInstalledReleaseEndsTheCheckBeforeAsking) {
    serveManifest(QJsonObject{{"version", "9.0.0"}});
    EXPECT_EQ(check("1.2.3", "0"), std::nullopt);
    EXPECT_EQ(check("1.2.3.4", "5"), std::nullopt);
    // An empty result alone could also come from a bad answer; the count proves that no request
    // was sent.
    EXPECT_EQ(service_->received(kManifestPath).size(), 0);
}

}  // namespace
}  // namespace lumaris::app
