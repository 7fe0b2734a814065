/*
 * Sends one HTTP request as a coroutine and turns the outcome into a status with its body, or an
 * error text. One timer at a time guards it: the send limit first, then the response limit once
 * the request is out. An expired timer aborts the reply, and the reply's finished signal wakes the
 * coroutine.
 */
#include "core/http_exchange.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "core/async_event.hpp"

#include <memory>
#include <optional>

namespace lumaris::app {

QCoro::Task<std::expected<HttpResponse, QString>> exchangeHttp(QNetworkAccessManager& network, Clock& clock,
                                                               QNetworkRequest request, QByteArray verb,
                                                               QByteArray body, HttpLimits limits) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(network.sendCustomRequest(request, verb, body));

    std::optional<std::chrono::milliseconds> overrun;
    std::unique_ptr<ClockTimer> deadline;
    auto armDeadline = [&](std::chrono::milliseconds limit) {
        deadline = clock.startTimer(limit, [&overrun, &reply, limit] {
            // Set before abort(), which can emit finished at once; the coroutine tells a timeout
            // from another failure by this value.
            overrun = limit;
            reply->abort();
        });
    };
    armDeadline(limits.send);
    // Lives in this frame, so that the reply, deleted later, cannot reach a frame that has ended: Qt
    // can emit finished a second time for a reply aborted while its connection fails.
    const QObject frameAlive;
    AsyncEvent finished;
    QObject::connect(reply.get(), &QNetworkReply::requestSent, &frameAlive, [&] { armDeadline(limits.response); });
    QObject::connect(reply.get(), &QNetworkReply::finished, &frameAlive, [&finished] { finished.set(); });

    // A reply that has already finished emits no further signal to wait for.
    if (!reply->isFinished()) co_await finished.wait();
    deadline.reset();

    // Checked before the status, because a reply aborted midway may already have one, with only
    // part of its body.
    if (overrun) {
        co_return std::unexpected(QStringLiteral("request timed out after %1 ms").arg(overrun->count()));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) co_return std::unexpected(reply->errorString());
    co_return HttpResponse{status.toInt(), reply->readAll()};
}

}  // namespace lumaris::app
