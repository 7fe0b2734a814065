#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "native_log.hpp"

namespace lumaris::service::testing_support {

// The library's log lines of one test, read back from standard output: the control channel's
// records at DEBUG and above are written there while the test runs. A failed test shows them.
class StdoutLog {
public:
    StdoutLog() {
        log::install_stdout({.colour = false, .directives = "lumaris_service::gamestream=debug"});
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    StdoutLog(const StdoutLog&) = delete;
    StdoutLog& operator=(const StdoutLog&) = delete;
    ~StdoutLog() {
        const auto captured = text();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::fclose(file_);
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", captured.c_str());
    }

    std::string text() const {
        std::fflush(stdout);
        std::string captured;
        char chunk[4096];
        for (off_t offset = 0;;) {
            const auto got = pread(fileno(file_), chunk, sizeof chunk, offset);
            if (got <= 0) break;
            captured.append(chunk, static_cast<std::size_t>(got));
            offset += got;
        }
        return captured;
    }

    std::size_t count(std::string_view line) const {
        const auto captured = text();
        std::size_t found = 0;
        for (auto at = captured.find(line); at != std::string::npos; at = captured.find(line, at + line.size())) {
            ++found;
        }
        return found;
    }
    bool contains(std::string_view line) const { return count(line) > 0; }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace lumaris::service::testing_support
