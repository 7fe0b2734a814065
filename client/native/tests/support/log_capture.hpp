#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "native_log.hpp"

namespace lumaris::native::testing {

// Captures what the library logs (every level, no colour) while it lives. The log output is
// installed once per process and writes to standard output, so the capture redirects that.
class LogCapture {
public:
    LogCapture() {
        service::log::install_stdout({.colour = false, .directives = "trace"});
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~LogCapture() {
        std::fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::fflush(stdout);
        // pread leaves the offset that the redirected output writes at alone.
        std::string captured;
        char chunk[4096];
        for (ssize_t n; (n = pread(fileno(file_), chunk, sizeof(chunk), static_cast<off_t>(captured.size()))) > 0;) {
            captured.append(chunk, static_cast<std::size_t>(n));
        }
        return captured;
    }

    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    int saved_stdout_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace lumaris::native::testing
