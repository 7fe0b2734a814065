/*
 * Turns the pictures a screen showed into figures for how smoothly it moved. The constructor
 * reduces them once to the times of the moves; the movement figures work on the part of those that
 * lies in a span, while the picture rate and the corrupted share count the full list. Pictures
 * must come in time order, since the gaps and the binary search rely on it.
 */
#include "shown_frames.hpp"

#include <algorithm>

namespace lumaris::bench {
namespace {

bool within(Seconds at, Span span) {
    return at >= span.from && at < span.to;
}

}  // namespace

// Keeps a reference to `frames`, so the caller's vector must outlive this object.
ShownFrames::ShownFrames(const std::vector<ShownFrame>& frames) : frames_(frames) {
    std::optional<std::uint16_t> last;
    for (const ShownFrame& shown : frames) {
        // A corrupted picture leaves `last` alone: frames 5, none, 5, 6 give two moves, at the
        // first 5 and at 6.
        if (!shown.frame || shown.frame == last) continue;
        moves_.push_back(shown.at);
        last = shown.frame;
    }
}

std::vector<Seconds> ShownFrames::movesIn(Span span) const {
    std::vector<Seconds> moves;
    std::ranges::copy_if(moves_, std::back_inserter(moves), [&](Seconds at) { return within(at, span); });
    return moves;
}

double ShownFrames::framesPerSecond(Span span) const {
    const auto shown = std::ranges::count_if(frames_, [&](const ShownFrame& frame) { return within(frame.at, span); });
    return double(shown) / (span.to - span.from).count();
}

double ShownFrames::movesPerSecond(Span span) const {
    return double(movesIn(span).size()) / (span.to - span.from).count();
}

double ShownFrames::corruptedPercent(Span span) const {
    const auto shown = std::ranges::count_if(frames_, [&](const ShownFrame& frame) { return within(frame.at, span); });
    const auto corrupted =
        std::ranges::count_if(frames_, [&](const ShownFrame& frame) { return within(frame.at, span) && !frame.frame; });
    return shown == 0 ? 0.0 : 100.0 * double(corrupted) / double(shown);
}

Seconds ShownFrames::longestFreeze(Span span) const {
    Seconds longest{0};
    Seconds since = span.from;
    for (const Seconds at : movesIn(span)) {
        longest = std::max(longest, at - since);
        since = at;
    }
    // Moves at 2, 3 and 9 s in a span of 0 to 10 s give 6 s; without moves it is the whole span.
    return std::max(longest, span.to - since);
}

std::optional<Seconds> ShownFrames::firstMove(Span span) const {
    const auto moves = movesIn(span);
    if (moves.empty()) return std::nullopt;
    return moves.front() - span.from;
}

std::optional<Seconds> ShownFrames::fullRate(Span span, double rate) const {
    const auto moves = movesIn(span);
    for (auto start = moves.begin(); start != moves.end(); ++start) {
        const Seconds windowEnd = *start + Seconds(1);
        // Later windows end later still, so none of them would fit either.
        if (windowEnd > span.to) break;
        const auto inWindow = std::lower_bound(start, moves.end(), windowEnd) - start;
        if (double(inWindow) >= rate) return *start - span.from;
    }
    return std::nullopt;
}

std::optional<Seconds> ShownFrames::steadilyMoving(Span span, double rate, Seconds freeze) const {
    const auto moves = movesIn(span);
    // From the last move back: the longest freeze from each move to the span's end.
    std::optional<Seconds> earliest;
    Seconds longest = span.to - (moves.empty() ? span.from : moves.back());
    for (auto index = moves.size(); index-- > 0;) {
        if (index + 1 < moves.size()) longest = std::max(longest, moves[index + 1] - moves[index]);
        // `longest` only grows on the way back, so no earlier move can qualify.
        if (longest > freeze) break;
        const Seconds rest = span.to - moves[index];
        // A shortfall here does not end the search, as earlier moves can still lift the average:
        // at rate 2 with the span ending at 4 s, a lone move at 3.4 s falls short (1 < 1.2), but
        // one more at 3.2 s suffices (2 >= 1.6).
        if (double(moves.size() - index) >= rate * rest.count()) earliest = moves[index] - span.from;
    }
    return earliest;
}

}  // namespace lumaris::bench
