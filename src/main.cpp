// Entry point: flag, environment, stores in a fixed order, listener,
// synchronizer, signals and graceful shutdown.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "apps/bootstrap.h"
#include "apps/installer.h"
#include "apps/loader.h"
#include "apps/registry.h"
#include "apps/source.h"
#include "auth/hash_pool.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/client/client.h"
#include "platform/flag/flag.h"
#include "platform/fs/fs.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "schemas/registry.h"
#include "selfupdate/service.h"
#include "storage/storage.h"
#include "syncer/syncer.h"
#include "syncstate/manager.h"
#include "version/version.h"

namespace {

using namespace palimor;
namespace fs = platform::fs;
namespace log = platform::log;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

// A positive whole number from the environment, or fallback when unset.
std::uint64_t envCount(const char* name, std::uint64_t fallback) {
  const std::string raw = envOr(name, "");
  if (raw.empty()) return fallback;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || v == 0) {
    log::Fatal(std::string(name) + ": " + Quote(raw) + " is not a positive whole number");
  }
  return v;
}

template <class T>
T must(Result<T> r, std::string_view step) {
  if (!r) log::Fatal(std::string(step) + ": " + r.error().Message());
  return std::move(*r);
}

// PALIMOR_DRAIN_SECONDS: how long a stopping node keeps serving before the
// graceful shutdown; 0 (the default) stops at once.
int drainSecondsFromEnv() {
  const std::string v = envOr("PALIMOR_DRAIN_SECONDS", "0");
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 3600) {
    log::Fatal("PALIMOR_DRAIN_SECONDS: want whole seconds from 0 to 3600, got " + Quote(v));
  }
  return n;
}

// The metrics listener: GET /metrics on its own address, so that it is never
// served on the public one by accident.
std::unique_ptr<platform::http::Server> startMetrics(const std::string& addr, api::Server& api,
                                                     platform::http::Server& http,
                                                     syncer::Syncer& sync, std::string eventsDir) {
  namespace metrics = platform::metrics;
  metrics::Registry& reg = metrics::Default();
  reg.Add([&api](metrics::Exposition& e) { api.CollectMetrics(e); });
  reg.Add([&http](metrics::Exposition& e) {
    const auto st = http.CurrentStats();
    e.Family("palimor_http_open_connections", "gauge", "Open client connections, websocket tunnels included.");
    e.Sample("palimor_http_open_connections", st.openConnections);
    e.Family("palimor_http_websocket_tunnels", "gauge", "Upgraded connections relayed to app upstreams.");
    e.Sample("palimor_http_websocket_tunnels", st.tunnels);
    e.Family("palimor_http_worker_threads", "gauge", "Handler threads.");
    e.Sample("palimor_http_worker_threads", st.workers);
    e.Family("palimor_http_worker_threads_busy", "gauge", "Handler threads running a request.");
    e.Sample("palimor_http_worker_threads_busy", st.workersBusy);
  });
  reg.Add([](metrics::Exposition& e) {
    auth::HashPool& pool = auth::DefaultHashPool();
    e.Family("palimor_password_hashes_waiting", "gauge", "Password hashes waiting for a hash thread.");
    e.Sample("palimor_password_hashes_waiting", static_cast<double>(pool.Waiting()));
    e.Family("palimor_password_hashes_refused_total", "counter",
             "Logins and password changes refused because too many hashes were waiting.");
    e.Sample("palimor_password_hashes_refused_total", static_cast<double>(pool.Refused()));
  });
  reg.Add([&sync](metrics::Exposition& e) { sync.CollectMetrics(e); });
  reg.Add([dir = std::move(eventsDir)](metrics::Exposition& e) {
    double bytes = 0;
    if (auto names = fs::ReadDirNames(dir)) {
      for (const auto& n : *names) {
        struct stat st{};
        if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<double>(st.st_size);
      }
    }
    e.Family("palimor_sync_log_bytes", "gauge", "Bytes in the replication logs on disk.");
    e.Sample("palimor_sync_log_bytes", bytes);
  });
  platform::http::ServerOptions opts;
  opts.ioThreads = 1;
  opts.maxWorkers = 4;
  auto l = platform::http::Server::Listen(
      addr,
      [&reg](platform::http::Request& r, platform::http::ResponseWriter& w) {
        if (r.Path() != "/metrics") {
          platform::http::WriteTextError(w, 404, "404 page not found");
          return;
        }
        if (r.Method() != "GET" && r.Method() != "HEAD") {
          platform::http::WriteTextError(w, 405, "method not allowed");
          return;
        }
        w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.WriteHeader(200);
        w.Write(reg.Render());
      },
      opts);
  if (!l) log::Fatal("metrics listener: " + l.error().Message());
  log::Print("metrics listening on " + (*l)->Addr());
  (*l)->Start();
  return std::move(*l);
}

}  // namespace

