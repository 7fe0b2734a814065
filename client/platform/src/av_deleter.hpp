#pragma once

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace lumaris::platform {

// Frees libavcodec's objects, as the deleter of the pointers that own them.
struct AvDeleter {
    void operator()(AVCodecContext* context) const;
    void operator()(AVFrame* frame) const;
    void operator()(AVPacket* packet) const;
};

}  // namespace lumaris::platform
