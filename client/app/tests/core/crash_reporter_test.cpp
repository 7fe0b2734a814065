/*
 * Sends errors through CrashReporter and CrashService to a local service process and checks both
 * ends: the requests that process received and the lines in the log file. The fixture shares one
 * preference store, holding the service address, device id and consent, and one fake clock, moved
 * by hand to pass the repeat window and the time limit. A test that expects a post gives consent
 * first, since without it the error is only logged.
 */
#include "core/crash_reporter.hpp"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_printers.hpp"

#include "await_task.hpp"
#include "core/app_version.hpp"
#include "core/file_preference_store.hpp"
#include "core/qt_log_routing.hpp"
#include "dev_service_process.hpp"
#include "fake_clock.hpp"
#include "log_records.hpp"

namespace lumaris::app {
namespace {

using std::chrono::seconds;
using testing::DevServiceProcess;
using testing::FakeClock;
using testing::waitWithin;

const QString kReportPath = QStringLiteral("/api/crash/report");

class CrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = DevServiceProcess::start();
        // The process must be up before its base URL can go into the store; urls_ names a
        // different address as the default.
        ASSERT_NE(service_, nullptr);
        store_->setValue(QStringLiteral("serverUrl"), service_->baseUrl());
        store_->setValue(QStringLiteral("device_id"), QStringLiteral("device-7"));
        log_.initialize();
    }

    void consent() { store_->setValue(QStringLiteral("crash_report_consent"), true); }

    // Flushes first so that records still held by log_ reach the file, then drops the file's first
    // record, which the tests do not compare. removeFirst needs a non-empty list, so log_ must
    // have written something before this is called.
    QStringList logLines() {
        log_.flush();
        QStringList lines = testing::logRecords(directory_.filePath(QStringLiteral("logs/2024-05-12-client.log")));
        lines.removeFirst();
        return lines;
    }

