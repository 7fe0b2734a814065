/*
 * Hands each libavcodec object to its matching free function; those functions take the pointer's
 * address and null it, which here changes just the by-value parameter.
 */
#include "av_deleter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace lumaris::platform {

void AvDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void AvDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void AvDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

}  // namespace lumaris::platform
