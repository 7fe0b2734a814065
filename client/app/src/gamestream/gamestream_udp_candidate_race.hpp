#pragma once

#include <QHostAddress>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_udp_target.hpp"

namespace lumaris::app {

// The media-ready message of one setup sent to every candidate at once: the first candidate
// whose control endpoint answers it with an authenticated acknowledgement wins. Until then only
// the candidates' control endpoints may reach the control socket.
class GameStreamUdpCandidateRace {
public:
    // The candidates are normalised; none at all is an argument error.
    static std::expected<GameStreamUdpCandidateRace, GameStreamError> create(
        const std::vector<GameStreamUdpTarget>& candidates, std::int64_t generation, std::uint32_t sequence);

    std::uint32_t sequence() const { return sequence_; }
    const std::vector<GameStreamUdpTarget>& candidates() const { return candidates_; }

    // Open (neither cancelled nor won), of this generation, and the source is a candidate's
    // control endpoint.
    bool permitsSource(std::int64_t generation, const QHostAddress& address, quint16 port) const;
    // For an authenticated acknowledgement of the race's own sequence from a permitted source:
    // the first candidate with that control endpoint becomes the winner and is answered.
    std::optional<GameStreamUdpTarget> acceptAuthenticatedAck(std::int64_t generation, const QHostAddress& address,
                                                              quint16 port, std::uint32_t sequence);
    void cancel() { cancelled_ = true; }

private:
    GameStreamUdpCandidateRace(std::vector<GameStreamUdpTarget> candidates, std::int64_t generation,
                               std::uint32_t sequence);

    const GameStreamUdpTarget* candidateAt(const QHostAddress& address, quint16 port) const;

    std::vector<GameStreamUdpTarget> candidates_;
    std::int64_t generation_;
    std::uint32_t sequence_;
    std::optional<GameStreamUdpTarget> winner_;
    bool cancelled_ = false;
};

}  // namespace lumaris::app
