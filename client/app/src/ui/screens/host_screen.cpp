/*
 * Builds the host page once in the constructor and afterwards changes it only through showState,
 * which spreads one HostScreenState over the badge, status label, code box, viewer card and viewer
 * list. Buttons do no work of their own: their clicks leave as signals, and the page changes when
 * a new state comes back. Copying the code is the exception, handled here by an event filter on
 * the code box. The viewer cards are the one part rebuilt at run time, from a kept copy of the
 * last list.
 */
#include "ui/screens/host_screen.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/widgets/app_bar.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/layout_helpers.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

const QString kHostTitle = QStringLiteral("Host Mode");
const QString kCodeCopied = QStringLiteral("Code copied");

constexpr int kMaxWidth = 500;
constexpr int kViewerListHeight = 220;
constexpr std::chrono::seconds kCopiedNotice(4);

// The tone and the colour describe the same status twice: the stylesheet colours the label from
// the tone, while the badge paints itself and needs a real colour. Change them together, or label
// and badge will disagree.
struct StatusLook {
    // The theme colours the label by this name.
    const char* tone;
    QColor color;
    QString glyph;
    QString label;
};

// The switch has no default, so a compiler can warn when a new status lacks a case. A value
// outside the enumerators falls through to an empty look with a null tone and no text. Only the
// Error case reads errorMessage, with a fixed text when there is none.
StatusLook lookOf(const HostState& state) {
    switch (state.status) {
        case HostStatus::Idle:
            return {"grey", QColor(158, 158, 158), QStringLiteral("○"), QStringLiteral("Idle")};
        case HostStatus::Initializing:
            return {"orange", QColor(255, 152, 0), QStringLiteral("⟳"), QStringLiteral("Initializing...")};
        case HostStatus::Waiting:
            return {"blue", QColor(33, 150, 243), QStringLiteral("◎"), QStringLiteral("Waiting for connection")};
        case HostStatus::Connecting:
            return {"orange", QColor(255, 152, 0), QStringLiteral("⇄"), QStringLiteral("Connecting...")};
        case HostStatus::Connected:
            return {"green", QColor(76, 175, 80), QStringLiteral("✔"), QStringLiteral("Connected")};
        case HostStatus::Error:
            return {"red", QColor(244, 67, 54), QStringLiteral("⚠"),
                    state.errorMessage.value_or(QStringLiteral("Error occurred"))};
    }
    return {};
}

// The code with one blank between characters.
QString spacedCode(const QString& code) {
    // "AB12" becomes "A B 1 2", and an empty code stays empty. This form is for display only; the
    // clipboard gets the unspaced code_.
    QStringList characters;
    for (const QChar character : code) characters << QString(character);
    return characters.join(u' ');
}

// Wrapping is turned off because a heading added with centre alignment gets only the width of its
// size hint, and a wrapping label's hint can be narrower than its text, which would break it over
// two lines.
QLabel* sectionHeading(const QString& text) {
    auto* label = roleLabel(text, QStringLiteral("sectionTitle"));
    label->setWordWrap(false);
    return label;
}

}  // namespace

// A circle tinted with the status colour, holding the status icon.
class StatusBadge final : public QWidget {
public:
    // The fixed square size is what makes the ellipse drawn in rect() a circle.
    StatusBadge() { setFixedSize(96, 96); }

