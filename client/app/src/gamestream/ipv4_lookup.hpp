#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>

#include "core/clock.hpp"

namespace lumaris::app {

// The IPv4 addresses of a host name, or the address itself when it is an IPv4 literal; empty when
// the lookup failed or `limit` on `clock` passed first. `clock` must outlive the call.
QCoro::Task<QList<QHostAddress>> lookupIpv4Addresses(Clock& clock, QString host, std::chrono::milliseconds limit);

}  // namespace lumaris::app
