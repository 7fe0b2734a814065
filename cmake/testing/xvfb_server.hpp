#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lumaris::testing {

// Asks a child process to end, and kills it when it has not ended within five seconds.
inline void end_child(pid_t pid) {
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// An Xvfb server on a display number it picks itself (-displayfd), stopped with the object.
class XvfbServer {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    static std::optional<std::string> find_program(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
        for (std::string directory; std::getline(directories, directory, ':');) {
            const auto candidate = directory + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

    // The display's name; empty when Xvfb is not installed or does not come up within 30 seconds, as
    // long as a loaded machine can take to start one beside the tests that run alongside.
    static std::optional<std::string> start(XvfbServer& server, int width = kWidth, int height = kHeight) {
        const auto program = find_program("Xvfb");
        if (!program) return std::nullopt;
        int ready[2];
        if (pipe(ready) != 0) return std::nullopt;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const auto fd = std::to_string(ready[1]);
        const auto screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> arguments = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&server.pid_, program->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        if (spawned != 0) {
            server.pid_ = -1;
            close(ready[0]);
            return std::nullopt;
        }

        std::string number;
        pollfd readable{ready[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&readable, 1, 100) <= 0) continue;
            char chunk[16];
            const auto n = read(ready[0], chunk, sizeof(chunk));
            if (n <= 0) break;
            number.append(chunk, static_cast<std::size_t>(n));
        }
        close(ready[0]);
        if (number.find('\n') == std::string::npos) return std::nullopt;
        return ":" + number.substr(0, number.find('\n'));
    }

    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    ~XvfbServer() {
        if (pid_ > 0) end_child(pid_);
    }

    // Stops and resumes the server's process, as a server that hangs would stop answering.
    void freeze() const { kill(pid_, SIGSTOP); }
    void thaw() const { kill(pid_, SIGCONT); }

private:
    pid_t pid_ = -1;
};

}  // namespace lumaris::testing
