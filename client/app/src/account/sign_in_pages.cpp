/*
 * Builds the two HTML pages shown in the browser during sign-in by replacing {{...}} marks in
 * fixed templates. The guide page's script calls "/heartbeat" and "/cancel" by relative address,
 * so it has to be served by the sign-in listener itself. Both pages get the same style block and
 * are returned as UTF-8, matching the charset they declare.
 */
#include "account/sign_in_pages.hpp"

#include <QString>

namespace lumaris::app {
namespace {

const QString kStyle = QStringLiteral(R"(<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0b0f17; color: #e7ecf3; font-family: -apple-system, "Segoe UI", sans-serif; }
  main { max-width: 28rem; padding: 2rem; text-align: center; }
  p { line-height: 1.6; }
  .spinner { width: 2.5rem; height: 2.5rem; margin: 0 auto 1.5rem; border-radius: 50%;
             border: 3px solid rgba(231, 236, 243, 0.2); border-top-color: #3b82f6;
             animation: spin 0.9s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  .button { display: inline-block; margin-top: 1rem; padding: 0.75rem 1.5rem; border-radius: 0.5rem;
            background: #3b82f6; color: #ffffff; text-decoration: none; font-weight: 600; }
  .note { margin-top: 1.5rem; font-size: 0.875rem; opacity: 0.7; }
  .mark { font-size: 3rem; }
</style>)");

// The script tries to open the sign-in window by itself; the button is there for browsers that
// block this. On leaving, it uses sendBeacon because an ordinary fetch may be dropped while a page
// unloads. The beacon is a POST, which works because the listener looks only at the path.
const QString kGuidePage = QStringLiteral(R"(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>Lumaris Remote 로그인</title>
{{STYLE}}
</head>
<body>
<main>
  <div class="spinner"></div>
  <h1>Google 로그인 진행 중…</h1>
  <p>새 창에서 Google 로그인을 완료해 주세요.<br>창이 열리지 않았다면 아래 버튼을 누르세요.</p>
  <a id="open" class="button" href="{{AUTHORIZATION_URL}}" target="_blank" rel="noopener">Google 로그인 열기</a>
  <p class="note">로그인 후 앱으로 돌아가면 됩니다. 이 창을 닫으면 로그인이 취소됩니다.</p>
</main>
<script>
  try { window.open(document.getElementById('open').href, '_blank', 'noopener'); } catch (e) {}
  setInterval(function () { fetch('/heartbeat', { cache: 'no-store' }).catch(function () {}); }, 2000);
  window.addEventListener('pagehide', function () { navigator.sendBeacon('/cancel'); });
</script>
</body>
</html>
)");

// Browsers may refuse window.close() for a window that no script opened, so the text also tells
// the user what to do next.
const QString kResultPage = QStringLiteral(R"(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>{{TITLE}}</title>
{{STYLE}}
</head>
<body>
<main>
  <div class="mark" style="color: {{COLOR}}">{{MARK}}</div>
  <h1>{{TITLE}}</h1>
  <p>{{TEXT}}</p>
</main>
<script>
  setTimeout(function () { window.close(); }, 1200);
</script>
</body>
</html>
)");

}  // namespace

QByteArray signInGuidePage(const QUrl& authorizationUrl) {
    QString page = kGuidePage;
    page.replace(QStringLiteral("{{STYLE}}"), kStyle);
    // The URL goes into an HTML attribute, so it is escaped after URL encoding: "a=1&b=2" is
    // written as "a=1&amp;b=2", and the browser turns it back when it reads the link.
    page.replace(QStringLiteral("{{AUTHORIZATION_URL}}"),
                 authorizationUrl.toString(QUrl::FullyEncoded).toHtmlEscaped());
    return page.toUtf8();
}

QByteArray signInResultPage(bool success) {
    QString page = kResultPage;
    page.replace(QStringLiteral("{{STYLE}}"), kStyle);
    // Replaces both places, the document title and the heading.
    page.replace(QStringLiteral("{{TITLE}}"), success ? QStringLiteral("로그인 완료") : QStringLiteral("로그인 실패"));
    page.replace(QStringLiteral("{{COLOR}}"), success ? QStringLiteral("#22c55e") : QStringLiteral("#ef4444"));
    page.replace(QStringLiteral("{{MARK}}"), success ? QStringLiteral("✓") : QStringLiteral("✕"));
    page.replace(QStringLiteral("{{TEXT}}"),
                 success ? QStringLiteral("앱으로 돌아가세요. 이 창은 닫아도 됩니다.")
                         : QStringLiteral("로그인이 완료되지 않았습니다. 앱에서 다시 시도해 주세요."));
    return page.toUtf8();
}

}  // namespace lumaris::app
