#pragma once

// Internal.

#include <atomic>
#include <cstddef>

namespace lumaris::webrtc {

// The SCTP engine under webrtcbin hands a message larger than its partial-delivery point (just
// above 64 KiB) to the channel in pieces, with nothing that marks where the message ends; every
// piece but the last is larger than 64 KiB. So a piece over `limit` starts or continues a message
// that is refused whole, and the first piece within `limit` after it is that message's last. Only
// a peer that ignores the announced limit meets the guesses this takes: a message over the limit
// that came whole takes the next one with it, and a last piece that the engine hands over after
// the next message (it can) counts as one more refused message, which takes a few more with it.
// No piece over the limit is ever delivered. One channel's pieces arrive one at a time, on GStreamer's thread.
class WholeMessageFilter {
public:
    enum class Verdict { Deliver, RefuseMessage, DropPiece };

    explicit WholeMessageFilter(std::size_t limit) : limit_(limit) {}

    Verdict take(std::size_t pieceBytes) {
        if (pieceBytes > limit_) {
            return insideRefused_.exchange(true) ? Verdict::DropPiece : Verdict::RefuseMessage;
        }
        return insideRefused_.exchange(false) ? Verdict::DropPiece : Verdict::Deliver;
    }

private:
    const std::size_t limit_;
    std::atomic<bool> insideRefused_{false};
};

}  // namespace lumaris::webrtc
