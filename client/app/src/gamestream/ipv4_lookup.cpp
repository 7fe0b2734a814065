/*
 * Resolves a host to its IPv4 addresses within a time limit. The lookup's callback and a timer
 * both settle one shared result, on which the coroutine waits.
 */
#include "gamestream/ipv4_lookup.hpp"

#include <QHostInfo>
#include <QObject>

#include <memory>

#include "core/async_result.hpp"
#include "core/http_exchange.hpp"

namespace lumaris::app {

QCoro::Task<QList<QHostAddress>> lookupIpv4Addresses(Clock& clock, QString host, std::chrono::milliseconds limit) {
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        // An IPv6 literal gives an empty list without any lookup.
        co_return literal.protocol() == QAbstractSocket::IPv4Protocol ? QList<QHostAddress>{literal}
                                                                      : QList<QHostAddress>{};
    }
    const auto found = std::make_shared<AsyncResult<QList<QHostAddress>>>();
    // Deleted later: the answer may resume this coroutine from inside the context's own slot.
    const std::unique_ptr<QObject, DeleteLater> context(new QObject);
    const int lookup = QHostInfo::lookupHost(host, context.get(), [found](const QHostInfo& info) {
        QList<QHostAddress> ipv4;
        for (const QHostAddress& address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) ipv4.append(address);
        }
        found->settle(ipv4);
    });
    // A timeout gives an empty list, just like a host without IPv4 addresses, so callers cannot
    // tell them apart.
    const auto timer = clock.startTimer(limit, [found] { found->settle({}); });
    auto addresses = co_await AsyncResult<QList<QHostAddress>>::wait(found);
    // Needed when the timer ended the wait and the lookup is still running.
    QHostInfo::abortHostLookup(lookup);
    co_return addresses;
}

}  // namespace lumaris::app
