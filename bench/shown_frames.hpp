#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumaris::bench {

using Seconds = std::chrono::duration<double>;

// A picture of the frame counter that a screen showed, from when it first showed it: its frame's
// number, or none when it was corrupted.
struct ShownFrame {
    Seconds at;
    std::optional<std::uint16_t> frame;
};

// A span of a run, from its start.
struct Span {
    Seconds from;
    Seconds to;
};

// What a person saw of a moving picture, from the frames a screen showed in order. The picture
// moves when a clean frame with a new number shows: a corrupted frame is no movement.
class ShownFrames {
public:
    explicit ShownFrames(const std::vector<ShownFrame>& frames);

    // Every picture shown in `span`, clean or not, per second.
    double framesPerSecond(Span span) const;
    // The moves in `span`, per second.
    double movesPerSecond(Span span) const;
    // The share of the pictures shown in `span` that were corrupted, in percent.
    double corruptedPercent(Span span) const;
    // The longest time in `span` without a move, its ends counting as the ends of a freeze.
    Seconds longestFreeze(Span span) const;
    // How long after `span` began the picture first moved; none when it did not in `span`.
    std::optional<Seconds> firstMove(Span span) const;
    // How long after `span` began the picture first moved at `rate` moves per second for a second;
    // none when it did not in `span`.
    std::optional<Seconds> fullRate(Span span, double rate) const;
    // How long after `span` began the picture started to move and kept moving until the span's
    // end: at least `rate` moves per second from then on, and no freeze longer than `freeze`;
    // none when it did not.
    std::optional<Seconds> steadilyMoving(Span span, double rate, Seconds freeze) const;

private:
    // The moves in `span`, in order.
    std::vector<Seconds> movesIn(Span span) const;

    const std::vector<ShownFrame>& frames_;
    std::vector<Seconds> moves_;
};

}  // namespace lumaris::bench
