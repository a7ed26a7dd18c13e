#include <cctype>

#include "api/server.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/http/cookie.h"
#include "platform/text/text.h"

namespace palimor::api {

namespace text = platform::text;

std::string Server::sessionTokenFromRequest(const http::Request& r) {
  std::string_view header = text::TrimSpace(r.Header().Get("Authorization"));
  if (header.size() >= 7) {
    bool bearer = true;
    constexpr std::string_view kPrefix = "bearer ";
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(header[i])) != kPrefix[i]) {
        bearer = false;
        break;
      }
    }
    if (bearer) return std::string(text::TrimSpace(header.substr(7)));
  }
  if (auto cookie = r.Cookie(kSessionCookie)) return std::string(text::TrimSpace(*cookie));
  return {};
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
  auto session = sessionFromRequest(r);
  if (!session) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  r.SetValue(std::string(kSessionContextKey), std::move(*session));
  next(r, w);
}

void Server::requireUserSessionIfUsersExist(http::Request& r, http::ResponseWriter& w,
                                            const http::Handler& next) {
  if (users_ == nullptr || !users_->HasUsers()) {
    next(r, w);
    return;
  }
  requireUserSessionMiddleware(r, w, next);
}

void Server::requireSyncAuthMiddleware(http::Request& r, http::ResponseWriter& w,
                                       const http::Handler& next) {
  std::string_view presented = text::TrimSpace(r.Header().Get("X-Sync-Secret"));
  if (clusterConfig_->SyncSecretMatches(presented)) {
    next(r, w);
    return;
  }
  requireUserSessionMiddleware(r, w, next);
}

// ---- cookies ----

void Server::setAppTokenCookie(http::ResponseWriter& w, std::string_view ns,
                               std::string_view token) const {
  if (ns.empty() || token.empty()) return;
  http::Cookie c;
  c.name = kAppTokenCookie;
  c.value = token;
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
  c.maxAge = static_cast<int>(users_->SessionTTL().count());
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  http::SetCookie(w, c);
}

}  // namespace palimor::api
