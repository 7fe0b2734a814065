/*
 * Runs one HTTPS GET against a host whose certificate is known by its pin. Socket signals drive
 * the exchange from handshake to sending, awaiting the head and reading the body, and the incoming
 * bytes go through NvHttpResponseReader. Each outcome, be it a reply, a timeout or a transport
 * error, passes through settle(), which lets the first one win and wakes the coroutine waiting in
 * pinnedNvHttpGet(). A deadline is always armed while the exchange is open and starts afresh as
 * the stages advance.
 */
#include "gamestream/pinned_nvhttp_get.hpp"

#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

#include "core/async_result.hpp"
#include "core/http_exchange.hpp"
#include "gamestream/gamestream_tls_pin.hpp"
#include "gamestream/nvhttp_response_reader.hpp"

namespace lumaris::app {
namespace {

using PinnedOutcome = std::expected<PinnedNvHttpResponse, GameStreamError>;

GameStreamError transportError(const QString& message) {
    return GameStreamError::transport(message);
}

// The Host header carries the port even when it is the default: a URL with path "/serverinfo",
// query "a=1" and no port gives "GET /serverinfo?a=1" and a host ending in ":443".
QByteArray requestHead(const QUrl& url) {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1() + ':' + QByteArray::number(url.port(443));
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\naccept: application/xml\r\n\r\n";
}

// One request on a socket this code drives itself: nothing is written before the peer's
// certificate has been compared with the pin. Lives on the UI loop; the first outcome wins.
class PinnedExchange {
public:
    PinnedExchange(Clock& clock, QUrl url, QString pin, std::chrono::milliseconds timeout)
        : clock_(clock), url_(std::move(url)), pin_(std::move(pin)), timeout_(timeout) {}

    // The signals are cut before abort(), which can emit disconnected; otherwise onEnded() would
    // run on an object that is being destroyed. This also covers a caller that gives up before any
    // outcome.
    ~PinnedExchange() {
        deadline_.reset();
        socket_->disconnect();
        socket_->abort();
    }

    std::shared_ptr<AsyncResult<PinnedOutcome>> start() {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The pin alone decides: the handshake takes any certificate, and the pin is checked on it
        // before the request goes out.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        socket_->setSslConfiguration(tls);
        socket_->setProxy(QNetworkProxy::NoProxy);
        QSslSocket* const socket = socket_.get();
        QObject::connect(socket, &QSslSocket::encrypted, socket, [this] { onEncrypted(); });
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, [this] { onWritten(); });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this] { onReadable(); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [this] { onEnded(); });
        QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                         [this](QAbstractSocket::SocketError error) { onError(error); });
        // The first deadline spans connecting, the handshake and writing the request. Since it is
        // armed again for the head and for the body, a timeout of 5000 ms lets the whole exchange
        // last up to about 15 seconds.
        armDeadline();
        socket->connectToHostEncrypted(url_.host(), static_cast<quint16>(url_.port(443)));
        return result_;
    }

