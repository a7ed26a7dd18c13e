#include "api/server.h"
#include "cluster/config_store.h"

namespace palimor::api {

void Server::MarkReady() {
  Phase expected = Phase::Starting;
  phase_.compare_exchange_strong(expected, Phase::Ready);
}

void Server::MarkStopping() { phase_.store(Phase::Stopping); }

void Server::handleHealth(http::ResponseWriter& w, http::Request&) {
  std::string_view status = "ok";
  int code = 200;
  switch (phase_.load()) {
    case Phase::Starting:
      status = "starting";
      code = 503;
      break;
    case Phase::Stopping:
      status = "stopping";
      code = 503;
      break;
    case Phase::Ready:
      break;
  }
  // A probe must see the node's state now, never a cached one.
  w.Header().Set("Cache-Control", "no-store");
  writeJSONWith(w, code, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String(status);
    // Serving, but holding only part of the cluster's state until the join
    // is through (details in the sync status).
    if (clusterConfig_->Join()) {
      jw.Key("join");
      jw.String("in progress");
    }
    jw.EndObject();
  });
}

}  // namespace palimor::api
