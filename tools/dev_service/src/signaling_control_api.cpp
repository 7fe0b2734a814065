/*
 * Lets a test inspect and steer the signaling broker over HTTP. One function adds the handlers to
 * the router; each reads its request, calls the broker and answers with JSON, an empty 204 or an
 * error. The handlers hold a reference to the broker, so it must live as long as they can be
 * called. A body that is not a JSON object reads as {}, which leaves its fields at their defaults.
 */
#include <QJsonDocument>

#include "api_areas.hpp"
#include "signaling_broker.hpp"

// Test controls of the signaling broker under "/_dev/signaling/".
namespace lumaris::dev_service {

void registerSignalingControlApi(Router& router, SignalingBroker& broker, const DevServiceOptions& options) {
    router.add("GET", QStringLiteral("/_dev/signaling/clients"), [&broker](const HttpRequest&) {
        return jsonResponse(200, QJsonObject{{QStringLiteral("clients"), broker.clients()}});
    });
    // ?client_id= narrows to one client.
    router.add("GET", QStringLiteral("/_dev/signaling/frames"), [&broker](const HttpRequest& request) {
        // A missing client_id gives an empty string, which is passed on as it is. Percent escapes
        // are decoded, so a%2Fb becomes a/b.
        const QString clientId = request.query.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded);
        return jsonResponse(200, QJsonObject{{QStringLiteral("frames"), broker.frames(clientId)}});
    });
    router.add("DELETE", QStringLiteral("/_dev/signaling/frames"), [&broker](const HttpRequest&) {
        broker.clearFrames();
        return HttpResponse{.status = 204};
    });
    // {"client_id", "message": object} or {"client_id", "text": any frame text}
    router.add("POST", QStringLiteral("/_dev/signaling/send"), [&broker](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        // "message" wins when both are present; it is written out again as compact JSON, and a
        // value that is no object becomes {}. "text" is not parsed, so a test can send a client
        // malformed JSON.
        const QString text =
            body.contains(u"message")
                ? QString::fromUtf8(QJsonDocument(body.value(u"message").toObject()).toJson(QJsonDocument::Compact))
                : body.value(u"text").toString();
        if (!broker.sendFrame(body.value(u"client_id").toString(), text)) {
            return errorResponse(404, QStringLiteral("No such client"));
        }
        return HttpResponse{.status = 204};
    });
    // {"client_id"?}: without one, every connection.
    router.add("POST", QStringLiteral("/_dev/signaling/drop"), [&broker](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        return jsonResponse(200,
                            QJsonObject{{QStringLiteral("dropped"), broker.drop(body.value(u"client_id").toString())}});
    });
    // {"status", "times"?: 1}; times 0 ends a refusal.
    router.add("POST", QStringLiteral("/_dev/signaling/refuse"), [&broker](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        // A missing or non-integer field takes its default: {} passes 403 and 1, {"status": 503}
        // passes 503 and 1.
        broker.refuseUpgrades(body.value(u"status").toInt(403), body.value(u"times").toInt(1));
        return HttpResponse{.status = 204};
    });
    // {"answer": bool}: whether the broker answers a kind of message.
    const auto answerToggle = [&router, &broker](const QString& path, void (SignalingBroker::*set)(bool)) {
        // The handler copies the member pointer, since `set` is gone by the time a request
        // arrives. A missing or non-boolean "answer" counts as true.
        router.add("POST", path, [&broker, set](const HttpRequest& request) {
            (broker.*set)(QJsonDocument::fromJson(request.body).object().value(u"answer").toBool(true));
            return HttpResponse{.status = 204};
        });
    };
    answerToggle(QStringLiteral("/_dev/signaling/registrations"), &SignalingBroker::setAnswerRegistrations);
    answerToggle(QStringLiteral("/_dev/signaling/direct_connects"), &SignalingBroker::setAnswerDirectConnects);
    answerToggle(QStringLiteral("/_dev/signaling/end_sessions"), &SignalingBroker::setAnswerEndSessions);
    // The options are copied because the handler runs after this call has returned and must not
    // depend on the caller's object.
    router.add("GET", QStringLiteral("/_dev/signaling/certificate"), [options](const HttpRequest&) {
        return jsonResponse(200, QJsonObject{{QStringLiteral("pem"), QString::fromLatin1(options.certificatePem)}});
    });
}

}  // namespace lumaris::dev_service
