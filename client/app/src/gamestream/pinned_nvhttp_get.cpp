#include "gamestream/pinned_nvhttp_get.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <QCoroNetworkReply>

#include <memory>

#include "core/http_exchange.hpp"
#include "gamestream/gamestream_tls_pin.hpp"

namespace lumaris::app {
namespace {

// What happened to the request before it finished.
struct Progress {
    bool pinned = false;
    bool pinRefused = false;
    bool tooLarge = false;
    bool headArrived = false;
    bool timedOut = false;
    std::unique_ptr<ClockTimer> deadline;
};

QNetworkRequest pinnedRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("Connection", "close");
    request.setRawHeader("accept", "application/xml");
    // The pin alone decides: the handshake accepts any certificate and the pin is checked on it
    // before the request goes out.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(tls);
    return request;
}

}  // namespace

QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> pinnedNvHttpGet(Clock& clock, QUrl url, QString pin,
                                                                                  std::chrono::milliseconds timeout) {
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> network(new QNetworkAccessManager);
    network->setProxy(QNetworkProxy::NoProxy);
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(network->get(pinnedRequest(url)));
    QNetworkReply* const request = reply.get();
    const auto progress = std::make_shared<Progress>();

    Clock* const deadlines = &clock;
    const auto armDeadline = [deadlines, request, progress, timeout] {
        progress->deadline = deadlines->startTimer(timeout, [request, progress] {
            progress->timedOut = true;
            request->abort();
        });
    };
    armDeadline();
    QObject::connect(request, &QNetworkReply::encrypted, request, [request, progress, pin] {
        if (gameStreamPinMatchesDer(request->sslConfiguration().peerCertificate().toDer(), pin)) {
            progress->pinned = true;
            return;
        }
        progress->pinRefused = true;
        request->abort();
    });
    QObject::connect(request, &QNetworkReply::requestSent, request, armDeadline);
    QObject::connect(request, &QNetworkReply::metaDataChanged, request, [progress, armDeadline] {
        if (std::exchange(progress->headArrived, true)) return;
        armDeadline();
    });
    QObject::connect(request, &QNetworkReply::readyRead, request, [request, progress] {
        if (request->bytesAvailable() <= kMaxNvHttpBodyBytes) return;
        progress->tooLarge = true;
        request->abort();
    });

    co_await request;
    // The reply outlives this call until its deleteLater: nothing of this request may run after it.
    request->disconnect();
    progress->deadline.reset();

    if (progress->pinRefused) {
        co_return std::unexpected(GameStreamError::transport(
            QStringLiteral("TLS handshake failed: the host certificate does not match the signaling pin")));
    }
    if (progress->timedOut) {
        co_return std::unexpected(GameStreamError::transport(
            QStringLiteral("GameStream setup request timed out after %1 ms").arg(timeout.count())));
    }
    if (progress->tooLarge) {
        co_return std::unexpected(GameStreamError::transport(
            QStringLiteral("GameStream setup response exceeds %1 bytes").arg(kMaxNvHttpBodyBytes)));
    }
    const QVariant status = request->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) co_return std::unexpected(GameStreamError::transport(request->errorString()));
    if (!progress->pinned) {
        co_return std::unexpected(GameStreamError::transport(
            QStringLiteral("GameStream certificate was not validated against the signaling pin")));
    }
    co_return PinnedNvHttpResponse{status.toInt(), QString::fromUtf8(request->readAll())};
}

}  // namespace lumaris::app
