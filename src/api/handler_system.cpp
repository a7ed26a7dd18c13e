#include <chrono>
#include <thread>

#include "api/server.h"
#include "selfupdate/service.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrSelfUpdateNotConfigured = "self-update is not configured";

}  // namespace

void Server::handleSystemUpdateStatus(http::ResponseWriter& w, http::Request& r) {
  if (selfUpdate_ == nullptr) {
    writeError(w, 503, kErrSelfUpdateNotConfigured);
    return;
  }
  auto status = selfUpdate_->Status(r.StopToken());
  if (!status) {
    writeServerError(w, status.error());
    return;
  }
  if (status->CurrentVersion.empty()) status->CurrentVersion = version_;
  writeJSONWith(w, 200, [&](json::Writer& jw) { status->WriteJSON(jw); });
}

void Server::handleSystemUpdateApply(http::ResponseWriter& w, http::Request& r) {
  if (selfUpdate_ == nullptr) {
    writeError(w, 503, kErrSelfUpdateNotConfigured);
    return;
  }
  auto result = selfUpdate_->Apply(r.StopToken());
  if (!result) {
    writeServerError(w, result.error());
    return;
  }
  if (result->CurrentVersion.empty()) result->CurrentVersion = version_;
  writeJSONWith(w, 200, [&](json::Writer& jw) { result->WriteJSON(jw); });
  deferShutdown();
}

// Ends the process a second after the reply so that it can reach the client.
void Server::deferShutdown() {
  std::function<void()> fn = shutdownFunc_;
  if (!fn) return;
  std::thread([fn = std::move(fn)] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fn();
  }).detach();
}

}  // namespace palimor::api
