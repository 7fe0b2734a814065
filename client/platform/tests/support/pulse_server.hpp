/*
 * Runs a private sound server for a test: a child process is spawned with a bare environment, and
 * a socket in a temporary directory tells when it is up. `start` fills an object the caller
 * already owns and returns the address, which it also publishes through a ScopedVariable. The
 * process id, the directory and the variable are recorded as they come into being, so the
 * destructor can undo a start that stopped halfway. Clients must be made after `start`, since the
 * environment leads to this server only from then on.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scoped_variable.hpp"
#include "xvfb_server.hpp"

namespace lumaris::platform::testing {

using lumaris::testing::end_child;
using lumaris::testing::XvfbServer;

// A PulseAudio server of the test's own, in a private runtime directory, with one null sink as
// its default output; stopped with the object. While it lives, PULSE_SERVER names it.
class PulseServer {
public:
    static constexpr char kSink[] = "lumaris_test";

    // Empty when pulseaudio is not installed or does not come up within ten seconds.
    static std::optional<std::string> start(PulseServer& server) {
        const auto program = XvfbServer::find_program("pulseaudio");
        if (!program) return std::nullopt;
        char directory[] = "/tmp/lumaris-pulse-XXXXXX";
        if (mkdtemp(directory) == nullptr) return std::nullopt;
        // mkdtemp has written the final name into the array itself, so it cannot be a string
        // literal. It is stored before later steps can fail, so that the destructor removes the
        // directory.
        server.directory_ = directory;
        const auto socket = server.directory_ + "/native";

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments = {"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no",
                                              "--exit-idle-time=-1", "--disable-shm=yes",
                                              // The sink first: once the socket accepts, the default output is there.
                                              std::string("--load=module-null-sink sink_name=") + kSink,
                                              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
        // This list replaces the inherited environment, so the user's own HOME or PULSE_SERVER
        // does not reach the child.
        std::vector<std::string> environment = {"HOME=" + server.directory_, "XDG_RUNTIME_DIR=" + server.directory_,
                                                "PATH=/usr/bin:/bin"};
        // argv and envp point into the strings above, so neither list may change until posix_spawn
        // has returned.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&server.pid_, program->c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            // After a failed spawn the id means nothing; -1 keeps the destructor from ending some
            // other process.
            server.pid_ = -1;
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts(socket)) {
            // The child may still be running here. pid_ stays set, so the destructor ends it.
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto address = "unix:" + socket;
        server.naming_.emplace("PULSE_SERVER", address.c_str());
        return address;
    }

    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    ~PulseServer() {
        naming_.reset();
        if (pid_ > 0) end_child(pid_);
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

private:
    static bool accepts(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed struct and the -1 keep the path terminated;
        // "/tmp/lumaris-pulse-XXXXXX/native" takes 32 characters, well within the field.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    pid_t pid_ = -1;
    std::string directory_;
    std::optional<ScopedVariable> naming_;
};

}  // namespace lumaris::platform::testing
