#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "api/server.h"
#include "apps/registry.h"
#include "selfupdate/service.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrSelfUpdateNotConfigured = "self-update is not configured";

// Bytes of the regular files under dir; what cannot be read counts as nothing,
// since the figure is for a person, not for accounting.
std::uintmax_t bytesUnder(const std::string& dir) {
  namespace sfs = std::filesystem;
  std::uintmax_t total = 0;
  std::error_code ec;
  sfs::recursive_directory_iterator it(dir, sfs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) {
      const auto n = it->file_size(fec);
      if (!fec) total += n;
    }
  }
  return total;
}

}  // namespace

// What the console's overview shows: version, uptime, disk used by the home
// (the folder that holds the data folder) and live records per collection.
// Counting reads every record, so this is for a person's occasional look.
void Server::handleSystemInfo(http::ResponseWriter& w, http::Request&) {
  const std::string home = std::filesystem::path(storage_->BasePath()).parent_path().string();
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedSteady_);
  struct AppCounts {
    std::string ns;
    std::vector<std::pair<std::string, std::size_t>> counts;
  };
  std::vector<AppCounts> apps;
  if (apps_ != nullptr) {
    for (const auto& m : apps_->List()) {
      AppCounts a{m.Namespace, {}};
      for (const auto& c : m.Collections) {
        auto recs = storage_->ListRecords(m.Namespace, c);
        std::size_t live = 0;
        if (recs) {
          for (const auto& r : *recs) live += r.metadata.DeletedAt.has_value() ? 0 : 1;
        }
        a.counts.emplace_back(c, live);
      }
      apps.push_back(std::move(a));
    }
  }
  const std::uintmax_t homeBytes = bytesUnder(home.empty() ? "." : home);
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("version");
    jw.String(version_);
    jw.Key("startedAt");
    jw.String(startedAt_);
    jw.Key("uptimeSeconds");
    jw.Int(static_cast<std::int64_t>(uptime.count()));
    jw.Key("homeBytes");
    jw.Uint(homeBytes);
    jw.Key("apps");
    jw.BeginArray();
    for (const auto& a : apps) {
      jw.BeginObject();
      jw.Key("namespace");
      jw.String(a.ns);
      jw.Key("records");
      jw.BeginObject();
      for (const auto& [c, n] : a.counts) {
        jw.Key(c);
        jw.Uint(n);
      }
      jw.EndObject();
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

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
  deferShutdown();
  writeJSONWith(w, 200, [&](json::Writer& jw) { result->WriteJSON(jw); });
}

// Ends the process a while after the reply (a second unless a test set
// otherwise) so that the reply can reach the client.
void Server::deferShutdown() {
  std::function<void()> fn = shutdownFunc_;
  if (!fn) return;
  if (shutdownDelay_ <= std::chrono::milliseconds::zero()) {
    fn();
    return;
  }
  std::thread([fn = std::move(fn), delay = shutdownDelay_] {
    std::this_thread::sleep_for(delay);
    fn();
  }).detach();
}

}  // namespace palimor::api
