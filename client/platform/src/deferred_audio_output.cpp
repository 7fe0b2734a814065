#include "deferred_audio_output.hpp"

namespace lumaris::platform {

DeferredAudioOutput::DeferredAudioOutput(Choose choose, std::function<void(const AudioOutput&)> chosen)
    : choice_(std::async(std::launch::async, [choose = std::move(choose), chosen = std::move(chosen)] {
                  auto output = choose();
                  if (chosen) chosen(*output);
                  return output;
              }).share()) {}

}  // namespace lumaris::platform
