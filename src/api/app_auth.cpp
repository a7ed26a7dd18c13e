#include "api/server.h"
#include "apps/registry.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace palimor::api {

namespace text = platform::text;

// A user session is never a substitute for the app token here, nor the
// token for the session: this runs after the session check.
void Server::requireAppTokenMiddleware(http::Request& r, http::ResponseWriter& w,
                                       const http::Handler& next) {
  std::string_view ns = r.Param("group");
  if (ns.empty()) {
    writeError(w, 400, kErrNamespaceRequired);
    return;
  }
  std::optional<apps::Metadata> app;
  if (apps_ != nullptr) app = apps_->Get(ns);
  if (!app) {
    writeError(w, 404, kErrAppNamespaceNotFound);
    return;
  }
  std::string_view token = text::TrimSpace(r.Header().Get("X-App-Token"));
  if (token.empty()) {
    writeError(w, 401, kErrMissingAppToken);
    return;
  }
  if (app->AppToken.empty() || !platform::random::ConstantTimeEqual(app->AppToken, token)) {
    writeError(w, 403, kErrInvalidAppToken);
    return;
  }
  if (apps_->IsUnavailable(ns)) {
    writeError(w, 503, kErrAppUnavailable);
    return;
  }
  next(r, w);
}

}  // namespace palimor::api
