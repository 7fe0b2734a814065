#pragma once

#include <QByteArray>
#include <QUrl>

namespace lumaris::app {

// The page the browser is first sent to: it opens the identity provider's authorisation page in a
// new window, sends heartbeats every 2 s and cancels the sign-in when it is closed. UTF-8 HTML.
QByteArray signInGuidePage(const QUrl& authorizationUrl);

// The page that answers the redirect; it closes its window after 1.2 s. UTF-8 HTML.
QByteArray signInResultPage(bool success);

}  // namespace lumaris::app
