#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "native_log.hpp"

namespace lumaris::service::testing_support {

// Captures what the library logs at debug level and above for `target` from construction until
// `text` is first read. One at a time per process.
class CapturedLog {
public:
    explicit CapturedLog(std::string_view target) {
        log::install_stdout({.colour = false, .directives = std::string(target) + "=debug"});
        ::testing::internal::CaptureStdout();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() { text(); }

    const std::string& text() {
        if (!taken_) {
            output_ = ::testing::internal::GetCapturedStdout();
            taken_ = true;
        }
        return output_;
    }
    bool contains(std::string_view line) { return text().find(line) != std::string::npos; }

private:
    bool taken_ = false;
    std::string output_;
};

}  // namespace lumaris::service::testing_support
