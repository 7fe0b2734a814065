#pragma once

#include <QString>

#include <expected>
#include <functional>

#include "host/gamestream_publication.hpp"

namespace lumaris::app {

// Every address of every IPv4 interface of the host, loopback and link-local ones left out.
std::expected<Ipv4AddressSet, QString> systemHostIpv4Addresses();

using HostIpv4AddressSource = std::function<std::expected<Ipv4AddressSet, QString>()>;

}  // namespace lumaris::app
