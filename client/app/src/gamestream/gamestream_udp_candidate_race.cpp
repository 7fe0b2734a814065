/*
 * Picks one target out of several by the first acceptable acknowledgement. create is the only way
 * in and guarantees a non-empty, normalised list. An acknowledgement must then match the
 * generation, a candidate's control endpoint and the sequence. Winning or cancelling closes the
 * race for good, after which no source is permitted.
 */
#include "gamestream/gamestream_udp_candidate_race.hpp"

namespace lumaris::app {

std::expected<GameStreamUdpCandidateRace, GameStreamError> GameStreamUdpCandidateRace::create(
    const std::vector<GameStreamUdpTarget>& candidates, std::int64_t generation, std::uint32_t sequence) {
    auto normalized = normalizeGameStreamUdpTargets(candidates);
    if (!normalized) return std::unexpected(normalized.error());
    if (normalized->empty()) {
        return std::unexpected(
            GameStreamError::argument(QStringLiteral("candidates"), QStringLiteral("must not be empty")));
    }
    return GameStreamUdpCandidateRace(std::move(*normalized), generation, sequence);
}

GameStreamUdpCandidateRace::GameStreamUdpCandidateRace(std::vector<GameStreamUdpTarget> candidates,
                                                       std::int64_t generation, std::uint32_t sequence)
    : candidates_(std::move(candidates)), generation_(generation), sequence_(sequence) {}

const GameStreamUdpTarget* GameStreamUdpCandidateRace::candidateAt(const QHostAddress& address, quint16 port) const {
    for (const GameStreamUdpTarget& candidate : candidates_) {
        if (candidate.controlPort == port && QHostAddress(candidate.host).isEqual(address)) return &candidate;
    }
    return nullptr;
}

bool GameStreamUdpCandidateRace::permitsSource(std::int64_t generation, const QHostAddress& address,
                                               quint16 port) const {
    return !cancelled_ && !winner_ && generation == generation_ && candidateAt(address, port) != nullptr;
}

std::optional<GameStreamUdpTarget> GameStreamUdpCandidateRace::acceptAuthenticatedAck(std::int64_t generation,
                                                                                      const QHostAddress& address,
                                                                                      quint16 port,
                                                                                      std::uint32_t sequence) {
    // Authentication is the caller's duty; only origin and sequence are tested here. A repeated
    // acknowledgement gets nothing, because the winner is already set.
    if (!permitsSource(generation, address, port) || sequence != sequence_) return std::nullopt;
    // The dereference relies on permitsSource having just found a candidate for this same
    // endpoint.
    winner_ = *candidateAt(address, port);
    return winner_;
}

}  // namespace lumaris::app