    // Hides QWidget::show(), so a StatusBadge pointer cannot call the version without arguments.
    // The repaint is only scheduled by update() and happens later, from the event loop.
    void show(const QColor& color, const QString& glyph) {
        color_ = color;
        glyph_ = glyph;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Works on a copy, since the glyph is drawn afterwards with color_ at its own opacity.
        QColor tint = color_;
        tint.setAlphaF(0.1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawEllipse(rect());
        QFont font = painter.font();
        font.setPixelSize(44);
        painter.setFont(font);
        painter.setPen(color_);
        painter.drawText(rect(), Qt::AlignCenter, glyph_);
    }

private:
    QColor color_;
    QString glyph_;
};

HostScreen::HostScreen(QWidget* parent) : QWidget(parent) {
    auto* bar = new AppBar(kHostTitle);
    connect(bar->addBackButton(), &QToolButton::clicked, this, &HostScreen::backRequested);

    auto* body = new QWidget;
    body->setMaximumWidth(kMaxWidth);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    // This stretch and the one after the viewer list share the spare height, which centres the
    // status and code between them and leaves the stop button at the bottom.
    column->addStretch();
    badge_ = new StatusBadge;
    column->addWidget(badge_, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    status_ = roleLabel(QString(), QStringLiteral("hostStatus"));
    status_->setAlignment(Qt::AlignCenter);
    column->addWidget(status_);
    column->addSpacing(32);
    codeSection_ = buildCodeSection();
    column->addWidget(codeSection_);
    column->addSpacing(24);
    viewerCard_ = buildViewerCard();
    column->addWidget(viewerCard_);
    viewerSection_ = buildViewerList();
    column->addWidget(viewerSection_);
    column->addStretch();
    column->addSpacing(24);
    stop_ = new QPushButton(QStringLiteral("Stop Host"));
    stop_->setObjectName(QStringLiteral("stopHost"));
    SnackBar::keepClear(*stop_);
    connect(stop_, &QPushButton::clicked, this, &HostScreen::stopRequested);
    column->addWidget(stop_);

    // The body takes the width up to its maximum and the two stretches halve the rest: a page 800
    // wide gives the body 500 and leaves 150 on each side.
    auto* centre = new QHBoxLayout;
    centre->addStretch();
    centre->addWidget(body, 1);
    centre->addStretch();
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addLayout(centre, 1);
    // Has to come last, because showState dereferences the widgets created above. It also hides
    // the sections that the empty state has no data for.
    showState({});
}

QWidget* HostScreen::buildCodeSection() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(sectionHeading(QStringLiteral("Connection Code")), 0, Qt::AlignHCenter);
    codeBox_ = new QFrame;
    codeBox_->setObjectName(QStringLiteral("codeBox"));
    codeBox_->setCursor(Qt::PointingHandCursor);
    // A QFrame has no clicked signal, so eventFilter watches for the mouse release. A release over
    // the code label reaches the box too, as a plain QLabel leaves it unhandled and Qt passes it
    // to the parent.
    codeBox_->installEventFilter(this);
    auto* row = new QHBoxLayout(codeBox_);
    row->setContentsMargins(24, 16, 24, 16);
    row->setSpacing(12);
    codeText_ = new QLabel;
    codeText_->setObjectName(QStringLiteral("codeDisplay"));
    row->addWidget(codeText_);
    row->addWidget(new GlyphLabel(copyGlyph(), 22));
    column->addWidget(codeBox_, 0, Qt::AlignHCenter);
    auto* hint = roleLabel(QStringLiteral("Enter this code on another device"), QStringLiteral("muted"));
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint);
    return section;
}

QWidget* HostScreen::buildViewerCard() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    row->addWidget(new GlyphLabel(QStringLiteral("☻"), 24));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(roleLabel(QStringLiteral("Connected"), QStringLiteral("muted")));
    viewerName_ = roleLabel(QString(), QStringLiteral("strong"));
    texts->addWidget(viewerName_);
    row->addLayout(texts, 1);
    auto* disconnect = new IconButton(QStringLiteral("✕"), QStringLiteral("Disconnect"));
    connect(disconnect, &QToolButton::clicked, this, &HostScreen::disconnectViewerRequested);
    row->addWidget(disconnect);
    return card;
}

// Nests a list widget in a scroll area: showViewers fills viewerRows_, the layout of the inner
// widget, and sets the height of the scroll area around it.
QWidget* HostScreen::buildViewerList() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 16, 0, 0);
    column->setSpacing(8);
    column->addWidget(sectionHeading(QStringLiteral("Connected devices")));
    auto* list = new QWidget;
    viewerRows_ = new QVBoxLayout(list);
    viewerRows_->setContentsMargins(0, 0, 0, 0);
    viewerRows_->setSpacing(8);
    viewerScroll_ = new QScrollArea;
    // Lets the inner widget follow the viewport's width; without it the cards would keep the width
    // of their own size hint.
    viewerScroll_->setWidgetResizable(true);
    viewerScroll_->setFrameShape(QFrame::NoFrame);
    viewerScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewerScroll_->setWidget(list);
    column->addWidget(viewerScroll_);
    return section;
}

