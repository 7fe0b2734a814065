/*
 * Compares and inspects the hidden input buffer in whole grapheme clusters, so that one erased
 * character matches what the user sees as one. The delta keeps the common prefix and retypes
 * everything after it.
 */
#include "core/remote_text_delta.hpp"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace lumaris::app {
namespace {

QStringList graphemeClusters(const QString& text) {
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        clusters.append(text.mid(start, end - start));
        start = end;
    }
    return clusters;
}

}  // namespace

RemoteTextDelta computeRemoteTextDelta(const QString& previous, const QString& current) {
    const QStringList before = graphemeClusters(previous);
    const QStringList after = graphemeClusters(current);
    // From "abcd" to "abxd" the common prefix is 2, so 2 characters are erased and "xd" is typed.
    const auto [beforeEnd, afterEnd] = std::ranges::mismatch(before, after);
    const qsizetype common = beforeEnd - before.begin();
    return {.deleteCount = before.size() - common, .insertText = after.mid(common).join(QString())};
}

bool shouldReseedRemoteImeBuffer(bool isComposing, const QString& text) {
    if (isComposing) return false;
    const QStringList clusters = graphemeClusters(text);
    if (clusters.size() >= kRemoteImeBufferReseedLength) return true;
    if (clusters.isEmpty()) return false;
    // Qt does not count the zero-width space as white space, so a buffer holding only the seed is
    // left alone.
    return clusters.last().trimmed().isEmpty();
}

QString remoteTextFromImeValue(const QString& text) {
    return text.startsWith(kRemoteImeBufferSeed) ? text.mid(1) : text;
}

}  // namespace lumaris::app