int main(int argc, char** argv) {
  // One heap per thread (the allocator's default, up to 8 per core) lets
  // resident memory creep up with every write however little is held:
  // memory a worker frees is seldom what the next one asks for. A few
  // shared heaps keep it at what is held.
  mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv, argv + argc);
  platform::flag::Parsed flags = platform::flag::ParseDevFlag(args);
  if (flags.exit) {
    std::fputs(flags.stderrText.c_str(), stderr);
    return flags.exitStatus;
  }

  ::signal(SIGPIPE, SIG_IGN);
  platform::client::GlobalInit();

  const std::string home = fs::Clean(envOr("PALIMOR_HOME", "palimor-data"));
  // Throw-away nodes and benchmarks may skip the flushes; power loss then
  // loses acknowledged writes.
  fs::SetSyncEnabled(envOr("PALIMOR_SYNC", "on") != "off");
  const std::string addr = envOr("PALIMOR_ADDR", ":23032");
  const std::string updateURL = envOr("PALIMOR_UPDATE_URL", "");
  const int drainSeconds = drainSecondsFromEnv();
  const std::string dataDir = fs::Join(home, "data");
  const std::string usersPath = fs::Join(dataDir, "users.json");
  const std::string schemasDir = fs::Join(home, "schemas");
  const std::string appsDir = fs::Join(home, "apps");
  const std::string syncDir = fs::Join(dataDir, "sync");
  const std::string clusterPath = fs::Join(syncDir, "config.json");

  {
    // Before the first hash: the pool is made with the limits of that moment.
    auth::HashLimits hashLimits;
    hashLimits.threads = static_cast<int>(std::min<std::uint64_t>(envCount("PALIMOR_HASH_THREADS", 0), 256));
    hashLimits.maxWaiting = envCount("PALIMOR_HASH_QUEUE", 0);
    auth::SetHashLimits(hashLimits);
  }
  auto records = must(storage::Storage::New(dataDir), "init storage");
  auto users = must(auth::NewStore(usersPath), "load users");
  auto schemaRegistry = must(schemas::LoadRegistry(schemasDir), "load schemas");
  auto appRegistry = must(apps::LoadRegistry(appsDir), "load app registry");
  auto installer = must(apps::NewInstaller(appsDir, schemasDir, appRegistry.get(),
                                           schemaRegistry.get()),
                        "init installer");
  platform::archive::Limits archiveLimits;
  archiveLimits.maxBytes = envCount("PALIMOR_ARCHIVE_MAX_BYTES", archiveLimits.maxBytes);
  archiveLimits.maxEntries = envCount("PALIMOR_ARCHIVE_MAX_ENTRIES", archiveLimits.maxEntries);
  installer->SetFetcher(apps::NewArchiveFetcher(apps::newDefaultClient(), archiveLimits));
  apps::ensureSystemAppInstalled(installer.get(), appRegistry.get());
  // For crash tests only: the process kills itself at the named step of an
  // install, update or uninstall, as a SIGKILL at that moment would.
  if (const std::string at = envOr("PALIMOR_TEST_KILL_AT", ""); !at.empty()) {
    installer->setStopForTesting([at](std::string_view step) {
      if (step == at) ::raise(SIGKILL);
      return false;
    });
  }
  // A broken app is left out of service; the rest of the node still starts.
  for (const auto& broken : apps::NewLoader(appRegistry.get()).VerifyEach()) {
    log::Print("verify installed apps: " + broken.Problem.Message() + " (app " + broken.Namespace +
               " unavailable)");
    appRegistry->MarkUnavailable(broken.Namespace);
  }
  auto clusterConfig = must(cluster::LoadConfig(clusterPath), "load cluster config");
  const auto syncLoadStart = std::chrono::steady_clock::now();
  auto syncState = must(syncstate::NewManager(syncDir, ""), "init sync manager");
  log::Print("sync state loaded in " +
             std::to_string(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - syncLoadStart)
                                .count()) +
             " ms");
  {
    syncstate::Manager::CompactionPolicy compaction;
    compaction.minDeadBytes = envCount("PALIMOR_COMPACT_MIN_BYTES", compaction.minDeadBytes);
    syncState->SetCompactionPolicy(compaction);
  }
  auto selfUpdate = must(selfupdate::NewService(updateURL, version::Version), "init self-update");
  selfUpdate->SetArchiveLimits(archiveLimits);

  std::unique_ptr<api::Server> server =
      api::NewServer(records.get(), users.get(), schemaRegistry.get(), appRegistry.get(),
                     installer.get(), clusterConfig.get(), syncState.get(), selfUpdate.get(),
                     flags.dev, version::Version);
  if (auto r = server->RestoreUnstoredRecords(); !r) log::Fatal("restore records: " + r.error().Message());
  if (auto r = server->ReconcileSystemEntities(); !r) {
    platform::log::Print("sync: reconcile system entities: " + r.error().Message());
  }

  // Until here a stop signal ends the process at once. From now on it is
  // blocked in every thread (all start below) so that only sigwait sees it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  platform::http::ServerOptions httpOpts;
  httpOpts.streamsBody = &api::Server::StreamsBody;
  httpOpts.runsInline = &api::Server::RunsInline;
  httpOpts.tlsCertFile = envOr("PALIMOR_TLS_CERT", "");
  httpOpts.tlsKeyFile = envOr("PALIMOR_TLS_KEY", "");
  // With TLS, SIGHUP re-reads the certificate files instead of ending the process.
  const bool tls = !httpOpts.tlsCertFile.empty() || !httpOpts.tlsKeyFile.empty();
  if (tls) sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto listener = platform::http::Server::Listen(addr, server->AsHandler(), httpOpts);
  log::Print("Palimor Main Server listening on " + addr);
  if (!listener) log::Fatal("server error: " + listener.error().Message());
  (*listener)->Start();

  auto sync = syncer::New(server.get(), clusterConfig.get(), std::chrono::seconds(30));
  server->SetSyncStatusFunc([&sync] { return sync->Status(); });
  std::unique_ptr<platform::http::Server> metricsListener;
  if (const std::string metricsAddr = envOr("PALIMOR_METRICS_ADDR", ""); !metricsAddr.empty()) {
    metricsListener = startMetrics(metricsAddr, *server, **listener, *sync, fs::Join(syncDir, "events"));
  }
  std::jthread syncTask([&sync](std::stop_token st) { sync->Run(st); });
  server->ResumeJoin();
  server->MarkReady();

  int sig = 0;
  auto reloadTLS = [&] {
    if (auto r = (*listener)->ReloadTLS(); !r) {
      log::Print(r.error().Message());
    } else {
      log::Print("tls: certificate files reloaded");
    }
  };
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) reloadTLS();
  server->MarkStopping();
  if (drainSeconds > 0) {
    // Health answers "stopping" while everything else is still served, so a
    // load balancer takes the node out first; a second stop signal cuts it short.
    log::Print("draining for " + std::to_string(drainSeconds) + " s");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(drainSeconds);
    while (true) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      struct timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const int got = sigtimedwait(&stopSignals, nullptr, &wait);
      if (got < 0 && errno == EINTR) continue;
      if (got == SIGHUP) {
        reloadTLS();
        continue;
      }
      break;  // the drain is over, or a second stop signal came
    }
  }

  syncTask.request_stop();
  if (auto r = (*listener)->Shutdown(std::chrono::seconds(10)); !r) {
    log::Fatal("shutdown: " + r.error().Message());
  }
  syncTask.request_stop();
  // The synchronizer is not waited for.
  syncTask.detach();
  // Spares the next start storing again what was stored since the last mark.
  if (auto r = syncState->CheckpointStored(); !r) log::Print(r.error().Message());
  std::_Exit(0);
}
