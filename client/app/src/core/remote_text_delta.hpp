#pragma once

#include <QString>

namespace lumaris::app {

// The remote view types text through a hidden single-line buffer that starts with one zero-width
// space, so that a backspace in an otherwise empty buffer still changes it. Characters here are
// user-perceived characters (extended grapheme clusters): an emoji of several code points is one.

inline constexpr char16_t kRemoteImeBufferSeed = u'\u200B';
inline constexpr qsizetype kRemoteImeBufferReseedLength = 128;

// What to type to turn the previous buffer text into the current one: characters to erase from
// the end, then text to insert.
struct RemoteTextDelta {
    qsizetype deleteCount = 0;
    QString insertText;

    bool operator==(const RemoteTextDelta&) const = default;
};

RemoteTextDelta computeRemoteTextDelta(const QString& previous, const QString& current);

// Never during a composition; otherwise when the buffer has grown long or ends in white space.
bool shouldReseedRemoteImeBuffer(bool isComposing, const QString& text);

// The buffer's text without its seed.
QString remoteTextFromImeValue(const QString& text);

}  // namespace lumaris::app
