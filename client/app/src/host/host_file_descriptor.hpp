#pragma once

#include <unistd.h>

#include <utility>

namespace lumaris::app {

// Owns one file descriptor of the file service; closes it when it goes.
class HostFileDescriptor {
public:
    HostFileDescriptor() = default;
    explicit HostFileDescriptor(int fd) : fd_(fd) {}
    HostFileDescriptor(HostFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HostFileDescriptor& operator=(HostFileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    HostFileDescriptor(const HostFileDescriptor&) = delete;
    HostFileDescriptor& operator=(const HostFileDescriptor&) = delete;
    ~HostFileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // The result of close(), 0 when nothing was open.
    int reset() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
    int fd_ = -1;
};

}  // namespace lumaris::app
