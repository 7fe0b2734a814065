#include "core/http_exchange.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QCoroSignal>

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
            if (reply->isFinished()) return;
            overrun = limit;
            reply->abort();
        });
    };
    armDeadline(limits.send);
    // Lives in this frame, so that the reply, deleted later, cannot reach a frame that has ended.
    const QObject frameAlive;
    QObject::connect(reply.get(), &QNetworkReply::requestSent, &frameAlive, [&] { armDeadline(limits.response); });

    // A reply aborted while its connection fails can emit finished a second time, after this
    // frame has ended: wait for the first emission only.
    if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
    deadline.reset();

    if (overrun) {
        co_return std::unexpected(QStringLiteral("request timed out after %1 ms").arg(overrun->count()));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) co_return std::unexpected(reply->errorString());
    co_return HttpResponse{status.toInt(), reply->readAll()};
}

}  // namespace lumaris::app
