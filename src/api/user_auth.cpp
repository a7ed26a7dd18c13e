/*
 * Decides whether a request may reach its handler, and writes the cookies by which later requests
 * are recognised. A token from the Authorization header or the session cookie is looked up in
 * users_, and the session found is stored in the request before the next handler runs; requestUser
 * depends on that step. The admin check wraps the user check, and the first-account and
 * sync-secret checks fall back on the admin check, so a request admitted by its session has also
 * passed the cross-site test.
 */
#include <cctype>

#include "api/server.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/http/cookie.h"
#include "platform/http/cors.h"
#include "platform/text/text.h"

namespace palimor::api {

namespace text = platform::text;

namespace {

// Everything outside these four counts as a write. The comparison is case-sensitive, so an unknown
// method or a lower-case "get" is treated as unsafe too.
bool unsafeMethod(std::string_view m) { return m != "GET" && m != "HEAD" && m != "OPTIONS" && m != "TRACE"; }


// "scheme://host:port" in lower case with the scheme's default port made explicit;
// nullopt when authority is empty or the port is not a number.
std::optional<std::string> canonicalOrigin(std::string_view scheme, std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so its port is looked for after the bracket. The rfind
  // below would split "[::1]" into "[:" and "1]".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string s = text::ToLowerASCII(scheme);
  // A trailing colon, as in "host:", also leaves the port empty and gets the default. Leading
  // zeros are then dropped because ports are compared as text.
  if (port.empty()) port = s == "https" ? "443" : "80";
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return s + "://" + text::ToLowerASCII(host) + ":" + std::string(port);
}

}  // namespace

std::optional<std::string> Server::bearerTokenFromRequest(const http::Request& r) {
  // Trimming first turns a bare "Bearer " into six characters, which is too short to match. A
  // returned token is therefore not empty, and crossSiteRefused can take its presence as a
  // credential.
  std::string_view header = text::TrimSpace(r.Header().Get("Authorization"));
  if (header.size() < 7) return std::nullopt;
  if (!text::EqualFoldASCII(header.substr(0, 7), "bearer ")) return std::nullopt;
  return std::string(text::TrimSpace(header.substr(7)));
}

std::string Server::sessionTokenFromRequest(const http::Request& r) {
  // A bearer token wins over the cookie even when it belongs to no session; there is no second try
  // with the cookie.
  if (auto bearer = bearerTokenFromRequest(r)) return std::move(*bearer);
  if (auto cookie = r.Cookie(kSessionCookie)) return std::string(text::TrimSpace(*cookie));
  return {};
}

bool Server::crossSiteRefused(const http::Request& r) const {
  if (!unsafeMethod(r.Method())) return false;
  // Credentials a page of another site cannot make a browser send.
  if (bearerTokenFromRequest(r) || r.Header().Has("X-App-Token")) return false;
  // Without the session cookie the browser has added no credential on its own, so there is nothing
  // to protect here.
  if (!r.Cookie(kSessionCookie)) return false;

  std::string_view origin = text::TrimSpace(r.Header().Get("Origin"));
  if (origin.empty()) {
    const std::string site = text::ToLowerASCII(text::TrimSpace(r.Header().Get("Sec-Fetch-Site")));
    // "same-site" is refused as well, since a sibling subdomain is still another origin. A client
    // that sends neither header, such as a command-line tool, passes.
    return site == "cross-site" || site == "same-site";
  }
  if (devMode_ && http::CorsOriginAllowed(http::DevCorsOptions(), origin)) return false;
  // Behind a TLS-terminating proxy the browser's scheme is the forwarded one.
  // A page cannot add that header to a request without the server's consent.
  std::string scheme = text::ToLowerASCII(text::TrimSpace(r.Header().Get("X-Forwarded-Proto")));
  // The forwarded header can only raise the scheme to https. Any other value is ignored in favour
  // of the connection's own scheme.
  if (r.TLS() || scheme != "https") scheme = r.TLS() ? "https" : "http";
  auto expected = canonicalOrigin(scheme, r.Host());
  auto sep = origin.find("://");
  // An opaque "null" origin has no "://" and ends here, as does a request whose Host cannot be
  // parsed.
  if (!expected || sep == std::string_view::npos) return true;
  auto got = canonicalOrigin(origin.substr(0, sep), origin.substr(sep + 3));
  return !got || *got != *expected;
}

std::optional<auth::Session> Server::sessionFromRequest(const http::Request& r) const {
  if (users_ == nullptr) return std::nullopt;
  std::string token = sessionTokenFromRequest(r);
  if (token.empty()) return std::nullopt;
  auto session = users_->SessionFromToken(token);
  if (!session) return std::nullopt;
  return std::move(*session);
}

void Server::requireUserSessionMiddleware(http::Request& r, http::ResponseWriter& w,
                                          const http::Handler& next) {
  // The session is looked up before the origin is judged, so a stale cookie from another site gets
  // 401, not 403.
  auto session = sessionFromRequest(r);
  if (!session) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  if (crossSiteRefused(r)) {
    writeError(w, 403, kErrCrossSite);
    return;
  }
  r.SetValue(std::string(kSessionContextKey), std::move(*session));
  next(r, w);
}

std::optional<auth::PublicUser> Server::requestUser(const http::Request& r) const {
  const auto* session = r.Value<auth::Session>(kSessionContextKey);
  if (session == nullptr) return std::nullopt;
  // The account is read again for each request instead of trusting the session, so a changed role
  // applies to sessions that are already open.
  return users_->PublicUser(session->Username);
}

void Server::requireAdminSessionMiddleware(http::Request& r, http::ResponseWriter& w,
                                           const http::Handler& next) {
  // Capturing next by reference is sound because the lambda is called, if at all, before this
  // function returns.
  requireUserSessionMiddleware(r, w, [this, &next](http::Request& r2, http::ResponseWriter& w2) {
    auto user = requestUser(r2);
    if (!user || !user->IsAdmin()) {
      writeError(w2, 403, kErrAdminRequired);
      return;
    }
    next(r2, w2);
  });
}

void Server::requireUserSessionIfUsersExist(http::Request& r, http::ResponseWriter& w,
                                            const http::Handler& next) {
  // Until the first account exists there is nobody to log in, so the request passes freely.
  // Afterwards an admin is needed, not just a user as the name suggests.
  if (users_ == nullptr || !users_->HasUsers()) {
    next(r, w);
    return;
  }
  requireAdminSessionMiddleware(r, w, next);
}

void Server::requireSyncAuthMiddleware(http::Request& r, http::ResponseWriter& w,
                                       const http::Handler& next) {
  std::string_view presented = text::TrimSpace(r.Header().Get("X-Sync-Secret"));
  // A matching secret admits the request without a session, so no user is stored for the handler
  // and the origin is not checked.
  if (clusterConfig_->SyncSecretMatches(presented)) {
    next(r, w);
    return;
  }
  requireAdminSessionMiddleware(r, w, next);
}

// ---- cookies ----

void Server::setAppTokenCookie(http::ResponseWriter& w, std::string_view ns,
                               std::string_view token) const {
  if (ns.empty() || token.empty()) return;
  http::Cookie c;
  c.name = kAppTokenCookie;
  c.value = token;
  // The path limits the cookie to one app: a browser sends it for /apps/notes and below, but not
  // for /apps/notes2.
  c.path = "/apps/" + std::string(ns);
  c.sameSite = http::SameSite::Lax;
  http::SetCookie(w, c);
}

void Server::setAppNamespaceCookie(http::ResponseWriter& w, std::string_view ns) const {
  if (ns.empty()) return;
  http::Cookie c;
  c.name = kAppNamespaceCookie;
  c.value = ns;
  c.path = "/apps/" + std::string(ns);
  c.sameSite = http::SameSite::Lax;
  http::SetCookie(w, c);

  // The cookie above is not sent outside its app's path. This one covers the whole site, and
  // resolveAppNameFromCookies reads it to tell which app was opened last.
  http::Cookie active;
  active.name = kActiveAppNamespaceCookie;
  active.value = ns;
  active.path = "/";
  active.httpOnly = true;
  active.sameSite = http::SameSite::Lax;
  http::SetCookie(w, active);
}

std::string Server::resolveAppNameFromCookies(const http::Request& r) {
  auto v = r.Cookie(kActiveAppNamespaceCookie);
  if (!v) return {};
  return std::string(text::TrimSpace(*v));
}

void Server::setSessionCookie(http::ResponseWriter& w, std::string_view token) const {
  if (token.empty()) return;
  http::Cookie c;
  c.name = kSessionCookie;
  c.value = token;
  c.path = "/";
  // The lifetime follows the store's session TTL, so this method needs users_ to be set.
  c.maxAge = static_cast<int>(users_->SessionTTL().count());
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  http::SetCookie(w, c);
}

}  // namespace palimor::api
