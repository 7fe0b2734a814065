#include "core/http_exchange.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <coroutine>
#include <memory>
#include <optional>

namespace lumaris::app {
namespace {

// Resumes its coroutine at the reply's first finished only, at once. Qt can emit finished a second
// time for a reply aborted while its connection fails, after the coroutine has ended.
class FirstFinish {
public:
    explicit FirstFinish(QNetworkReply& reply) : reply_(&reply) {}
    ~FirstFinish() { QObject::disconnect(connection_); }

    bool await_ready() const { return reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        connection_ = QObject::connect(reply_, &QNetworkReply::finished, [this, waiting] {
            QObject::disconnect(connection_);
            waiting.resume();
        });
    }
    void await_resume() const {}

private:
    QNetworkReply* reply_;
    QMetaObject::Connection connection_;
};

}  // namespace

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
    // Lives in this frame, so that the reply, deleted later, cannot reach a frame that has ended.
    const QObject frameAlive;
    QObject::connect(reply.get(), &QNetworkReply::requestSent, &frameAlive, [&] { armDeadline(limits.response); });

    co_await FirstFinish(*reply);
    deadline.reset();

    if (overrun) {
        co_return std::unexpected(QStringLiteral("request timed out after %1 ms").arg(overrun->count()));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) co_return std::unexpected(reply->errorString());
    co_return HttpResponse{status.toInt(), reply->readAll()};
}

}  // namespace lumaris::app
