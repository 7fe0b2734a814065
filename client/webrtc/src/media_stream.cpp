/*
 * Keeps a stream's tracks in the order they were added and finds them by id or kind. Duplicates
 * are recognised by pointer, not id, so two tracks may share an id and trackById returns the
 * first.
 */
#include "media_stream.hpp"

#include <algorithm>

namespace lumaris::webrtc {

void MediaStream::addTrack(std::shared_ptr<MediaStreamTrack> track) {
    if (!track || std::ranges::find(tracks_, track) != tracks_.end()) return;
    tracks_.push_back(std::move(track));
}

std::shared_ptr<MediaStreamTrack> MediaStream::trackById(const std::string& id) const {
    const auto found = std::ranges::find_if(tracks_, [&](const auto& track) { return track->id() == id; });
    return found != tracks_.end() ? *found : nullptr;
}

void MediaStream::dispose() {
    // Stopped explicitly, since other holders may keep a track alive after the list is cleared.
    for (const auto& track : tracks_) track->stop();
    tracks_.clear();
}

std::vector<std::shared_ptr<MediaStreamTrack>> MediaStream::tracksOf(MediaKind kind) const {
    std::vector<std::shared_ptr<MediaStreamTrack>> matching;
    std::ranges::copy_if(tracks_, std::back_inserter(matching),
                         [&](const auto& track) { return track->kind() == kind; });
    return matching;
}

}  // namespace lumaris::webrtc
