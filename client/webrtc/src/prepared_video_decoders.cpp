/*
 * Makes sets of video decoding elements on a background thread and hands each set out once. The
 * constructor's thread fills made_ under mutex_, keyed by encoding name, and take() empties it.
 * decodingFactories() fixes the order of the elements, on which their users rely.
 */
#include "prepared_video_decoders.hpp"

#include <array>

namespace lumaris::webrtc {

// The result points into the strings of codec, which must outlive it.
std::vector<const char*> decodingFactories(const ReceiveCodec& codec) {
    // Raw media after the decoder: I420 pictures, or sound with a volume that mutes it.
    static constexpr std::array<const char*, 1> kVideoTail{"videoconvert"};
    // The volume element has to stay last, because ReceiveChain takes the last element as the mute
    // control.
    static constexpr std::array<const char*, 3> kAudioTail{"audioconvert", "audioresample", "volume"};
    std::vector<const char*> factories{codec.depayloader.c_str()};
    if (!codec.parser.empty()) factories.push_back(codec.parser.c_str());
    factories.push_back(codec.decoder.c_str());
    if (codec.kind == MediaKind::Video) {
        factories.insert(factories.end(), kVideoTail.begin(), kVideoTail.end());
    } else {
        factories.insert(factories.end(), kAudioTail.begin(), kAudioTail.end());
    }
    return factories;
}

PreparedVideoDecoders::PreparedVideoDecoders()
    : thread_([this](std::stop_token stop) {
          for (const ReceiveCodec& codec : installedReceiveCodecs()) {
              if (codec.kind != MediaKind::Video) continue;
              std::vector<gst::Ref<GstElement>> elements;
              for (const char* factory : decodingFactories(codec)) {
                  if (stop.stop_requested()) return;
                  elements.push_back(gst::makeElement(factory));
                  if (!elements.back()) break;
              }
              // A codec with an element that cannot be made is left out whole.
              if (!elements.back()) continue;
              // Locked only for the insertion, so take() never waits for a plug-in to load.
              std::lock_guard lock(mutex_);
              made_.emplace(codec.encodingName, std::move(elements));
          }
      }) {}

PreparedVideoDecoders::~PreparedVideoDecoders() = default;

std::vector<gst::Ref<GstElement>> PreparedVideoDecoders::take(const ReceiveCodec& codec) {
    std::lock_guard lock(mutex_);
    const auto found = made_.find(codec.encodingName);
    if (found == made_.end()) return {};
    auto elements = std::move(found->second);
    made_.erase(found);
    return elements;
}

}  // namespace lumaris::webrtc
