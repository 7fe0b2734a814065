#include "core/http_exchange.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QCoroNetworkReply>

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
            overrun = limit;
            reply->abort();
        });
    };
    armDeadline(limits.send);
    QObject::connect(reply.get(), &QNetworkReply::requestSent, reply.get(), [&] { armDeadline(limits.response); });

    co_await reply.get();
    deadline.reset();

    if (overrun) {
        co_return std::unexpected(QStringLiteral("request timed out after %1 ms").arg(overrun->count()));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) co_return std::unexpected(reply->errorString());
    co_return HttpResponse{status.toInt(), reply->readAll()};
}

}  // namespace lumaris::app
