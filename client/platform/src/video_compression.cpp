/*
 * Looks up one parameter set of a compressed frame; an index past the end still reports the count,
 * so callers can learn it that way.
 */
#include "video_compression.hpp"

namespace lumaris::platform {

EncodedSample::ParameterSet EncodedSample::parameter_set(std::size_t index) const {
    if (!has_format) return {compression_status::kParameterError, {}, 0, 0};
    if (index >= parameter_sets.size()) {
        return {compression_status::kValueNotAvailable, {}, parameter_sets.size(), nal_length_size};
    }
    return {compression_status::kOk, parameter_sets[index], parameter_sets.size(), nal_length_size};
}

}  // namespace lumaris::platform
