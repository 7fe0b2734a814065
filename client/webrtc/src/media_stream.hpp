#pragma once

#include "media_stream_track.hpp"

#include <memory>
#include <string>
#include <vector>

namespace lumaris::webrtc {

// A named group of tracks, local or remote. Lives on its owner's thread.
class MediaStream {
public:
    explicit MediaStream(std::string id) : id_(std::move(id)) {}

    const std::string& id() const { return id_; }

    // Adding a track that is already in the stream, or a null track, changes nothing.
    void addTrack(std::shared_ptr<MediaStreamTrack> track);
    std::shared_ptr<MediaStreamTrack> trackById(const std::string& id) const;

    const std::vector<std::shared_ptr<MediaStreamTrack>>& tracks() const { return tracks_; }
    std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks() const { return tracksOf(MediaKind::Video); }
    std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks() const { return tracksOf(MediaKind::Audio); }

    // Stops every track and empties the stream.
    void dispose();

private:
    std::vector<std::shared_ptr<MediaStreamTrack>> tracksOf(MediaKind kind) const;

    std::string id_;
    std::vector<std::shared_ptr<MediaStreamTrack>> tracks_;
};

}  // namespace lumaris::webrtc
