#pragma once

#include <QTemporaryDir>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "dev_service_process.hpp"
#include "program_instance.hpp"

namespace lumaris::program::testing {

// A host and a viewer against one service double on this network's loopback. Signaling runs over
// TLS, as the GameStream path needs: both instances and their stand-in browser trust the double's
// own certificate, which `directory` keeps.
struct InstancePair {
    std::unique_ptr<app::testing::DevServiceProcess> service;
    std::unique_ptr<ProgramInstance> host;
    std::unique_ptr<ProgramInstance> viewer;

    static std::expected<InstancePair, std::string> make(const QTemporaryDir& directory);
    // Why a pair cannot run here: no network namespace of its own (root), the fixed sign-in port
    // held by another program, or one of `tools` missing; none when it can.
    static std::optional<std::string> unavailable(std::initializer_list<const char*> tools);
};

// After a failure: keeps `directory` with both screens and both consoles in it for a look, and
// says where.
void keepForALook(QTemporaryDir& directory, ProgramInstance& host, ProgramInstance& viewer);

// Whether the host has published its GameStream endpoint at `service` within `limit`.
bool hostPublishedGameStream(app::testing::DevServiceProcess& service,
                             std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace lumaris::program::testing
