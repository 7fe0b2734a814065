/*
 * Serves the browser side of one sign-in over local HTTP and passes its redirect or cancellation
 * to the owner's handlers. SignInListener only forwards to the nested Server, which sorts requests
 * by path and query. The owner calls listen once, can then poll guidePageServed and lastHeartbeat,
 * and destroys the object to close the port.
 */
#include "account/sign_in_listener.hpp"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "account/sign_in_pages.hpp"

namespace lumaris::app {
namespace {

// How long a closed listener's connections may take to deliver what was written to them.
constexpr auto kCloseGrace = std::chrono::seconds(5);
const QByteArray kHtml = QByteArrayLiteral("text/html; charset=utf-8");

// Any one of the three is enough, so an answer with only an error, or only a state, also reaches
// the redirect handler.
bool isRedirect(const QUrlQuery& query) {
    return query.hasQueryItem(QStringLiteral("code")) || query.hasQueryItem(QStringLiteral("error")) ||
           query.hasQueryItem(QStringLiteral("state"));
}

}  // namespace

class SignInListener::Server final : public QAbstractHttpServer {
public:
    Server(Clock& clock, QByteArray guidePage, Handlers handlers)
        : clock_(clock),
          guidePage_(std::move(guidePage)),
          handlers_(std::move(handlers)),
          lastHeartbeat_(clock.steadyNow()) {}

    ~Server() override {
        // Still null when listen was not called or failed, and then there are no connections to
        // look after.
        if (tcpServer_ == nullptr) return;
        tcpServer_->close();
        // The connections leave with the server otherwise, dropping answers not yet sent.
        for (QTcpSocket* socket : tcpServer_->findChildren<QTcpSocket*>()) {
            // Without a parent the socket survives this server and must delete itself: on
            // disconnecting, or after the grace period. The timer uses the socket as its context,
            // so it does not fire once the socket is gone.
            socket->setParent(nullptr);
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kCloseGrace, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            // Comes last, since it can disconnect at once when nothing is left to send; otherwise
            // it closes after the pending data is written.
            socket->disconnectFromHost();
        }
    }

    std::expected<void, QString> listen() {
        // The unique_ptr deletes the socket server if the port cannot be bound, leaving tcpServer_
        // null. After release() the parent owns it.
        auto tcpServer = std::make_unique<QTcpServer>(this);
        if (!tcpServer->listen(QHostAddress::LocalHost, kPort)) return std::unexpected(tcpServer->errorString());
        tcpServer_ = tcpServer.release();
        bind(tcpServer_);
        return {};
    }

    bool guidePageServed() const { return guidePageServed_; }
    std::chrono::steady_clock::time_point lastHeartbeat() const { return lastHeartbeat_; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        QHttpServerResponder responder = makeResponder(request, socket);
        const QString path = request.url().path();
        const QUrlQuery query = request.query();
        // The order of the tests matters: "/cancel?state=x" cancels, while "/?code=x" is a
        // redirect and not a request for the guide page.
        if (path == u"/heartbeat") {
            lastHeartbeat_ = clock_.steadyNow();
            responder.write(QHttpServerResponder::StatusCode::NoContent);
        } else if (path == u"/cancel") {
            // Answered before the handler runs, so the reply does not depend on what the handler
            // does to the listener.
            responder.write(QHttpServerResponder::StatusCode::NoContent);
            handlers_.cancel();
        } else if (isRedirect(query)) {
            if (redirectTaken_) {
                responder.write(QHttpServerResponder::StatusCode::Conflict);
            } else {
                // Set before the handler runs, and kept even if the handler rejects the redirect,
                // so the handler sees one redirect at most.
                redirectTaken_ = true;
                responder.write(signInResultPage(handlers_.redirect(query)), kHtml);
            }
        } else if (path == u"/") {
            guidePageServed_ = true;
            lastHeartbeat_ = clock_.steadyNow();
            responder.write(guidePage_, kHtml);
        } else {
            responder.write(QHttpServerResponder::StatusCode::NotFound);
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
        makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    Clock& clock_;
    const QByteArray guidePage_;
    const Handlers handlers_;
    QTcpServer* tcpServer_ = nullptr;
    bool redirectTaken_ = false;
    bool guidePageServed_ = false;
    // Starts at the construction time, so its age is meaningful before the first request.
    std::chrono::steady_clock::time_point lastHeartbeat_;
};

SignInListener::SignInListener(Clock& clock, QByteArray guidePage, Handlers handlers)
    : server_(std::make_unique<Server>(clock, std::move(guidePage), std::move(handlers))) {}

SignInListener::~SignInListener() = default;

std::expected<void, QString> SignInListener::listen() {
    return server_->listen();
}

bool SignInListener::guidePageServed() const {
    return server_->guidePageServed();
}

std::chrono::steady_clock::time_point SignInListener::lastHeartbeat() const {
    return server_->lastHeartbeat();
}

}  // namespace lumaris::app
