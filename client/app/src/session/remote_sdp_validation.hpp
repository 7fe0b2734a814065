#pragma once

#include <QString>

#include <expected>

namespace lumaris::app {

// Limits of a host's offer before it reaches the WebRTC engine.
inline constexpr qsizetype kMaximumRemoteSdpLength = 262144;
inline constexpr qsizetype kMaximumRemoteSdpLines = 4096;
inline constexpr qsizetype kMaximumRemoteSdpLineLength = 16384;
inline constexpr int kMaximumRemoteSdpMediaSections = 32;

// Nothing when the offer keeps every limit; otherwise the text of the first limit it breaks.
std::expected<void, QString> validateRemoteSdpForNative(const QString& sdp);

// Lines (split at line feed) that begin with "m=".
int countRemoteSdpMediaSections(const QString& sdp);

}  // namespace lumaris::app