    // The order of the members matters: log_ and store_ take paths inside directory_, and
    // reporter_ is built from log_, clock_ and crashService_. Destruction runs in reverse, so each
    // outlives what was built from it.
    QTemporaryDir directory_;
    FakeClock clock_;
    LogService log_{clock_,
                    {.logsDirectory = directory_.filePath(QStringLiteral("logs")), .console = [](const QString&) {}}};
    const QtLogRouting routing_{log_};
    std::unique_ptr<DevServiceProcess> service_;
    std::unique_ptr<FilePreferenceStore> store_ =
        FilePreferenceStore::open(directory_.filePath(QStringLiteral("preferences.json"))).value();
    QNetworkAccessManager network_;
    ServiceUrlConfig urls_{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:9")};
    CrashService crashService_{*store_, network_, clock_, urls_};
    CrashReporter reporter_{log_, clock_, crashService_};
};

TEST_F(CrashReporterTest, WithoutConsentTheErrorIsOnlyLogged) {
    ASSERT_TRUE(
        waitWithin(reporter_.report(QStringLiteral("boom"), QStringLiteral("#0 main"), QStringLiteral("zone"))));
    // The error and its stack appear twice each, the context once. The expected text holds a
    // backslash and an n, not a line break, so a stack stays on one log line.
    EXPECT_EQ(logLines(), (QStringList{
                              QStringLiteral("[ERROR] [CrashService] CRASH: boom"),
                              QStringLiteral("[ERROR] [CrashService] CRASH: boom"),
                              QStringLiteral("[ERROR] [CrashService] Stack trace:\\n#0 main"),
                              QStringLiteral("[ERROR] [CrashService] Stack trace:\\n#0 main"),
                              QStringLiteral("[ERROR] [CrashService] Context: zone"),
                          }));
    EXPECT_TRUE(service_->received().isEmpty());
}

TEST_F(CrashReporterTest, AConsentOfTheWrongTypeIsNoConsent) {
    // The text "true" is not converted to a bool, so only a stored bool can give consent.
    store_->setValue(QStringLiteral("crash_report_consent"), QStringLiteral("true"));
    EXPECT_FALSE(crashService_.hasConsent());
}

TEST_F(CrashReporterTest, WithConsentTheReportReachesTheServiceInItsKeyOrder) {
    consent();
    ASSERT_TRUE(
        waitWithin(reporter_.report(QStringLiteral("boom"), QStringLiteral("#0 main"), QStringLiteral("zone"))));

    const QJsonArray received = service_->received(kReportPath);
    ASSERT_EQ(received.size(), 1);
    const QJsonObject request = received[0].toObject();
    EXPECT_EQ(request.value(u"method").toString(), QStringLiteral("POST"));
    EXPECT_FALSE(request.value(u"headers").toObject().contains(u"authorization"));
    // The body is compared as text because parsing it into a QJsonObject would lose the order of
    // its keys. The two-argument arg fills both places in one pass, so a host name containing %2
    // would stay intact.
    const QString expected =
        QStringLiteral(R"({"device_id":"device-7","device_name":"%1","platform":"Linux","app_version":"%2",)"
                       R"("error_message":"boom","stack_trace":"#0 main","context":"zone"})")
            .arg(QSysInfo::machineHostName(), installedAppVersion());
    EXPECT_EQ(request.value(u"body").toString(), expected);
    EXPECT_EQ(logLines().last(), QStringLiteral("[INFO] [CrashService] Crash report submitted: crash-1"));
}

TEST_F(CrashReporterTest, AnErrorWithoutStackHasANullStackAndNoStackLines) {
    consent();
    store_->remove(QStringLiteral("device_id"));
    ASSERT_TRUE(waitWithin(reporter_.report(QStringLiteral("no stack"), std::nullopt, QStringLiteral("hook"))));

    const QJsonArray received = service_->received(kReportPath);
    ASSERT_EQ(received.size(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(received[0].toObject().value(u"body").toString().toUtf8()).object();
    // A missing key would give an Undefined value, for which isNull is false, so this also proves
    // that the key was sent.
    EXPECT_TRUE(body.value(u"stack_trace").isNull());
    EXPECT_TRUE(body.value(u"device_id").isNull());
    for (const QString& line : logLines()) EXPECT_FALSE(line.contains(QStringLiteral("Stack trace")));
}

TEST_F(CrashReporterTest, TheSameErrorWithinTenSecondsIsPostedOnce) {
    consent();
    const auto report = [&] {
        return waitWithin(reporter_.report(QStringLiteral("same"), std::nullopt, QStringLiteral("zone")));
    };
    ASSERT_TRUE(report());
    clock_.advance(seconds(9));
    ASSERT_TRUE(report());
    EXPECT_EQ(service_->received(kReportPath).size(), 1);

    // Measured from the last processed report, not from the suppressed one.
    clock_.advance(seconds(1));
    // At exactly 10 s (9 + 1) after the first report the error is posted again, and the one held
    // back is then counted in the log.
    ASSERT_TRUE(report());
    EXPECT_EQ(service_->received(kReportPath).size(), 2);
    EXPECT_TRUE(logLines().contains(QStringLiteral("[WARN] [CrashService] Suppressed 1 repeated error(s)")));
}

TEST_F(CrashReporterTest, ReportsArrivingWhileOneIsPostedAreDroppedAndCounted) {
    consent();
    // Not awaited yet, so this post is still open when "second" arrives. The texts differ to keep
    // the rule for repeated errors out of play.
    auto first = reporter_.report(QStringLiteral("first"), std::nullopt, QStringLiteral("zone"));
    ASSERT_TRUE(waitWithin(reporter_.report(QStringLiteral("second"), std::nullopt, QStringLiteral("framework"))));
    ASSERT_TRUE(waitWithin(std::move(first)));
    ASSERT_TRUE(waitWithin(reporter_.report(QStringLiteral("third"), std::nullopt, QStringLiteral("platform"))));

    const QJsonArray received = service_->received(kReportPath);
    ASSERT_EQ(received.size(), 2);
    EXPECT_TRUE(received[1].toObject().value(u"body").toString().contains(QStringLiteral("\"third\"")));
    const QStringList lines = logLines();
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("second")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[WARN] [CrashService] Suppressed 1 repeated error(s)")));
}

TEST_F(CrashReporterTest, AFailedPostIsLoggedAndNotRetried) {
    consent();
    service_->addFault({{"method", "POST"}, {"path", kReportPath}, {"status", 503}});
    ASSERT_TRUE(waitWithin(reporter_.report(QStringLiteral("boom"), std::nullopt, QStringLiteral("zone"))));
    EXPECT_EQ(logLines().last(),
              QStringLiteral("[WARN] [CrashService] Failed to submit crash report: HTTP status 503"));
    // The service also records a request it answers with a fault, so a retry would make this 2.
    EXPECT_EQ(service_->received(kReportPath).size(), 1);
}

TEST_F(CrashReporterTest, AnUnansweredPostEndsAfterItsTimeLimit) {
    consent();
    service_->addFault({{"method", "POST"}, {"path", kReportPath}, {"delay_ms", 60'000}});
    auto report = reporter_.report(QStringLiteral("boom"), std::nullopt, QStringLiteral("zone"));
    // The request must have reached the service before the clock moves, so that the 20 s count
    // against a post under way. The 60 s delay keeps a real answer from coming first.
    ASSERT_EQ(service_->waitForRequests(kReportPath, 1).size(), 1);
    clock_.advance(seconds(20));
    ASSERT_TRUE(waitWithin(std::move(report)));
    EXPECT_TRUE(logLines().last().startsWith(
        QStringLiteral("[WARN] [CrashService] Failed to submit crash report: request timed out after")));
}

}  // namespace
}  // namespace lumaris::app