private:
    enum class Stage { Handshake, Sending, AwaitingHead, ReadingBody };

    void armDeadline() {
        deadline_ = clock_.startTimer(timeout_, [this] {
            settle(std::unexpected(GameStreamError::timeout(
                QStringLiteral("GameStream setup request timed out after %1 ms").arg(timeout_.count()))));
        });
    }

    // Each handler settles at most once, as its last step: settling may destroy this exchange.
    void onEncrypted() {
        if (!gameStreamPinMatchesDer(socket_->peerCertificate().toDer(), pin_)) {
            return settle(std::unexpected(transportError(
                QStringLiteral("TLS handshake failed: the host certificate does not match the signaling pin"))));
        }
        stage_ = Stage::Sending;
        socket_->write(requestHead(url_));
    }

    void onWritten() {
        // Written data passes through a plain buffer and an encrypted one, and the request has
        // left only when both are empty. The stage test stops a late signal from moving the
        // exchange back once the body has begun.
        if (stage_ != Stage::Sending || socket_->bytesToWrite() > 0 || socket_->encryptedBytesToWrite() > 0) return;
        stage_ = Stage::AwaitingHead;
        armDeadline();
    }

    void onReadable() {
        if (stage_ == Stage::Handshake) return;
        const auto phase = reader_.feed(socket_->readAll());
        // Only the first move into the body renews the deadline, so a host that trickles bytes
        // cannot extend it. A reply that arrives whole goes straight to Done and skips this.
        if (phase == NvHttpResponseReader::Phase::Body && stage_ != Stage::ReadingBody) {
            stage_ = Stage::ReadingBody;
            armDeadline();
        }
        if (auto outcome = outcomeOf(phase)) settle(std::move(*outcome));
    }

    void onEnded() {
        if (stage_ == Stage::Handshake) return settle(std::unexpected(transportError(socket_->errorString())));
        // Bytes may still be waiting when the connection closes, so they are read before the end
        // is judged. The phase from feed() can be dropped because finish() keeps a final one, and
        // finish() never answers Head or Body, so the outcome is always there to dereference.
        reader_.feed(socket_->readAll());
        settle(*outcomeOf(reader_.finish()));
    }

    void onError(QAbstractSocket::SocketError error) {
        // With "Connection: close" the peer closing is the normal end of a reply, so it is judged
        // by what was received and not reported as a socket error.
        if (error == QAbstractSocket::RemoteHostClosedError) return onEnded();
        settle(std::unexpected(transportError(socket_->errorString())));
    }

    // The outcome of a finished response; nothing while it is still arriving.
    std::optional<PinnedOutcome> outcomeOf(NvHttpResponseReader::Phase phase) const {
        using Phase = NvHttpResponseReader::Phase;
        switch (phase) {
            case Phase::Done:
                // The status code is passed on unjudged: a 404 with a complete body is a
                // successful outcome here.
                return PinnedNvHttpResponse{reader_.status(), QString::fromUtf8(reader_.body())};
            case Phase::TooLarge:
                return std::unexpected(transportError(
                    QStringLiteral("GameStream setup response exceeds %1 bytes").arg(kMaxNvHttpBodyBytes)));
            case Phase::Malformed:
                return std::unexpected(transportError(QStringLiteral("GameStream setup response is malformed")));
            default:
                return std::nullopt;
        }
    }

    // Resumes the waiting caller, which may destroy this exchange: nothing of it is touched after.
    void settle(PinnedOutcome outcome) {
        if (result_->isSettled()) return;
        deadline_.reset();
        socket_->disconnect();
        // The local copy keeps the result alive while it resumes the caller, even if that destroys
        // this exchange and its result_ member.
        const auto result = result_;
        result->settle(std::move(outcome));
    }

    Clock& clock_;
    const QUrl url_;
    const QString pin_;
    const std::chrono::milliseconds timeout_;
    const std::unique_ptr<QSslSocket, DeleteLater> socket_{new QSslSocket};
    const std::shared_ptr<AsyncResult<PinnedOutcome>> result_ = std::make_shared<AsyncResult<PinnedOutcome>>();
    std::unique_ptr<ClockTimer> deadline_;
    Stage stage_ = Stage::Handshake;
    NvHttpResponseReader reader_{kMaxNvHttpBodyBytes};
};

}  // namespace

QCoro::Task<PinnedOutcome> pinnedNvHttpGet(Clock& clock, QUrl url, QString pin, std::chrono::milliseconds timeout) {
    // The exchange lives in this coroutine's frame, so it lasts until the result is in, and
    // destroying the frame early closes the connection.
    PinnedExchange exchange(clock, std::move(url), std::move(pin), timeout);
    co_return co_await AsyncResult<PinnedOutcome>::wait(exchange.start());
}

}  // namespace lumaris::app
