#pragma once

#include <QJsonObject>

#include <functional>
#include <vector>

#include "http_message.hpp"

namespace lumaris::dev_service {

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Dispatches a request to the handler of its method and path: an exact path, or a prefix
// registered with addPrefix (for paths that carry an id). 404 for unknown paths, 405 for a known
// path with another method.
class Router {
public:
    void add(QByteArray method, QString path, Handler handler);
    void addPrefix(QByteArray method, QString prefix, Handler handler);

    HttpResponse dispatch(const HttpRequest& request) const;

private:
    struct Route {
        QByteArray method;
        QString path;
        bool prefix = false;
        Handler handler;

        bool matches(const QString& requestPath) const;
    };

    std::vector<Route> routes_;
};

HttpResponse jsonResponse(int status, const QJsonObject& body);
// The service's failure body: {"message": ...}.
HttpResponse errorResponse(int status, const QString& message);

}  // namespace lumaris::dev_service
