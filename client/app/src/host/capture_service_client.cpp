/*
 * Talks to the capture service over one TCP socket, sending queued requests one at a time and
 * giving each decoded answer to the request in flight. Callers wait on shared results that an
 * answer, a timeout, a socket end or a disconnect settles. Two guards protect the code that
 * resumes later: connectGeneration_ marks work of an abandoned connection as stale, and the shared
 * life_ flag tells a coroutine or callback that the client is gone. Settling resumes waiters at
 * once, so members are brought up to date before it.
 */
#include "host/capture_service_client.hpp"

#include <utility>

#include "host/capture_service_owner.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(captureServiceClientLog, "CaptureServiceClient")

namespace {

// Qt reads at most this much ahead of the parser, so the buffering cap holds.
constexpr qint64 kReadBufferSize = 1 << 20;

const QString kNotConnected = QStringLiteral("Not connected");

}  // namespace

CaptureServiceClient::CaptureServiceClient(Clock& clock, CaptureServiceClientOptions options)
    : clock_(clock), options_(std::move(options)) {}

CaptureServiceClient::~CaptureServiceClient() {
    // Comes first: the settling below resumes coroutines that must find the flag down before they
    // would touch a member.
    life_->alive = false;
    // Cut before the delete, so that the closing socket cannot call back into a half-destroyed
    // client.
    for (const auto& connection : subscription_) QObject::disconnect(connection);
    delete std::exchange(socket_, nullptr);
    // Whatever still waits ends now, touching nothing of this client.
    if (connectOutcome_) connectOutcome_->settle(QStringLiteral("Disconnected from capture service"));
    failPendingRequests(QStringLiteral("Disconnected from capture service"));
}

QCoro::Task<bool> CaptureServiceClient::connect() {
    if (isConnected()) co_return true;
    // Callers that arrive during an attempt share its result instead of opening a second socket.
    // The local copy keeps that result alive once pendingConnect_ is reset.
    auto attempt = pendingConnect_;
    if (!attempt) {
        attempt = std::make_shared<AsyncResult<bool>>();
        // Stored before the attempt starts, because the coroutine runs at once up to its first
        // wait and has to find it when it ends.
        pendingConnect_ = attempt;
        runConnectAttempt(this, life_, ++connectGeneration_, attempt);
    }
    co_return co_await AsyncResult<bool>::wait(attempt);
}

// Static, with the life flag passed by value, because the client may be destroyed during the wait;
// `self` may be used afterwards only if the flag is still up.
QCoro::Task<> CaptureServiceClient::runConnectAttempt(CaptureServiceClient* self, std::shared_ptr<Life> life,
                                                      std::uint64_t generation,
                                                      std::shared_ptr<AsyncResult<bool>> attempt) {
    const bool connected = co_await self->connectOnce(life, generation);
    // Reset before settling, so that a waiter which calls connect() again from its continuation
    // gets a new attempt, not this finished one.
    if (life->alive && self->pendingConnect_ == attempt) self->pendingConnect_.reset();
    attempt->settle(connected);
}

