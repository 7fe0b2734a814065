#pragma once

namespace lumaris::program::testing {

// True when this test program runs in a network namespace of its own (loopback and one private
// address), entered before main() so that every thread and child process shares it. The
// program's built-in STUN servers are public: the instances, the service double and their X
// servers must reach nothing beyond this namespace. Needs root; false otherwise.
bool inPrivateNetwork();

}  // namespace lumaris::program::testing
