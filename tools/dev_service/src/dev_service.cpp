/*
 * Wires the API areas to one router and passes requests through it. A normal request is recorded,
 * then matched against the scripted faults, then dispatched; upgrades are recorded and go to the
 * signaling broker without consulting the faults.
 */
#include "dev_service.hpp"

namespace lumaris::dev_service {

// Handlers keep references to these members, so router_ is declared last and destroyed first. Both
// the auth API and the authorization page get the same codes_.
DevService::DevService(DevServiceOptions options) : options_(std::move(options)) {
    registerControlApi(router_, journal_, faults_);
    registerConfigApi(router_, options_);
    registerCrashApi(router_);
    registerDiagnosticsApi(router_);
    registerAuthApi(router_, accounts_, codes_, options_);
    registerAuthorizationPage(router_, codes_);
    registerDevicesApi(router_, accounts_);
    registerAccountControlApi(router_, accounts_, options_);
    registerSignalingControlApi(router_, signaling_, options_);
}

std::optional<HttpResponse> DevService::upgrade(QTcpSocket* socket, const HttpRequest& request, QByteArray pending) {
    journal_.record(request);
    return signaling_.upgrade(socket, request, std::move(pending));
}

HttpResponse DevService::handle(const HttpRequest& request) {
    if (request.path.startsWith(u"/_dev/")) return router_.dispatch(request);
    journal_.record(request);
    const std::optional<Fault> fault = faults_.take(request);
    if (!fault) return router_.dispatch(request);
    // A fault without a status still runs the real handler at once, so its side effects are not
    // delayed; only the answer is.
    HttpResponse response = fault->status
                                ? HttpResponse{.status = *fault->status, .body = fault->body, .headers = fault->headers}
                                : router_.dispatch(request);
    response.delay = fault->delay;
    return response;
}

}  // namespace lumaris::dev_service
