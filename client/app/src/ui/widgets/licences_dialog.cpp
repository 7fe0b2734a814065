/*
 * Fills a dialog with one block per open source library, holding its name, its terms and its
 * Debian packages. The blocks stand in a scroll area between two fixed texts, and everything is
 * built once in the constructor.
 */
#include "ui/widgets/licences_dialog.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/open_source_libraries.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/layout_helpers.hpp"

namespace lumaris::app {
namespace {

// The list scrolls; its least height leaves room for the wrapped texts around it, which a
// window's least size does not count, when the dialog opens on a screen 800 pixels high.
constexpr int kListHeight = 200;

}  // namespace

LicencesDialog::LicencesDialog(QWidget* parent) : AppDialog(QStringLiteral("Open Source Licenses"), parent) {
    addText(QStringLiteral("Lumaris Remote is built with these open source libraries:"));
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    // The right margin keeps the texts clear of the vertical scroll bar.
    rows->setContentsMargins(0, 0, 8, 0);
    rows->setSpacing(12);
    for (const OpenSourceLibrary& library : openSourceLibraries()) {
        auto* row = new QVBoxLayout;
        row->setSpacing(2);
        row->addWidget(roleLabel(library.name, QStringLiteral("strong")));
        // A library with a use reads "use · licence"; one without shows the licence alone, with no
        // stray separator.
        const QString terms =
            library.use.isEmpty() ? library.licence : library.use + QStringLiteral(" · ") + library.licence;
        row->addWidget(roleLabel(terms, QStringLiteral("muted")));
        row->addWidget(roleLabel(QStringLiteral("Debian: ") + library.packages.join(QStringLiteral(", ")),
                                 QStringLiteral("muted")));
        rows->addLayout(row);
    }
    // Takes up spare height, so that the blocks stay together at the top.
    rows->addStretch();
    auto* scroll = new QScrollArea;
    // The list follows the width of the scroll area, which makes the labels wrap; with the
    // horizontal bar off, wider text would be cut.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    scroll->setMinimumHeight(kListHeight);
    content()->addWidget(scroll);
    content()->addWidget(roleLabel(
        QStringLiteral("Each library's full licence comes with its package, in /usr/share/doc/<package>/copyright."),
        QStringLiteral("muted")));
    addFilledAction(QStringLiteral("Close"), Accepted)->setDefault(true);
}

}  // namespace lumaris::app
