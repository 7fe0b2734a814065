/*
 * Runs the service double as a child process, learns its two addresses from its output and steers
 * it through HTTP requests under /_dev. Most methods only shape a request and unpack the answer;
 * control() sends it and runs the event loop until the reply ends, so callers see a synchronous
 * call while other Qt events are still handled. A request that fails on the network still ends as
 * an answer, with status 0 and usually no body, which the methods turn into empty lists, zero or
 * false.
 */
#include "dev_service_process.hpp"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

#include <QCoroNetworkReply>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

#include "await_task.hpp"
#include "core/http_exchange.hpp"

namespace lumaris::app::testing {
namespace {

// Applied twice, to the launch and then to the wait for the address line, so a start may take up
// to about 20 s.
constexpr int kStartLimitMs = 10'000;
constexpr int kStopLimitMs = 5'000;
// Shorter than the wait for the answer, so the reply always ends before its manager goes.
constexpr int kControlLimitMs = 5'000;

// The status stays 0 when the reply ended without an HTTP status, as after a refused connection or
// a timeout.
struct ControlAnswer {
    int status = 0;
    QByteArray body;
};

// The request, verb and body are taken by value so that they live in the coroutine frame across
// the suspension; the manager is a reference and must outlive the task.
QCoro::Task<ControlAnswer> send(QNetworkAccessManager& network, QNetworkRequest request, QByteArray verb,
                                QByteArray body) {
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(network.sendCustomRequest(request, verb, body));
    co_await reply.get();
    co_return ControlAnswer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

}  // namespace

// Port 0 lets the system choose a free port, so doubles of parallel tests do not collide; the
// chosen ones are read back from the output. On failure the result is null and a test failure is
// recorded, and a process already launched is stopped by the destructor.
std::unique_ptr<DevServiceProcess> DevServiceProcess::start(const QStringList& arguments) {
    std::unique_ptr<DevServiceProcess> service(new DevServiceProcess);
    service->process_.setProgram(QStringLiteral(LUMARIS_DEV_SERVICE_PROGRAM));
    service->process_.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    // Errors of the double appear in the test's own error output, while its standard output stays
    // readable here for the address line.
    service->process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that crashes must not leave the double running (and holding the test's output open).
    service->process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    service->process_.start();
    if (!service->process_.waitForStarted(kStartLimitMs)) {
        ADD_FAILURE() << "the service double did not start: " << service->process_.errorString().toStdString();
        return nullptr;
    }
    // The hosts must be numeric, digits and dots; a line with a host name would not match.
    static const QRegularExpression listening(
        QStringLiteral(R"(listening on (http://[\d.]+:\d+) and (https://[\d.]+:\d+))"));
    QByteArray output;
    QDeadlineTimer deadline(kStartLimitMs);
    // The line may arrive in pieces, so reading goes on until a line break. All reads share one
    // deadline: if the first piece takes 4 s, 6 s remain for the rest. A process that exits early
    // ends the loop through the failed wait.
    while (!output.contains('\n') && !deadline.hasExpired()) {
        if (!service->process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
        output += service->process_.readAllStandardOutput();
    }
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
    if (!match.hasMatch()) {
        ADD_FAILURE() << "the service double did not report its port: " << output.toStdString();
        return nullptr;
    }
    service->baseUrl_ = match.captured(1);
    service->tlsBaseUrl_ = match.captured(2);
    return service;
}

// Asks the process to end and gives it 5 s, then kills it and waits again so that it is reaped.
// After a failed launch there is nothing to stop.
DevServiceProcess::~DevServiceProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(kStopLimitMs)) {
        process_.kill();
        process_.waitForFinished(kStopLimitMs);
    }
}

QJsonArray DevServiceProcess::received(const QString& path) {
    QUrlQuery query;
    if (!path.isEmpty()) query.addQueryItem(QStringLiteral("path"), path);
    const QString suffix = path.isEmpty() ? QString() : u'?' + query.toString(QUrl::FullyEncoded);
    return control("GET", QStringLiteral("/_dev/requests") + suffix).value(u"requests").toArray();
}

// Polls until at least count requests are there, and returns the last list fetched even when time
// ran out, so callers must check its size. The limit is tested between polls; a slow answer can
// overrun it.
QJsonArray DevServiceProcess::waitForRequests(const QString& path, int count, std::chrono::milliseconds limit) {
    QJsonArray requests;
    waitUntil([&] { return (requests = received(path)).size() >= count; }, limit);
    return requests;
}

void DevServiceProcess::clearReceived() {
    control("DELETE", QStringLiteral("/_dev/requests"));
}

void DevServiceProcess::addFault(const QJsonObject& fault) {
    control("POST", QStringLiteral("/_dev/faults"), fault);
}

void DevServiceProcess::clearFaults() {
    control("DELETE", QStringLiteral("/_dev/faults"));
}

QJsonObject DevServiceProcess::mintSession(const QJsonObject& request) {
    return control("POST", QStringLiteral("/_dev/auth/sessions"), request);
}

void DevServiceProcess::revokeTokens(bool accessTokens, bool refreshTokens) {
    control("POST", QStringLiteral("/_dev/auth/revoke"),
            {{QStringLiteral("access_tokens"), accessTokens}, {QStringLiteral("refresh_tokens"), refreshTokens}});
}

void DevServiceProcess::addDevice(const QJsonObject& device) {
    control("POST", QStringLiteral("/_dev/devices"), device);
}

QSslCertificate DevServiceProcess::certificate() {
    const QString pem = control("GET", QStringLiteral("/_dev/signaling/certificate")).value(u"pem").toString();
    // Without a PEM text in the answer the certificate is null.
    return QSslCertificate(pem.toLatin1());
}

QJsonArray DevServiceProcess::signalingClients() {
    return control("GET", QStringLiteral("/_dev/signaling/clients")).value(u"clients").toArray();
}

QStringList DevServiceProcess::signalingFrames(const QString& clientId) {
    QUrlQuery query;
    if (!clientId.isEmpty()) query.addQueryItem(QStringLiteral("client_id"), clientId);
    const QString suffix = clientId.isEmpty() ? QString() : u'?' + query.toString(QUrl::FullyEncoded);
    QStringList texts;
    for (const QJsonValue& frame :
         control("GET", QStringLiteral("/_dev/signaling/frames") + suffix).value(u"frames").toArray()) {
        texts << frame.toObject().value(u"text").toString();
    }
    return texts;
}

void DevServiceProcess::clearSignalingFrames() {
    control("DELETE", QStringLiteral("/_dev/signaling/frames"));
}

// True only for status 204; without an answer the status keeps its initial 0 and the result is
// false.
bool DevServiceProcess::sendSignaling(const QString& clientId, const QJsonObject& message) {
    int status = 0;
    control("POST", QStringLiteral("/_dev/signaling/send"),
            {{QStringLiteral("client_id"), clientId}, {QStringLiteral("message"), message}}, &status);
    return status == 204;
}

// The text travels as a JSON string under its own key, so it need not be valid JSON itself, unlike
// the message of sendSignaling.
bool DevServiceProcess::sendSignalingText(const QString& clientId, const QString& text) {
    int status = 0;
    control("POST", QStringLiteral("/_dev/signaling/send"),
            {{QStringLiteral("client_id"), clientId}, {QStringLiteral("text"), text}}, &status);
    return status == 204;
}

// An empty id leaves client_id out of the request. The result is the count the double reports, or
// 0 when the answer has none.
int DevServiceProcess::dropSignaling(const QString& clientId) {
    const QJsonObject body = clientId.isEmpty() ? QJsonObject() : QJsonObject{{QStringLiteral("client_id"), clientId}};
    return control("POST", QStringLiteral("/_dev/signaling/drop"), body).value(u"dropped").toInt();
}

void DevServiceProcess::refuseSignaling(int status, int times) {
    control("POST", QStringLiteral("/_dev/signaling/refuse"),
            {{QStringLiteral("status"), status}, {QStringLiteral("times"), times}});
}

void DevServiceProcess::answerRegistrations(bool answer) {
    control("POST", QStringLiteral("/_dev/signaling/registrations"), {{QStringLiteral("answer"), answer}});
}

void DevServiceProcess::answerDirectConnects(bool answer) {
    control("POST", QStringLiteral("/_dev/signaling/direct_connects"), {{QStringLiteral("answer"), answer}});
}

void DevServiceProcess::answerEndSessions(bool answer) {
    control("POST", QStringLiteral("/_dev/signaling/end_sessions"), {{QStringLiteral("answer"), answer}});
}

// Needs baseUrl_, so it works only after start() has read the addresses. The status is written
// only when an answer came; otherwise the caller's value stays.
QJsonObject DevServiceProcess::control(const QByteArray& verb, const QString& pathAndQuery, const QJsonObject& body,
                                       int* status) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(baseUrl_ + pathAndQuery)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A stalled reply is aborted after 5 s, within the 10 s that waitWithin allows by default, and
    // then comes back as an answer with status 0.
    request.setTransferTimeout(kControlLimitMs);
    // An empty object is sent as no body at all, not as a pair of braces.
    const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    const auto answer = waitWithin(send(network, request, verb, payload));
    if (!answer) {
        ADD_FAILURE() << "the service double did not answer " << verb.toStdString() << ' '
                      << pathAndQuery.toStdString();
        return {};
    }
    if (status != nullptr) *status = answer->status;
    // A body that is empty or not a JSON object, such as that of a 204, gives an empty object.
    return QJsonDocument::fromJson(answer->body).object();
}

}  // namespace lumaris::app::testing
