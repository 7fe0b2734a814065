/*
 * Finds the handler for a request by walking the routes in the order they were added, and builds
 * the JSON answers that handlers and the router itself give. The first route that fits both path
 * and method wins, so an exact path must be added before a prefix of the same method that covers
 * it.
 */
#include "router.hpp"

#include <QJsonDocument>

namespace lumaris::dev_service {

void Router::add(QByteArray method, QString path, Handler handler) {
    routes_.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void Router::addPrefix(QByteArray method, QString prefix, Handler handler) {
    routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

bool Router::Route::matches(const QString& requestPath) const {
    // A prefix needs at least one more character after it: "/items/" matches "/items/7" but not
    // "/items/" itself.
    return prefix ? requestPath.startsWith(path) && requestPath.size() > path.size() : requestPath == path;
}

HttpResponse Router::dispatch(const HttpRequest& request) const {
    bool pathKnown = false;
    for (const Route& route : routes_) {
        if (!route.matches(request.path)) continue;
        if (route.method == request.method) return route.handler(request);
        // The search goes on, because a later route may have the same path with the right method.
        pathKnown = true;
    }
    return pathKnown ? errorResponse(405, QStringLiteral("Method not allowed"))
                     : errorResponse(404, QStringLiteral("Not found"));
}

HttpResponse jsonResponse(int status, const QJsonObject& body) {
    return HttpResponse{.status = status, .body = QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

HttpResponse errorResponse(int status, const QString& message) {
    return jsonResponse(status, QJsonObject{{QStringLiteral("message"), message}});
}

}  // namespace lumaris::dev_service
