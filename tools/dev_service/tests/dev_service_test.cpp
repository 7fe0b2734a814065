/*
 * Tests the service by handing it requests directly and reading its answers. The journal and the
 * scripted faults are state inside one service object, so the order of calls matters: a request is
 * recorded when handled, and a fault applies to the matching requests that come after it. Each
 * test builds its own service and therefore starts with an empty journal and no faults.
 */
#include "dev_service.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace lumaris::dev_service {
namespace {

// Leaves the raw path, query and headers unset; tests that need a query build the request
// themselves.
HttpRequest request(QByteArray method, QString path, QByteArray body = {}) {
    return {.method = std::move(method), .path = std::move(path), .body = std::move(body)};
}

QJsonObject json(const HttpResponse& response) {
    return QJsonDocument::fromJson(response.body).object();
}

TEST(DevService, AnswersItsEndpointsAndRecordsWhatItReceived) {
    DevService service({.googleClientId = QStringLiteral("client-1")});
    const HttpResponse config = service.handle(request("GET", QStringLiteral("/api/config")));
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(json(config).value(u"google_client_id").toString(), QStringLiteral("client-1"));

    const HttpResponse report =
        service.handle(request("POST", QStringLiteral("/api/crash/report"), R"({"error_message":"boom"})"));
    // Reports are numbered from 1 within a service.
    EXPECT_EQ(json(report).value(u"report_id").toString(), QStringLiteral("crash-1"));
    EXPECT_EQ(service.handle(request("POST", QStringLiteral("/api/crash/report"), "not json")).status, 400);
    EXPECT_EQ(service.handle(request("GET", QStringLiteral("/api/crash/report"))).status, 405);
    EXPECT_EQ(service.handle(request("GET", QStringLiteral("/api/unknown"))).status, 404);
    EXPECT_EQ(service.handle(request("POST", QStringLiteral("/api/diagnostics/upload"), R"({"files":[]})")).status,
              401);

    // The `path` query narrows the journal to one endpoint. The three entries are the accepted
    // report, the one that was not JSON and the GET answered with 405: refused requests are
    // recorded as well.
    const QJsonArray reports = json(service.handle({.method = "GET",
                                                    .path = QStringLiteral("/_dev/requests"),
                                                    .query = QUrlQuery(QStringLiteral("path=/api/crash/report"))}))
                                   .value(u"requests")
                                   .toArray();
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[0].toObject().value(u"body").toString(), QStringLiteral(R"({"error_message":"boom"})"));
}

TEST(DevService, TheRequestJournalKeepsOnlyTheLatestRequests) {
    DevService many({});
    // Five more than the journal holds, so requests `n=0` to `n=4` fall out and `n=5` becomes the
    // oldest.
    const int total = static_cast<int>(RequestJournal::kMaxEntries) + 5;
    for (int i = 0; i < total; ++i) {
        many.handle({.method = "GET",
                     .path = QStringLiteral("/api/config"),
                     .query = QUrlQuery(QStringLiteral("n=%1").arg(i))});
    }
    const QJsonArray kept =
        json(many.handle({.method = "GET", .path = QStringLiteral("/_dev/requests")})).value(u"requests").toArray();
    ASSERT_EQ(kept.size(), static_cast<qsizetype>(RequestJournal::kMaxEntries));
    EXPECT_EQ(kept.first().toObject().value(u"query").toString(), QStringLiteral("n=5"));
    // The last entry is the last config request: reading the journal does not show up in its own
    // answer.
    EXPECT_EQ(kept.last().toObject().value(u"query").toString(), QStringLiteral("n=%1").arg(total - 1));
}

TEST(DevService, ScriptedFaultsReplaceOrDelayTheAnswerAsOftenAsAsked) {
    DevService service({});
    const auto addFault = [&](const char* fault) {
        EXPECT_EQ(service.handle(request("POST", QStringLiteral("/_dev/faults"), fault)).status, 204);
    };
    addFault(R"({"method":"GET","path":"/api/config","status":503,"body":{"message":"down"},"times":2})");
    // This request is for the control path, so it uses up neither of the two faults scripted for
    // `/api/config`.
    EXPECT_EQ(service.handle(request("GET", QStringLiteral("/_dev/faults"))).status, 405);

    for (int i = 0; i < 2; ++i) {
        const HttpResponse failed = service.handle(request("GET", QStringLiteral("/api/config")));
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(json(failed).value(u"message").toString(), QStringLiteral("down"));
    }
    // The fault was scripted for two requests, so the third gets the normal answer again.
    EXPECT_EQ(service.handle(request("GET", QStringLiteral("/api/config"))).status, 200);

    // Without a `status` the normal answer is kept and only held back, and without `times` the
    // fault goes on until it is deleted. The wait is reported in the response's `delay`.
    addFault(R"({"method":"GET","path":"/api/config","delay_ms":1500})");
    for (int i = 0; i < 2; ++i) {
        const HttpResponse held = service.handle(request("GET", QStringLiteral("/api/config")));
        EXPECT_EQ(held.status, 200);
        EXPECT_EQ(held.delay, std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(service.handle(request("DELETE", QStringLiteral("/_dev/faults"))).status, 204);
    EXPECT_EQ(service.handle(request("GET", QStringLiteral("/api/config"))).delay, std::chrono::milliseconds(0));
    // A fault must say which requests it applies to; a status alone is refused.
    EXPECT_EQ(service.handle(request("POST", QStringLiteral("/_dev/faults"), R"({"status":500})")).status, 400);
}

}  // namespace
}  // namespace lumaris::dev_service
