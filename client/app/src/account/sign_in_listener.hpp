#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "core/clock.hpp"

namespace lumaris::app {

// The HTTP listener that receives the browser during one desktop sign-in, on 127.0.0.1 only:
//   "/heartbeat"                   204, records a heartbeat
//   "/cancel"                      204, cancels the sign-in
//   a query with code/error/state  the first is the redirect (answered with the result page), later ones 409
//   "/"                            the guide page, counts as a heartbeat
//   anything else                  404
// Closing it (destroying it) stops accepting at once and lets answers already written reach the
// browser. Lives on the UI thread.
class SignInListener {
public:
    static constexpr quint16 kPort = 9298;

    struct Handlers {
        // The redirect's query; answers whether it carries a code that counts, which picks the
        // success or the failure page.
        std::function<bool(const QUrlQuery& query)> redirect;
        std::function<void()> cancel;
    };

    SignInListener(Clock& clock, QByteArray guidePage, Handlers handlers);
    ~SignInListener();

    SignInListener(const SignInListener&) = delete;
    SignInListener& operator=(const SignInListener&) = delete;

    // Binds 127.0.0.1:9298; the error text when that fails.
    std::expected<void, QString> listen();

    bool guidePageServed() const;
    std::chrono::steady_clock::time_point lastHeartbeat() const;

private:
    class Server;

    std::unique_ptr<Server> server_;
};

}  // namespace lumaris::app