QCoro::Task<bool> CaptureServiceClient::connectOnce(std::shared_ptr<Life> life, std::uint64_t generation) {
    auto* socket = new QTcpSocket();
    socket->setReadBufferSize(kReadBufferSize);
    // An empty value means connected, a text says why not. The connected signal, the error signal
    // and the timer compete to supply it, and the destructor reaches it through connectOutcome_.
    auto outcome = std::make_shared<AsyncResult<std::optional<QString>>>();
    connectOutcome_ = outcome;
    const QMetaObject::Connection onConnected =
        QObject::connect(socket, &QTcpSocket::connected, socket, [outcome] { outcome->settle(std::nullopt); });
    const QMetaObject::Connection onError = QObject::connect(
        socket, &QAbstractSocket::errorOccurred, socket, [outcome, socket] { outcome->settle(socket->errorString()); });
    auto limit = clock_.startTimer(options_.connectLimit,
                                   [outcome] { outcome->settle(QStringLiteral("Connection timed out")); });
    socket->connectToHost(options_.host, options_.port);

    const std::optional<QString> failure = co_await AsyncResult<std::optional<QString>>::wait(outcome);
    // The timer and both handlers belong to the connecting phase only; from here on the handlers
    // set by install() watch the socket.
    limit.reset();
    QObject::disconnect(onConnected);
    QObject::disconnect(onError);
    // The socket is not yet in socket_, so the destructor could not delete it and it has to be
    // disposed of here, without using any member.
    if (!life->alive) {
        socket->abort();
        socket->deleteLater();
        co_return false;
    }
    if (connectOutcome_ == outcome) connectOutcome_.reset();
    // A changed generation means that disconnect() or abortProtocol() ran during the wait. The new
    // socket is then dropped even if it connected, in that case without a warning.
    if (failure || connectGeneration_ != generation) {
        socket->abort();
        socket->deleteLater();
        if (!failure) co_return false;
        if (connectGeneration_ == generation) connected_ = false;
        qCWarning(captureServiceClientLog).noquote() << "Failed to connect to capture service: " + *failure;
        co_return false;
    }

    // Both are emptied before install(), which appends to subscription_; otherwise the loop below
    // would cut the new socket's handlers along with the old ones.
    QTcpSocket* previous = std::exchange(socket_, nullptr);
    const auto previousSubscription = std::exchange(subscription_, {});
    install(socket, generation);
    for (const auto& connection : previousSubscription) QObject::disconnect(connection);
    if (previous != nullptr) {
        previous->abort();
        previous->deleteLater();
    }
    co_return true;
}

void CaptureServiceClient::install(QTcpSocket* socket, std::uint64_t generation) {
    socket_ = socket;
    // Bytes left from an earlier connection would shift the message boundaries of this one.
    receiver_.reset();
    connected_ = true;
    qCInfo(captureServiceClientLog) << "Connected to capture service";
    // Each handler carries its socket and generation, by which a signal from a connection since
    // given up is recognised.
    subscription_.push_back(QObject::connect(socket, &QIODevice::readyRead, socket,
                                             [this, socket, generation] { onReadyRead(socket, generation); }));
    subscription_.push_back(QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                                             [this, socket, generation](QAbstractSocket::SocketError error) {
                                                 const bool closed = error == QAbstractSocket::RemoteHostClosedError;
                                                 onSocketEnded(socket, generation, closed, socket->errorString());
                                             }));
    subscription_.push_back(
        QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                         [this, socket, generation] { onSocketEnded(socket, generation, true, QString()); }));
}

void CaptureServiceClient::onReadyRead(QTcpSocket* socket, std::uint64_t generation) {
    // Handling data can resume a waiter that destroys the client. The copy keeps the flag
    // readable, and the loop tests it before any member.
    const auto life = life_;
    while (life->alive && generation == connectGeneration_ && socket == socket_ && socket->bytesAvailable() > 0) {
        handleData(socket->read(kReadBufferSize));
    }
}

void CaptureServiceClient::onSocketEnded(QTcpSocket* socket, std::uint64_t generation, bool closed,
                                         const QString& error) {
    // The end of a socket already replaced or forgotten must not take down the present connection.
    if (generation != connectGeneration_ || socket != socket_) return;
    if (closed) {
        qCInfo(captureServiceClientLog) << "Socket closed";
    } else {
        qCWarning(captureServiceClientLog).noquote() << "Socket error: " + error;
    }
    // The connection is marked down and forgotten before the requests fail, since their waiters
    // resume at once and may connect or send again.
    connected_ = false;
    forgetSocket();
    failPendingRequests(closed ? QStringLiteral("Capture service socket closed")
                               : QStringLiteral("Capture service socket error"));
}

void CaptureServiceClient::forgetSocket() {
    // The handlers go before abort(), which can emit disconnected on the spot and would re-enter
    // this class.
    for (const auto& connection : std::exchange(subscription_, {})) QObject::disconnect(connection);
    if (QTcpSocket* socket = std::exchange(socket_, nullptr)) {
        socket->abort();
        // Deleted later because this may be running inside one of the socket's own signals.
        socket->deleteLater();
    }
    receiver_.reset();
}