void HostScreen::showState(const HostScreenState& state) {
    const StatusLook look = lookOf(state.host);
    badge_->show(look.color, look.glyph);
    status_->setText(look.label);
    status_->setProperty("tone", QString::fromLatin1(look.tone));
    // Qt does not re-evaluate stylesheet rules when a dynamic property changes. Unpolishing and
    // polishing again applies the rule for the new tone.
    status_->style()->unpolish(status_);
    status_->style()->polish(status_);

    // Emptied when there is no code, so an earlier code does not linger for the clipboard.
    code_ = state.host.connectionCode.value_or(QString());
    codeSection_->setVisible(state.host.connectionCode.has_value());
    codeText_->setText(spacedCode(code_));
    viewerCard_->setVisible(state.host.connectedViewer.has_value());
    viewerName_->setText(state.host.connectedViewer.value_or(QString()));
    // An unchanged list with visible cards keeps its widgets, so an update does not disturb a Kick
    // button being pressed. The isEmpty test lets the constructor's call through although both
    // lists are empty then, which hides the section. Qt also counts a layout holding only a
    // stretch as empty, so an empty list is simply processed again.
    if (state.viewers != viewers_ || viewerRows_->isEmpty()) showViewers(state.viewers);
}

void HostScreen::showViewers(const QList<ViewerInfo>& viewers) {
    viewers_ = viewers;
    // Removes the earlier cards and the closing stretch; otherwise each update would add to them.
    clearLayout(*viewerRows_);
    viewerSection_->setVisible(!viewers.isEmpty());
    const QColor muted = palette().color(QPalette::Disabled, QPalette::WindowText);
    // Each card adds its height plus one spacing of 8. With cards 50 high, three give 174 and the
    // box fits them; four give 232, so the box stops at 220 and scrolls.
    int listHeight = 0;
    for (const ViewerInfo& viewer : viewers) {
        auto* card = new QFrame;
        card->setObjectName(QStringLiteral("card"));
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(16, 8, 8, 8);
        row->setSpacing(12);
        row->addWidget(viewer.connected ? new GlyphLabel(QStringLiteral("☻"), QColor(76, 175, 80), 22)
                                        : new GlyphLabel(QStringLiteral("☺"), muted, 22));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(roleLabel(viewer.name.isEmpty() ? viewer.id : viewer.name, QStringLiteral("strong")));
        texts->addWidget(roleLabel(
            viewer.connected ? QStringLiteral("Connected for ") + formatConnectedDuration(viewer.connectedSecs)
                             : QStringLiteral("Connecting..."),
            QStringLiteral("muted")));
        row->addLayout(texts, 1);
        auto* kick = new QPushButton(QStringLiteral("Kick"));
        kick->setObjectName(QStringLiteral("kick"));
        // The lambda keeps its own copy of the id, because a click comes long after the loop's
        // reference to the viewer has ended.
        const QString id = viewer.id;
        connect(kick, &QPushButton::clicked, this, [this, id] { Q_EMIT kickRequested(id); });
        row->addWidget(kick);
        viewerRows_->addWidget(card);
        // The cards are not shown yet, so the layout does not count them.
        listHeight += card->sizeHint().height() + viewerRows_->spacing();
    }
    // Takes up spare height, so the cards stay at the top instead of spreading apart.
    viewerRows_->addStretch();
    // Scrolls inside once taller than the box.
    viewerScroll_->setFixedHeight(std::min(kViewerListHeight, listHeight));
}

void HostScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the page is shown again, but firstShown must go out once
    // only.
    if (shownOnce_) return;
    shownOnce_ = true;
    // The icon takes the error colour the theme gave the label.
    stop_->setIcon(glyphIcon(QStringLiteral("■"), stop_->palette().color(QPalette::ButtonText)));
    // Queued, so the signal is emitted from the event loop after the show event has been handled,
    // not in the middle of it.
    QMetaObject::invokeMethod(this, &HostScreen::firstShown, Qt::QueuedConnection);
}

bool HostScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == codeBox_ && event->type() == QEvent::MouseButtonRelease) {
        // Copies the code without the blanks shown on screen. Returning true afterwards ends the
        // handling of this event.
        QGuiApplication::clipboard()->setText(code_);
        SnackBar::showNotice(*this, kCodeCopied, kCopiedNotice);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace lumaris::app
