#pragma once

#include <QTemporaryDir>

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
};

// What keeps a pair from running here: no network namespace of its own (root), another program on
// the fixed sign-in port, or one of `tools` missing; nothing when it can run.
std::optional<std::string> instancePairUnavailable(std::initializer_list<const char*> tools);

}  // namespace lumaris::program::testing