// A chunk may end in the middle of a message or hold several, so the loop takes bodies until the
// receiver has no complete one. A framing error resets the connection, as the next message's start
// is no longer known.
void CaptureServiceClient::handleData(QByteArray chunk) {
    if (auto appended = receiver_.append(std::move(chunk)); !appended) return abortProtocol(appended.error());
    const auto life = life_;
    // Settling a request may lead to a disconnect or a new connection; the changed generation then
    // ends the loop, and the rest of the old data is not read as new.
    const std::uint64_t generation = connectGeneration_;
    while (life->alive && generation == connectGeneration_) {
        auto body = receiver_.next();
        if (!body) return abortProtocol(body.error());
        if (!*body) return;
        auto decoded = decodeCaptureServiceResponse(**body);
        // The framing is still intact here, so a body that cannot be decoded fails only the
        // waiting request and the connection stays up.
        if (!decoded) {
            const QString error = QStringLiteral("Failed to decode response: ") + decoded.error();
            qCWarning(captureServiceClientLog).noquote() << error;
            decoded = DecodedCaptureServiceResponse{.response = CaptureResponse::failure(error)};
        }
        // Applied before the frame check, which judges a header against the current value.
        if (decoded->capturing != DecodedCaptureServiceResponse::Capturing::Unchanged) {
            capturing_ = decoded->capturing == DecodedCaptureServiceResponse::Capturing::Started;
        }
        if (decoded->isFrameHeader()) {
            const CaptureResponse& header = decoded->response;
            // Has to pass before dataLength is dereferenced and narrowed to 32 bits below.
            if (auto rejection = captureServiceFrameRejection(header, capturing_)) return abortProtocol(*rejection);
            // The frame's bytes follow its header in the stream and are skipped, so that the next
            // body is found behind them. A frame answers no request, hence the `continue` past the
            // settling.
            receiver_.skipFrameData(static_cast<std::uint32_t>(*header.dataLength));
            continue;
        }
        // An answer goes to whatever request is in flight; with none waiting it is dropped.
        if (inFlight_ && !inFlight_->isSettled()) inFlight_->settle(std::move(decoded->response));
    }
}

QCoro::Task<> CaptureServiceClient::disconnect() {
    // Makes a connection attempt still under way discard its socket when it resumes.
    ++connectGeneration_;
    connected_ = false;
    capturing_ = false;
    forgetSocket();
    failPendingRequests(QStringLiteral("Disconnected from capture service"));
    co_return;
}

// An empty list can also mean not connected or a failed request; callers cannot tell these apart.
QCoro::Task<QList<ViewerInfo>> CaptureServiceClient::listViewers() {
    if (!isConnected()) co_return QList<ViewerInfo>();
    const CaptureResponse response = co_await request(CaptureServiceCommand::listViewers());
    co_return response.viewers.value_or(QList<ViewerInfo>());
}

QCoro::Task<> CaptureServiceClient::kickViewer(QString viewerId) {
    if (!isConnected()) co_return;
    // The answer, refusal or not, changes nothing here.
    co_await request(CaptureServiceCommand::kickViewer(viewerId));
}

QCoro::Task<CaptureResponse> CaptureServiceClient::stopWebRtc() {
    return request(CaptureServiceCommand::stopWebRtc());
}

QCoro::Task<CaptureResponse> CaptureServiceClient::setWebRtcCodec(QString codec) {
    if (!isConnected()) co_return CaptureResponse::failure(kNotConnected);
    static const QStringList kCodecs{QStringLiteral("auto"), QStringLiteral("h264"), QStringLiteral("h265"),
                                     QStringLiteral("av1")};
    // The match is exact, so "H264" is refused here and nothing is sent.
    if (!kCodecs.contains(codec))
        co_return CaptureResponse::failure(QStringLiteral("Unsupported WebRTC fallback codec"));
    co_return co_await request(CaptureServiceCommand::setWebRtcCodec(codec));
}

QCoro::Task<CaptureResponse> CaptureServiceClient::startAlwaysOn(QString accessToken, QString deviceName,
                                                                 QString refreshToken, QString signalingUrl) {
    // The command takes its arguments in another order than this method. All four are strings, so
    // a swap would compile unnoticed.
    return request(CaptureServiceCommand::startAlwaysOn(signalingUrl, accessToken, refreshToken, deviceName));
}

QCoro::Task<CaptureResponse> CaptureServiceClient::getStoredIdentity() {
    return request(CaptureServiceCommand::getStoredIdentity());
}

QCoro::Task<CaptureResponse> CaptureServiceClient::getWebRtcStatus() {
    return request(CaptureServiceCommand::getWebRtcStatus());
}

