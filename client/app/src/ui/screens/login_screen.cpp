#include "ui/screens/login_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets/app_icon.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/login_glyph.hpp"

namespace lumaris::app {
namespace {

const QString kLoginScreenTitle = QStringLiteral("Lumaris Remote");
const QString kIntroduction =
    QStringLiteral("Sign in with Google to register this device and connect to your own hosts.");
const QString kSignIn = QStringLiteral("Sign in with Google");
const QString kSigningIn = QStringLiteral("Signing in…");
const QString kCancel = QStringLiteral("Cancel");
const QString kBrowserHint = QStringLiteral("Complete the sign-in in your browser.");

constexpr int kLoginScreenMaxWidth = 380;
constexpr int kPadding = 32;
constexpr int kButtonIconSize = 18;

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
      browserHint_(centredText(kBrowserHint, QStringLiteral("muted"))) {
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

    auto* centre = new QHBoxLayout;
    centre->addStretch();
    centre->addWidget(content, 1);
    centre->addStretch();
    auto* page = new QVBoxLayout(this);
    page->addStretch();
    page->addLayout(centre);
    page->addStretch();

    connect(signIn_, &QPushButton::clicked, this, [this] {
        if (!state_.signingIn) intents_.signIn();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { intents_.cancelSignIn(); });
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
    browserHint_->setVisible(state.signingIn);
    if (!state.signingIn) signIn_->setFocus();
}

void LoginScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page's one action takes the keyboard, so that Space signs in.
    if (!state_.signingIn) signIn_->setFocus();
}

}  // namespace lumaris::app
