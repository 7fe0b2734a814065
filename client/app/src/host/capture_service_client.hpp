#pragma once

#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <memory>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "host/capture_response.hpp"
#include "host/capture_service_protocol.hpp"
#include "host/capture_service_receiver.hpp"
#include "host/capture_viewers.hpp"

namespace lumaris::app {

Q_DECLARE_LOGGING_CATEGORY(captureServiceClientLog)

struct CaptureServiceClientOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = kCaptureServicePort;
    std::chrono::milliseconds connectLimit = std::chrono::seconds(3);
};

// App's client of the local capture service: one connection, one request in flight at a time
// (responses are matched by order), at most 32 waiting, each bounded by its command's time
// limit; pushed frames are checked and skipped. Operations never throw: failures come back as
// records. It never reconnects by itself. A connection generation keeps events of an old
// socket from touching the current one. UI thread; `clock` must outlive it.
class CaptureServiceClient final : public CaptureViewers {
public:
    static constexpr std::size_t kMaxQueuedRequests = 32;

    explicit CaptureServiceClient(Clock& clock, CaptureServiceClientOptions options = {});
    ~CaptureServiceClient();
    CaptureServiceClient(const CaptureServiceClient&) = delete;
    CaptureServiceClient& operator=(const CaptureServiceClient&) = delete;

    bool isConnected() const { return connected_ && socket_ != nullptr; }
    bool isCapturing() const { return capturing_; }

    // True when connected; concurrent calls share one attempt.
    QCoro::Task<bool> connect();
    QCoro::Task<> disconnect();

    QCoro::Task<QList<ViewerInfo>> listViewers() override;
    QCoro::Task<> kickViewer(QString viewerId) override;
    QCoro::Task<CaptureResponse> stopWebRtc();
    QCoro::Task<CaptureResponse> setWebRtcCodec(QString codec);
    QCoro::Task<CaptureResponse> startAlwaysOn(QString accessToken, QString deviceName, QString refreshToken,
                                               QString signalingUrl);
    QCoro::Task<CaptureResponse> getStoredIdentity();
    QCoro::Task<CaptureResponse> getWebRtcStatus();

private:
    using Completer = std::shared_ptr<AsyncResult<CaptureResponse>>;
    struct Request {
        CaptureServiceCommand command;
        Completer completer;
    };
    struct Life {
        bool alive = true;
    };

    static QCoro::Task<> runConnectAttempt(CaptureServiceClient* self, std::shared_ptr<Life> life,
                                           std::uint64_t generation, std::shared_ptr<AsyncResult<bool>> attempt);
    QCoro::Task<bool> connectOnce(std::shared_ptr<Life> life, std::uint64_t generation);
    void install(QTcpSocket* socket, std::uint64_t generation);
    void onReadyRead(QTcpSocket* socket, std::uint64_t generation);
    void onSocketEnded(QTcpSocket* socket, std::uint64_t generation, bool closed, const QString& error);
    void handleData(QByteArray chunk);
    void forgetSocket();

    QCoro::Task<CaptureResponse> request(CaptureServiceCommand command);
    void startDraining();
    static QCoro::Task<> drain(CaptureServiceClient* self, std::shared_ptr<Life> life);
    void send(const CaptureServiceCommand& command);

    void abortProtocol(const QString& reason);
    void failPendingRequests(const QString& error);

    Clock& clock_;
    const CaptureServiceClientOptions options_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();

    QTcpSocket* socket_ = nullptr;
    std::vector<QMetaObject::Connection> subscription_;
    std::shared_ptr<AsyncResult<bool>> pendingConnect_;
    // Settled when the client goes, so that an attempt waiting for its socket ends.
    std::shared_ptr<AsyncResult<std::optional<QString>>> connectOutcome_;
    std::uint64_t connectGeneration_ = 0;
    bool connected_ = false;
    bool capturing_ = false;
    CaptureServiceReceiver receiver_;

    Completer inFlight_;
    std::deque<Request> requestQueue_;
    bool draining_ = false;
};

}  // namespace lumaris::app