QCoro::Task<CaptureResponse> CaptureServiceClient::request(CaptureServiceCommand command) {
    if (!isConnected()) co_return CaptureResponse::failure(kNotConnected);
    // The limit counts waiting requests only; drain() has already taken the one in flight out of
    // the queue.
    if (requestQueue_.size() >= kMaxQueuedRequests) {
        co_return CaptureResponse::failure(QStringLiteral("Capture service request queue is full"));
    }
    auto completer = std::make_shared<AsyncResult<CaptureResponse>>();
    requestQueue_.push_back({std::move(command), completer});
    startDraining();
    co_return co_await AsyncResult<CaptureResponse>::wait(completer);
}

void CaptureServiceClient::startDraining() {
    // A drain already running takes up the new entry in its own loop; a second one would put two
    // requests on the wire at once.
    if (draining_) return;
    drain(this, life_);
}

// Sends the next request only after the one before has been settled, because answers are paired
// with requests by order alone.
QCoro::Task<> CaptureServiceClient::drain(CaptureServiceClient* self, std::shared_ptr<Life> life) {
    self->draining_ = true;
    while (!self->requestQueue_.empty()) {
        Request entry = std::move(self->requestQueue_.front());
        self->requestQueue_.pop_front();
        // The connection may have gone since request() checked it.
        if (!self->isConnected()) {
            entry.completer->settle(CaptureResponse::failure(kNotConnected));
            continue;
        }
        // Checked again for each such command, right before it is sent. A refusal fails this
        // request alone and the queue goes on.
        if (entry.command.carriesCredentials()) {
            // Only a listener of this user may see the tokens.
            if (auto owned = verifyCaptureServiceOwner(self->options_.port); !owned) {
                qCWarning(captureServiceClientLog).noquote() << owned.error();
                entry.completer->settle(CaptureResponse::failure(owned.error()));
                continue;
            }
        }
        auto inFlight = std::make_shared<AsyncResult<CaptureResponse>>();
        // Set before sending, so that an error raised during the write already finds the request
        // to fail.
        self->inFlight_ = inFlight;
        self->send(entry.command);
        // A timeout drops the whole connection, since a late answer would otherwise be taken for
        // that of the next request. Comparing with inFlight_ keeps the timer from acting on a
        // later request.
        auto limit = self->clock_.startTimer(entry.command.timeLimit(), [self, life, inFlight] {
            if (life->alive && self->inFlight_ == inFlight) {
                self->abortProtocol(QStringLiteral("Capture service response timed out; IPC connection reset"));
            }
        });
        CaptureResponse response = co_await AsyncResult<CaptureResponse>::wait(inFlight);
        limit.reset();
        if (life->alive && self->inFlight_ == inFlight) self->inFlight_.reset();
        // Settled before the life check, so the requester gets its answer even when the client was
        // destroyed meanwhile. The loop condition reads `self`, hence the return that follows.
        entry.completer->settle(std::move(response));
        if (!life->alive) co_return;
    }
    self->draining_ = false;
}

void CaptureServiceClient::send(const CaptureServiceCommand& command) {
    // Needs a socket in place; drain() calls it only behind its connection check.
    socket_->write(command.frame());
}

// Used when the byte stream or the pairing of answers can no longer be relied on. It does what
// disconnect() does, but the waiting requests fail with the given reason.
void CaptureServiceClient::abortProtocol(const QString& reason) {
    qCWarning(captureServiceClientLog).noquote() << reason;
    // Also ends the read loops in onReadyRead() and handleData() that may be calling this.
    ++connectGeneration_;
    connected_ = false;
    capturing_ = false;
    forgetSocket();
    failPendingRequests(reason);
}

void CaptureServiceClient::failPendingRequests(const QString& error) {
    // Taken out first: settling resumes waiters at once, and they may queue new requests.
    const Completer inFlight = std::exchange(inFlight_, nullptr);
    std::deque<Request> queued = std::exchange(requestQueue_, {});
    // The request in flight fails first, then the queued ones in the order they were made. Only
    // locals are used from here on, as a resumed waiter may delete the client.
    if (inFlight) inFlight->settle(CaptureResponse::failure(error));
    for (Request& entry : queued) entry.completer->settle(CaptureResponse::failure(error));
}

}  // namespace lumaris::app
