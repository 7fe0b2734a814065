#pragma once

#include <QString>

namespace lumaris::app {

// Composes runs of Hangul compatibility jamo (U+3131 to U+3163), as some input methods deliver
// them, into precomposed syllables, greedily from left to right; compound vowels and finals are
// formed from two jamo typed one after the other. Everything else passes unchanged.
QString composeRemoteHangulJamo(const QString& text);

}  // namespace lumaris::app
