/*
 * Lays out the sign-in page once and then switches its parts on and off from a LoginScreenState.
 * Clicks on the sign-in and cancel buttons go to the LoginIntents object, and the page itself does
 * not change until showState is called with the outcome. The kept state_ tells the click handler
 * and showEvent whether a sign-in is running.
 */
#include "ui/screens/login_screen.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets/app_icon.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/login_glyph.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

const QString kLoginScreenTitle = QStringLiteral("Lumaris Remote");
const QString kIntroduction =
    QStringLiteral("Sign in with Google to register this device and connect to your own hosts.");
const QString kSignIn = QStringLiteral("Sign in with Google");
const QString kSigningIn = QStringLiteral("Signing in…");
const QString kCancel = QStringLiteral("Cancel");
const QString kBrowserHint = QStringLiteral("Complete the sign-in in your browser.");
const QString kNoBrowser =
    QStringLiteral("Your browser could not be opened. Open this address in a browser to sign in:");
const QString kCopyAddress = QStringLiteral("Copy address");
const QString kAddressCopied = QStringLiteral("Address copied");

constexpr std::chrono::seconds kAddressCopiedNotice(2);

constexpr int kLoginScreenMaxWidth = 380;
constexpr int kPadding = 32;
constexpr int kButtonIconSize = 18;

// The role becomes the object name, by which a stylesheet can select the label; without a role the
// name stays unset.
QLabel* centredText(const QString& text, const QString& role = {}) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (!role.isEmpty()) label->setObjectName(role);
    return label;
}

}  // namespace

LoginScreen::LoginScreen(LoginIntents& intents, QWidget* parent)
    : QWidget(parent),
      intents_(intents),
      error_(centredText({}, QStringLiteral("error"))),
      signIn_(new FilledButton),
      cancel_(new QPushButton(kCancel)),
      browserHint_(centredText(kBrowserHint, QStringLiteral("muted"))),
      manualAddress_(new QWidget),
      address_(centredText({}, QStringLiteral("strong"))) {
    // The widgets made in the initializer list have no parent yet. Adding them to a layout that
    // belongs to a widget gives them one, and with it an owner.
    auto* manual = new QVBoxLayout(manualAddress_);
    manual->setContentsMargins(0, 16, 0, 0);
    manual->setSpacing(8);
    manual->addWidget(centredText(kNoBrowser, QStringLiteral("error")));
    // Lets the user select the address by hand, as well as through the copy button.
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    manual->addWidget(address_);
    auto* copy = new QPushButton(glyphIcon(copyGlyph(), palette().color(QPalette::ButtonText), 18), kCopyAddress);
    manual->addWidget(copy, 0, Qt::AlignHCenter);
    connect(copy, &QPushButton::clicked, this, [this] {
        // Reads the label itself, so the copied address is the one on screen.
        QGuiApplication::clipboard()->setText(address_->text());
        SnackBar::showNotice(*this, kAddressCopied, kAddressCopiedNotice);
    });

    auto* content = new QWidget;
    content->setMaximumWidth(kLoginScreenMaxWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(0);
    column->addWidget(new AppIcon(72), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(centredText(kLoginScreenTitle, QStringLiteral("title")));
    column->addSpacing(12);
    column->addWidget(centredText(kIntroduction));
    column->addSpacing(16);
    column->addWidget(error_);
    column->addSpacing(16);
    column->addWidget(signIn_);
    column->addSpacing(8);
    column->addWidget(cancel_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(browserHint_);
    column->addWidget(manualAddress_);

    // The content stops growing at 380 and the stretches share the rest: a window 980 wide leaves
    // 300 on each side. The padding of 32 lies inside the 380, so texts get at most 316.
    auto* centre = new QHBoxLayout;
    centre->addStretch();
    centre->addWidget(content, 1);
    centre->addStretch();
    auto* page = new QVBoxLayout(this);
    page->addStretch();
    page->addLayout(centre);
    page->addStretch();

    connect(signIn_, &QPushButton::clicked, this, [this] {
        // Keeps a second sign-in from starting while one is running, in addition to the button
        // being disabled then.
        if (!state_.signingIn) intents_.signIn();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { intents_.cancelSignIn(); });
    // Draws the initial state and must follow the creation of all widgets. It passes state_
    // itself, so the assignment in showState is a harmless self-assignment here.
    showState(state_);
}

void LoginScreen::showState(const LoginScreenState& state) {
    state_ = state;
    error_->setText(state.error.value_or(QString()));
    error_->setVisible(state.error.has_value());
    if (state.signingIn) {
        signIn_->setLeading(new BusyIndicator(kButtonIconSize));
        signIn_->setLabel(kSigningIn);
    } else {
        signIn_->setLeading(new LoginGlyph(kButtonIconSize));
        signIn_->setLabel(kSignIn);
    }
    signIn_->setEnabled(!state.signingIn);
    cancel_->setVisible(state.signingIn);
    // The hint and the address exclude each other. Signing in without an address shows the hint,
    // signing in with one shows the address and its copy button, and when no sign-in is running
    // both stay hidden, even if an address is set.
    const bool manual = state.signingIn && state.signInAddress.has_value();
    browserHint_->setVisible(state.signingIn && !manual);
    address_->setText(state.signInAddress.value_or(QString()));
    manualAddress_->setVisible(manual);
    // Disabling the button during a sign-in takes the keyboard focus from it, so the focus is
    // given back here. This has to follow setEnabled, as a disabled widget cannot take focus.
    if (!state.signingIn) signIn_->setFocus();
}

void LoginScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page's one action takes the keyboard, so that Space signs in.
    if (!state_.signingIn) signIn_->setFocus();
}

}  // namespace lumaris::app
