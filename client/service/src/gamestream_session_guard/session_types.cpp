/*
 * Joins two 16-byte values into one 32-byte secret: the video key fills bytes 0 to 15, the IV 16
 * to 31.
 */
#include "gamestream_session_guard/session_types.hpp"

#include <algorithm>

namespace lumaris::service {

SecretBytes<32> SessionSecrets::control_secret() const {
    SecretBytes<32> secret;
    const auto out = secret.mutable_span();
    std::ranges::copy(video_key.span(), out.begin());
    std::ranges::copy(iv.span(), out.begin() + 16);
    return secret;
}

}  // namespace lumaris::service
