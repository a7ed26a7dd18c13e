/*
 * Serves app frontends, either from a folder inside the app or through a reverse proxy. Requests
 * arrive by a path under the apps prefix, or by a bare path whose app is worked out from the
 * Referer or, for WebSocket handshakes, from cookies. Both ways meet in serveAppAsset, which looks
 * the app up, sets its cookies and picks folder or proxy. Before proxying, the platform's own
 * credentials are taken out of the request and replaced by headers naming the visitor.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "api/server.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "platform/http/cookie.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace palimor::api {

namespace text = platform::text;

namespace {

constexpr std::string_view kErrAppFrontendNotFound = "app frontend not found";
constexpr std::string_view kErrInvalidProxyTarget = "invalid proxy target";
constexpr std::string_view kErrDefaultAppNotConfigured = "default app not configured";
constexpr std::string_view kAppsPrefix = "/apps/";

// An app left out of service at start: its frontend answers 503, not 404.
const Error errAppUnavailable = Error::New(std::string(kErrAppUnavailable));

bool isReverseProxy(const apps::FrontendRecord& f) {
  return platform::text::EqualFoldASCII(f.Type, "reverse-proxy");
}

// The manifest checks this only for the "static" type, yet every other
// non-proxy type is served as a folder too: none may climb out of the app.
bool staysInsideApp(const std::string& appPath, const std::string& root) {
  const std::string base = platform::fs::Clean(appPath);
  // A base of "/" would make the prefix below "//", so it is accepted here.
  if (root == base || base == "/") return true;
  // The added slash keeps siblings out: with base "/srv/app", "/srv/app/web" passes but
  // "/srv/app2" does not.
  return root.starts_with(base + "/");
}

}  // namespace

// "/apps/notes/js/a.js" and "/apps/notes" both give "notes"; "/apps/" and paths without the prefix
// give an empty string, which callers read as no app.
std::string resolveAppNameFromPath(std::string_view path) {
  if (path.substr(0, kAppsPrefix.size()) != kAppsPrefix) return {};
  std::string_view rest = path.substr(kAppsPrefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

bool isWebSocketRequest(const http::Request& r) {
  auto connection = r.Header().Values("Connection");
  auto upgrade = r.Header().Values("Upgrade");
  return !connection.empty() && !upgrade.empty() &&
         platform::text::EqualFoldASCII(connection.front(), "Upgrade") &&
         platform::text::EqualFoldASCII(upgrade.front(), "websocket");
}

// Serves name's frontend at relPath; an error means nothing was sent but the
// cookies (its message is the 404 text).
Result<void> Server::serveAppAsset(http::ResponseWriter& w, http::Request& r,
                                   std::string_view name, std::string_view relPath) {
  std::optional<apps::Metadata> app = apps_ ? apps_->Get(name) : std::nullopt;
  if (!app || !app->HasFrontend || !app->Frontend) {
    return Fail(Error::New(std::string(kErrAppFrontendNotFound), Kind::NotExist));
  }
  if (apps_->IsUnavailable(app->Namespace)) return Fail(errAppUnavailable);
  setAppTokenCookie(w, app->Namespace, app->AppToken);
  setAppNamespaceCookie(w, app->Namespace);

  const bool proxy = isReverseProxy(*app->Frontend);
  if (!proxy) {
    std::string root = platform::fs::Join(app->Path, app->Frontend->Path);
    if (!staysInsideApp(app->Path, root) || !platform::fs::IsDir(root)) {
      return Fail(Error::New(std::string(kErrAppFrontendNotFound), Kind::NotExist));
    }
    std::string rel(relPath);
    // "a.js" becomes "/a.js" and an empty path becomes "/".
    if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
    w.ServeFile(r, root, rel);
    return {};
  }
  std::string rel(relPath);
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
  // Must run before Proxy, which is handed this same request: the headers are edited in place.
  prepareProxiedRequest(r);
  if (auto sent = w.Proxy(r, app->Frontend->Path, rel); !sent) {
    return Fail(Error::New(std::string(kErrInvalidProxyTarget), Kind::Invalid));
  }
  return {};
}

namespace {

// Header names that some upstreams read as the given one: "X-Palimor-User"
// and "X_Palimor_User" become the same variable in CGI-style servers.
bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '_' ? '-' : a[i];
    char y = b[i] == '_' ? '-' : b[i];
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char above 0x7F can hold.
    if (std::tolower(static_cast<unsigned char>(x)) != std::tolower(static_cast<unsigned char>(y))) return false;
  }
  return true;
}

// A value that cannot break the header line it is written into.
bool safeHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    // Refuses control characters, CR, LF and tab included; bytes from 0x80 up pass, so UTF-8 names
    // are kept.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// A live session in the bearer token wins; the cookie is looked up only when the bearer gave none.
// Without a session the request still goes on, just with no visitor headers.
void Server::prepareProxiedRequest(http::Request& r) const {
  http::Headers& h = r.MutableHeader();
  std::optional<auth::Session> visitor;
  if (auto bearer = bearerTokenFromRequest(r); bearer && users_ != nullptr && !bearer->empty()) {
    // An app's own bearer tokens pass; only a live platform session is held back.
    if (auto s = users_->SessionFromToken(*bearer)) {
      visitor = std::move(*s);
      h.Del("Authorization");
    }
  }
  if (auto cookie = r.Cookie(kSessionCookie)) {
    if (!visitor && users_ != nullptr && !text::TrimSpace(*cookie).empty()) {
      if (auto s = users_->SessionFromToken(*cookie)) visitor = std::move(*s);
    }
    // Removed even when it matches no live session or the bearer already named the visitor.
    http::RemoveCookie(h, kSessionCookie);
  }
  // Names are copied first so that no header is deleted while the lines are being walked. This
  // comes before the return for anonymous requests, so theirs are stripped too.
  std::vector<std::string> forged;
  for (const auto& [name, value] : h.Lines()) {
    if (sameHeaderName(name, kProxyUserHeader) || sameHeaderName(name, kProxyRoleHeader)) forged.push_back(name);
  }
  for (const auto& name : forged) h.Del(name);
  if (!visitor) return;
  // Name and role come from the account as it is now, not from the session; if the account is
  // gone, neither header is set.
  auto user = users_->PublicUser(visitor->Username);
  if (!user || !safeHeaderValue(user->Username)) return;
  h.Set(kProxyUserHeader, user->Username);
  h.Set(kProxyRoleHeader, user->Role);
}

void Server::handleServeAppAsset(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  std::string name = resolveAppNameFromPath(path);
  if (name.empty()) {
    writeError(w, 404, kErrAppFrontendNotFound);
    return;
  }
  // For "/apps/notes/js/a.js" this cuts 6 + 5 characters and leaves "/js/a.js"; for "/apps/notes"
  // it leaves an empty path.
  std::string_view rel = std::string_view(path).substr(kAppsPrefix.size() + name.size());
  if (auto served = serveAppAsset(w, r, name, rel); !served) {
    writeError(w, served.error().Is(errAppUnavailable) ? 503 : 404, served.error().Message());
  }
}

// True means a reply was sent; false leaves the answer to the caller. A page under "/apps/notes/"
// that asks for "/js/a.js" is served that whole path from the notes app.
bool Server::tryServeAppAssetFromReferer(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return false;
  std::string name;
  if (std::string_view referer = r.Header().Get("Referer"); !referer.empty()) {
    if (auto u = platform::url::ParseURL(referer)) name = resolveAppNameFromPath(u->Path);
  }
  if (name.empty() && isWebSocketRequest(r)) name = resolveAppNameFromCookies(r);
  if (name.empty()) return false;
  auto served = serveAppAsset(w, r, name, r.Path());
  // Only this failure is answered here; others return false, with the body and status still
  // unsent.
  if (!served && served.error().Is(errAppUnavailable)) {
    writeError(w, 503, kErrAppUnavailable);
    return true;
  }
  return served.has_value();
}

void Server::handleDefaultAppRedirect(http::ResponseWriter& w, http::Request& r) {
  std::optional<apps::Metadata> app = apps_ ? apps_->Default() : std::nullopt;
  if (!app || !app->HasFrontend) {
    writeError(w, 404, kErrDefaultAppNotConfigured);
    return;
  }
  // 307 keeps the method and is temporary, so clients do not hold on to a default that may change.
  // The final slash makes the page's relative links resolve inside the app.
  http::Redirect(w, r, std::string(kAppsPrefix) + app->Namespace + "/", 307);
}

}  // namespace palimor::api
