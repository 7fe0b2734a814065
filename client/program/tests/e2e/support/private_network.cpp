#include "private_network.hpp"

#include <sched.h>

#include <cstdlib>

namespace lumaris::program::testing {
namespace {

// Loopback, and one private address on a link whose other end stays here too: WebRTC offers no
// candidates on loopback, so the instances meet on that address, inside this namespace. The
// default route through a gateway nobody holds is what a LAN host has: the GameStream host
// advertises the address of its default route and does not start without one.
bool configure() {
    return std::system(
               "ip link set lo up && ip link add lumaris0 type veth peer name lumaris1 && "
               "ip addr add 10.77.0.1/24 dev lumaris0 && ip link set lumaris0 up && "
               "ip link set lumaris1 up && ip route add default via 10.77.0.254") == 0;
}

// Runs during static initialisation, while the process has one thread: a namespace entered later
// would hold only the calling thread.
const bool entered = unshare(CLONE_NEWNET) == 0 && configure();

}  // namespace

bool inPrivateNetwork() {
    return entered;
}

}  // namespace lumaris::program::testing
