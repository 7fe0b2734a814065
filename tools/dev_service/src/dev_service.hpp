#pragma once

#include <QTcpSocket>

#include <optional>

#include "api_areas.hpp"
#include "signaling_broker.hpp"

namespace lumaris::dev_service {

// The local double of the remote service: its REST areas behind one router, every request
// (but the test controls) recorded, scripted faults applied first; and its signaling broker.
class DevService {
public:
    explicit DevService(DevServiceOptions options);

    HttpResponse handle(const HttpRequest& request);
    // A WebSocket upgrade: taken over by the signaling broker, or refused with the response.
    std::optional<HttpResponse> upgrade(QTcpSocket* socket, const HttpRequest& request, QByteArray pending);

private:
    DevServiceOptions options_;
    RequestJournal journal_;
    FaultPlan faults_;
    AccountRegistry accounts_;
    AuthorizationCodes codes_;
    SignalingBroker signaling_{accounts_};
    Router router_;
};

}  // namespace lumaris::dev_service
