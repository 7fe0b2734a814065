/*
 * Obtains an authorisation code by sending the browser to a local guide page and waiting for the
 * redirect to come back to the same listener. The redirect, a cancel, the heartbeat watchdog and
 * the deadline all end the wait through endWait, and authorize then tells them apart by whether
 * redirect_ is set. Failures close the listener at once; success leaves it open for the caller to
 * close.
 */
#include "account/desktop_sign_in.hpp"

#include <QCoroSignal>
#include <QPointer>

#include "account/auth_state.hpp"
#include "account/pkce.hpp"
#include "account/sign_in_listener.hpp"
#include "account/sign_in_pages.hpp"

namespace lumaris::app {
namespace {

constexpr auto kRedirectWait = std::chrono::seconds(180);
// Checked every 2 s against a 6 s limit, a closed page is noticed roughly 6 to 8 s after its last
// heartbeat.
constexpr auto kWatchdogPeriod = std::chrono::seconds(2);
// The guide page sends a heartbeat every 2 s; three missed ones mean it was closed.
constexpr auto kHeartbeatLimit = std::chrono::seconds(6);

}  // namespace

// Must name the port that SignInListener binds, since the browser both opens this origin and is
// redirected to it.
const QString DesktopSignIn::kRedirectUri = QStringLiteral("http://127.0.0.1:9298");

QString message(DesktopSignInError error) {
    switch (error) {
        case DesktopSignInError::PortBusy:
            return QStringLiteral("Port 9298 is busy. Close the other app and retry.");
        case DesktopSignInError::Cancelled:
            return QStringLiteral("Google Sign-In was cancelled.");
        case DesktopSignInError::SecurityCheckFailed:
            return QStringLiteral("Sign-in failed (security check). Please retry.");
        case DesktopSignInError::NoAuthorizationCode:
            return QStringLiteral("Sign-in failed (no authorization code).");
    }
    return {};
}

DesktopSignIn::DesktopSignIn(Clock& clock, BrowserOpener openBrowser, QString authorizationHost, QObject* parent)
    : QObject(parent),
      clock_(clock),
      openBrowser_(std::move(openBrowser)),
      authorizationHost_(std::move(authorizationHost)) {}

// Defined here because the header only forward-declares SignInListener, and unique_ptr needs the
// complete type to delete it.
DesktopSignIn::~DesktopSignIn() = default;

// Good for one call: waitEnded_ and redirect_ are never cleared, so a second call would skip the
// wait and read the old redirect.
QCoro::Task<std::expected<AuthorizationGrant, DesktopSignInError>> DesktopSignIn::authorize(QString clientId) {
    const PkceParameters pkce = generatePkceParameters();
    const QUrl authorization = authorizationUrl(authorizationHost_, clientId, kRedirectUri, pkce);
    listener_ = std::make_unique<SignInListener>(
        clock_, signInGuidePage(authorization),
        SignInListener::Handlers{
            .redirect =
                [this, state = pkce.state](const QUrlQuery& query) {
                    // Stored before endWait, so that the resumed wait finds it; a missing
                    // redirect_ means cancelled.
                    redirect_ = query;
                    endWait();
                    return query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) == state &&
                           !query.queryItemValue(QStringLiteral("code")).isEmpty();
                },
            .cancel = [this] { cancel(); },
        });
    // Listening comes before the browser is opened, so a busy port is reported without showing the
    // user a page that cannot load.
    if (auto listening = listener_->listen(); !listening) {
        qCCritical(authServiceLog).noquote()
            << QStringLiteral("Failed to bind port %1: %2").arg(SignInListener::kPort).arg(listening.error());
        close();
        co_return std::unexpected(DesktopSignInError::PortBusy);
    }
    watchHeartbeats();
    deadline_ = clock_.startTimer(kRedirectWait, [this] { endWait(); });
    // Not awaited: the opener may take seconds to give its verdict, and the redirect can arrive
    // first.
    openBrowser();

    if (!waitEnded_) co_await qCoro(this, &DesktopSignIn::waitEnded);
    deadline_.reset();
    if (!redirect_) {
        qCInfo(authServiceLog) << "Desktop sign-in cancelled or timed out";
        close();
        co_return std::unexpected(DesktopSignInError::Cancelled);
    }
    // Decoded, because the code travels on in a JSON body: 4%2Fab in the query becomes 4/ab.
    const QString code = redirect_->queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    std::optional<DesktopSignInError> failure;
    // The order decides the message. A redirect with error=access_denied counts as cancelled even
    // though it has no code, and a wrong state is reported before a missing code.
    if (redirect_->hasQueryItem(QStringLiteral("error"))) {
        failure = DesktopSignInError::Cancelled;
    } else if (redirect_->queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != pkce.state) {
        failure = DesktopSignInError::SecurityCheckFailed;
    } else if (code.isEmpty()) {
        failure = DesktopSignInError::NoAuthorizationCode;
    }
    if (failure) {
        close();
        co_return std::unexpected(*failure);
    }
    co_return AuthorizationGrant{code, kRedirectUri, pkce.codeVerifier};
}

QCoro::Task<> DesktopSignIn::openBrowser() {
    const QUrl guide(kRedirectUri + u'/');
    // The sign-in may be destroyed while the opener runs, so members are touched only after this
    // pointer has been checked.
    const QPointer<DesktopSignIn> self(this);
    const auto opened = co_await openBrowser_(guide);
    if (opened || !self) co_return;
    qCWarning(authServiceLog).noquote() << QStringLiteral("Failed to open browser: ") + opened.error();
    // The listener still waits: the user can open the address by hand.
    if (!self->waitEnded_) Q_EMIT self->browserUnavailable(guide);
}

void DesktopSignIn::cancel() {
    endWait();
}

// Can be called repeatedly, as resetting an empty pointer does nothing. The watchdog goes first,
// since its callback looks at the listener.
void DesktopSignIn::close() {
    watchdog_.reset();
    deadline_.reset();
    listener_.reset();
}

void DesktopSignIn::endWait() {
    // The first cause wins, and waitEnded is emitted at most once.
    if (waitEnded_) return;
    waitEnded_ = true;
    // Queued: the wait must not resume inside the listener's request handler, which it may close.
    QMetaObject::invokeMethod(this, &DesktopSignIn::waitEnded, Qt::QueuedConnection);
}

void DesktopSignIn::watchHeartbeats() {
    watchdog_ = clock_.startTimer(kWatchdogPeriod, [this] {
        // Until the guide page has been served there are no heartbeats to miss, so a slow browser
        // is bounded by the deadline alone.
        if (listener_ && listener_->guidePageServed() &&
            clock_.steadyNow() - listener_->lastHeartbeat() > kHeartbeatLimit) {
            cancel();
        }
        // Each timer is armed for one check and replaced by the next, which goes on after a cancel
        // until close() drops it.
        watchHeartbeats();
    });
}

}  // namespace lumaris::app
