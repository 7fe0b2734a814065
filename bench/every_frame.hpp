#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace lumaris::bench {

// Calls `paint` with the frame's number (1, 2, ...) every 1/60 s on a thread of its own while it
// lives, as a video changes a screen.
class EveryFrame {
public:
    explicit EveryFrame(std::function<void(std::uint32_t)> paint)
        : thread_([paint = std::move(paint)](std::stop_token stop) {
              auto next = std::chrono::steady_clock::now();
              for (std::uint32_t frame = 1; !stop.stop_requested(); ++frame) {
                  paint(frame);
                  next += std::chrono::microseconds(16'667);
                  std::this_thread::sleep_until(next);
              }
          }) {}

private:
    std::jthread thread_;
};

}  // namespace lumaris::bench
