/*
 * Runs LogService::uploadDiagnostics against a local development service and checks both the
 * request that arrives and the record the log writes about the outcome. SetUp starts the service
 * before the log, so each test begins with a single start-up line in the log file. The tests then
 * set up a fault or a closed port, wait for the upload task to end, and read the result from the
 * last log line. Time limits run on the fake clock, so the time-out test moves time forward and
 * need not sit through the limit.
 */
#include <QJsonDocument>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "core/log_service.hpp"
#include "dev_service_process.hpp"
#include "fake_clock.hpp"
#include "log_records.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using std::chrono::seconds;
using testing::DevServiceProcess;
using testing::FakeClock;
using testing::waitWithin;

const QString kUploadPath = QStringLiteral("/api/diagnostics/upload");

class LogUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The URL of every upload but one comes from this process, so a failed start must end the
        // test here; uploadUrl() dereferences service_ without a check.
        service_ = DevServiceProcess::start();
        ASSERT_NE(service_, nullptr);
        log_.initialize();
        log_.info(QStringLiteral("Main"), QStringLiteral("Application starting..."));
    }

    QString uploadUrl() const { return service_->baseUrl() + kUploadPath; }

    // Flushes first so that the file holds the newest record before it is read. last() needs at
    // least one record, which the line written in SetUp provides. The fixed date in the file name
    // means the log has to be dated by clock_, not by the real day.
    QString lastLogLine() {
        log_.flush();
        return testing::logRecords(directory_.filePath(QStringLiteral("2024-05-12-client.log"))).last();
    }

    QTemporaryDir directory_;
    FakeClock clock_;
    // Declared after directory_ and clock_ because its initialiser uses both; members are also
    // destroyed in reverse order, so the log goes before the clock and directory it was given.
    LogService log_{clock_, {.logsDirectory = directory_.path(), .console = [](const QString&) {}}};
    std::unique_ptr<DevServiceProcess> service_;
};

TEST_F(LogUploadTest, TheLogFilesReachTheServiceWithTheBearerToken) {
    // This shows only that the task ended in time. The rejected uploads below pass the same check,
    // so success or failure has to be read from the log line.
    ASSERT_TRUE(
        waitWithin(log_.uploadDiagnostics(uploadUrl(), QStringLiteral("upload-token"), QStringLiteral("req-1"))));

    const QJsonArray received = service_->received(kUploadPath);
    ASSERT_EQ(received.size(), 1);
    const QJsonObject request = received[0].toObject();
    const QJsonObject headers = request.value(u"headers").toObject();
    EXPECT_EQ(headers.value(u"authorization").toString(), QStringLiteral("Bearer upload-token"));
    EXPECT_EQ(headers.value(u"content-type").toString(), QStringLiteral("application/json; charset=utf-8"));

    const QString body = request.value(u"body").toString();
    // The order of the keys is checked on the raw text, since a parsed QJsonObject does not keep
    // the order in which they were sent.
    EXPECT_TRUE(body.startsWith(QStringLiteral(R"({"request_id":"req-1","device_name":")"))) << body.toStdString();
    const QJsonObject upload = QJsonDocument::fromJson(body.toUtf8()).object();
    EXPECT_EQ(upload.value(u"device_name").toString(), QSysInfo::machineHostName());
    const QJsonArray files = upload.value(u"files").toArray();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].toObject().value(u"name").toString(), QStringLiteral("2024-05-12-client.log"));
    EXPECT_TRUE(files[0].toObject().value(u"content").toString().contains(QStringLiteral("Application starting...")));

    EXPECT_EQ(lastLogLine(), QStringLiteral("[INFO] [LogService] Diagnostic logs uploaded: req-1"));
}

TEST_F(LogUploadTest, ARejectedUploadIsLogged) {
    service_->addFault({{"method", "POST"}, {"path", kUploadPath}, {"status", 403}});
    ASSERT_TRUE(waitWithin(log_.uploadDiagnostics(uploadUrl(), QStringLiteral("t"), QStringLiteral("req-2"))));
    EXPECT_EQ(lastLogLine(),
              QStringLiteral("[ERROR] [LogService] Diagnostic log upload failed: Log upload rejected (403)"));
}

TEST_F(LogUploadTest, ARedirectIsNotFollowedWithTheToken) {
    const QString elsewhere = QStringLiteral("/elsewhere");
    // A 307 asks the client to repeat the POST, body included, at the new place. Location points
    // back to the same service, so a followed redirect would show up in received(elsewhere).
    service_->addFault({{"method", "POST"},
                        {"path", kUploadPath},
                        {"status", 307},
                        {"headers", QJsonObject{{"Location", service_->baseUrl() + elsewhere}}}});
    ASSERT_TRUE(waitWithin(log_.uploadDiagnostics(uploadUrl(), QStringLiteral("t"), QStringLiteral("req-5"))));
    EXPECT_EQ(lastLogLine(),
              QStringLiteral("[ERROR] [LogService] Diagnostic log upload failed: Log upload rejected (307)"));
    EXPECT_TRUE(service_->received(elsewhere).isEmpty());
}

TEST_F(LogUploadTest, AnUnreachableServiceIsLogged) {
    const QString closedPort = QStringLiteral("http://127.0.0.1:1") + kUploadPath;
    ASSERT_TRUE(waitWithin(log_.uploadDiagnostics(closedPort, QStringLiteral("t"), QStringLiteral("req-3"))));
    EXPECT_TRUE(lastLogLine().startsWith(QStringLiteral("[ERROR] [LogService] Diagnostic log upload failed: ")));
    // "rejected" is kept for uploads that got an HTTP status; a failed connection has none, and
    // the rest of its message is left open here.
    EXPECT_FALSE(lastLogLine().contains(QStringLiteral("rejected")));
}

TEST_F(LogUploadTest, AnUnansweredUploadEndsAfterItsTimeLimit) {
    // The 60 s delay outlasts the 45 s the clock is moved, so no answer can end the upload first.
    service_->addFault({{"method", "POST"}, {"path", kUploadPath}, {"delay_ms", 60'000}});
    auto upload = log_.uploadDiagnostics(uploadUrl(), QStringLiteral("t"), QStringLiteral("req-4"));
    // The request must have reached the service before the clock moves, so that the time-out hits
    // an upload that is waiting for its response.
    ASSERT_EQ(service_->waitForRequests(kUploadPath, 1).size(), 1);
    // At most 15 s to send it, then 30 s for the response.
    clock_.advance(seconds(45));
    ASSERT_TRUE(waitWithin(std::move(upload)));
    EXPECT_TRUE(lastLogLine().startsWith(
        QStringLiteral("[ERROR] [LogService] Diagnostic log upload failed: request timed out after")));
}

}  // namespace
}  // namespace lumaris::app
