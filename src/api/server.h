#pragma once

// The HTTP API: one Server holding every store, its route table, the reply
// and body helpers every handler uses, and the thin methods the peer
// synchronizer calls.

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/request_metrics.h"
#include "api/snapshot.h"
#include "auth/throttle.h"
#include "auth/user.h"
#include "cluster/peer.h"
#include "platform/error/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "feed/feed.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "query/index.h"
#include "storage/storage.h"
#include "syncstate/manager.h"
#include "syncstate/signal.h"

namespace palimor::auth {
class Store;
}
namespace palimor::schemas {
class Registry;
}
namespace palimor::apps {
class Registry;
class Installer;
struct Metadata;
}  // namespace palimor::apps
namespace palimor::cluster {
class ConfigStore;
struct PendingJoin;
}
namespace palimor::selfupdate {
class Service;
}

namespace palimor::api {

namespace http = platform::http;
namespace json = platform::json;

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;  // 1 MiB

inline constexpr std::string_view kErrUserStoreRequired = "user store is required";
inline constexpr std::string_view kErrClusterConfigRequired = "cluster config is required";
inline constexpr std::string_view kErrSyncStateRequired = "sync state manager is required";
inline constexpr std::string_view kErrDataRequired = "data field is required";
inline constexpr std::string_view kErrNotFound = "not found";
inline constexpr std::string_view kErrMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kErrAuthRequired = "authentication required";
inline constexpr std::string_view kErrNamespaceRequired = "namespace is required";
inline constexpr std::string_view kErrAppNamespaceNotFound = "app namespace not found";
inline constexpr std::string_view kErrMissingAppToken = "missing app token";
inline constexpr std::string_view kErrInvalidAppToken = "invalid app token";
inline constexpr std::string_view kErrRecordNotFound = "record not found";
inline constexpr std::string_view kErrRecordRequired = "record is required for snapshot event";
inline constexpr std::string_view kErrBootstrapRequired = "bootstrap required";
inline constexpr std::string_view kErrInvalidCredentials = "invalid credentials";
inline constexpr std::string_view kErrUserMissing = "user missing for session";
inline constexpr std::string_view kErrNameRequired = "name is required";
inline constexpr std::string_view kErrAppNotFound = "app not found";
inline constexpr std::string_view kErrAppUnavailable = "app unavailable";
inline constexpr std::string_view kErrNotImplemented = "not implemented";
inline constexpr std::string_view kErrAdminRequired = "admin role required";
inline constexpr std::string_view kErrCrossSite = "cross-site request refused";
inline constexpr std::string_view kErrTooManyLogins = "too many failed logins";

// Headers a proxied app's upstream receives about the visitor; whatever the
// client sent under these names is dropped first.
inline constexpr std::string_view kProxyUserHeader = "X-Palimor-User";
inline constexpr std::string_view kProxyRoleHeader = "X-Palimor-Role";

// Cookie names.
inline constexpr std::string_view kSessionCookie = "palimor_session";
inline constexpr std::string_view kAppTokenCookie = "palimor_app_token";
inline constexpr std::string_view kAppNamespaceCookie = "palimor_app_namespace";
inline constexpr std::string_view kActiveAppNamespaceCookie = "palimor_active_app_namespace";

// Request-context key of the session stored by the session checks.
inline constexpr std::string_view kSessionContextKey = "palimorUserSession";

// ---- replies ----

// "Content-Type: application/json", the status, compact JSON and "\n".
void writeJSON(http::ResponseWriter& w, int status, const json::Value& payload);
// The same for a payload already encoded as compact JSON text.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view compact);
// The same for a payload written field by field.
template <class F>
void writeJSONWith(http::ResponseWriter& w, int status, F&& fill) {
  json::Writer jw;
  fill(jw);
  writeJSONText(w, status, jw.str());
}
void writeError(http::ResponseWriter& w, int status, std::string_view message);
// 500 with the error's text; 503 with Retry-After for Kind::Busy.
void writeServerError(http::ResponseWriter& w, const Error& err);

// ---- request bodies ----

// At most 1 MiB of the body parsed as one JSON value ("read body: %w",
// "invalid JSON: %w").
Result<json::Value> decodeJSONBody(http::Request& r);
// As decodeJSONBody; an empty or blank body gives nullopt.
Result<std::optional<json::Value>> decodeOptionalJSONBody(http::Request& r);

// The body of a record write.
struct writeRequest {
  json::Object data;
};
Result<writeRequest> decodeWriteRequest(http::Request& r);
// The same rules over body text already read (the 1 MiB cut is the caller's).
Result<writeRequest> decodeWriteRequestText(std::string_view body);

class Server;

// One peer as GET /api/admin/sync/status shows it. Times are wall-clock;
// nullopt is written as null.
struct PeerSyncStatus {
  using Time = std::chrono::system_clock::time_point;
  std::string address;
  std::string nodeId;
  std::optional<Time> lastPullAt;  // last successful pull
  std::optional<Time> lastPushAt;  // last successful push
  int failures = 0;                // consecutive failed pulls
  std::optional<Time> nextPullAt;  // nullopt: no pull planned (sync is off)
  bool pushSuspended = false;
  std::optional<std::string> lastError;  // of the last attempt; nullopt after a success
  // Domain → how far the peer's last-applied clock was behind ours when its
  // clocks were last read.
  std::map<std::string, std::uint64_t> lag;
};
using SyncStatusFunc = std::function<std::vector<PeerSyncStatus>()>;

// "/apps/x/a.js" → "x"; "" for paths outside /apps/.
std::string resolveAppNameFromPath(std::string_view path);
// Connection: Upgrade and Upgrade: websocket, each the whole first value.
bool isWebSocketRequest(const http::Request& r);

// Stops the process with a fatal log line when the user store, the cluster
// configuration or the replication manager is absent.
std::unique_ptr<Server> NewServer(storage::Storage* storage, auth::Store* users,
                                  schemas::Registry* schemas, apps::Registry* apps,
                                  apps::Installer* installer, cluster::ConfigStore* clusterConfig,
                                  syncstate::Manager* syncState, selfupdate::Service* selfUpdate,
                                  bool devMode, std::string version);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Hands the request to the route table.
  void ServeHTTP(http::Request& r, http::ResponseWriter& w);
  // A handler for the HTTP listener; the Server must outlive it.
  http::Handler AsHandler();
  // Whether the listener hands the request body over as it arrives: only the
  // app routes (uploads to a proxied app) stream; every API body is bounded.
  static bool StreamsBody(const http::Request& r);
  // Whether the listener may answer the request on the connection's thread:
  // GET and HEAD of app assets and proxy hand-offs, unrouted paths and single
  // records, which only read memory or one small file. Everything that may
  // take long (lists, queries, changes, logins, admin work) goes to a worker.
  static bool RunsInline(const http::Request& r);

  // Replaces the function that ends the process after a self-update, and
  // how long after the decision it runs (time for the reply to reach the
  // client; zero runs it at once, before the reply, for tests). An empty
  // function keeps the current one.
  void SetShutdownFunc(std::function<void()> fn,
                       std::chrono::milliseconds delay = std::chrono::seconds(1));

  // What GET /api/health reports: 503 "starting" until MarkReady, 200 "ok",
  // then 503 "stopping" from MarkStopping on, so a load balancer drains
  // this node before it goes.
  void MarkReady();
  void MarkStopping();
  // The peer synchronizer's status, for GET /api/admin/sync/status; without
  // one the reply lists no peer.
  void SetSyncStatusFunc(SyncStatusFunc fn);
  // Finishes in the background a join that a stop cut short (recorded by
  // the cluster configuration), trying again with back-off until it is
  // through; does nothing when none is recorded. Called once at start.
  void ResumeJoin();
  // Request counts and durations by route for a metrics scrape.
  void CollectMetrics(platform::metrics::Exposition& e) const;

  // ---- used by the peer synchronizer and some handlers ----
  std::map<std::string, syncstate::DomainState> SyncClocks() const;
  syncstate::DomainState SyncStateForDomain(std::string_view domain) const;
  std::vector<syncstate::Event> SyncEventsSince(std::string_view domain, std::uint64_t after) const;
  // At most limit events past after, in canonical order, and whether more remain.
  std::pair<std::vector<syncstate::Event>, bool> SyncEventsPage(std::string_view domain,
                                                                const syncstate::Manager::PageCursor& after,
                                                                std::size_t limit,
                                                                std::size_t maxBytes = SIZE_MAX) const;
  syncstate::Signal& SyncLocalEventSignal() const;
  syncstate::Signal& SyncRemoteEventSignal() const;
  std::uint64_t SyncPullCursor(const std::string& peer, const std::string& domain) const;
  // Deferred after a pulled page (see syncstate::Manager::SavePullCursor).
  Result<void> SaveSyncPullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport,
                                  platform::fs::FlushMode flush = platform::fs::FlushMode::Now);
  // What peer has not been sent of domain by arrival (a page of it), and
  // the mark to record once it has (syncstate::Manager::UnpushedEvents).
  std::pair<std::vector<syncstate::Event>, syncstate::Manager::PushMark> SyncUnpushedEvents(
      const std::string& peer, const std::string& domain, std::size_t limit = SIZE_MAX,
      std::size_t maxBytes = SIZE_MAX, bool* more = nullptr) const;
  Result<void> SyncMarkPushed(const std::string& peer, const syncstate::Manager::PushMark& mark);
  // Where pushes to a peer not seen before start (syncstate::Manager::StartPushMarks).
  void SyncStartPushMarks(const std::string& peer);
  std::string SyncNodeID() const;
  std::string SyncSecret() const;
  Result<void> SetSyncSecret(std::string_view secret);
  std::vector<cluster::Peer> Peers() const;
  Result<void> ReplacePeers(const std::vector<cluster::Peer>& peers);
  Result<void> UpsertPeer(const cluster::Peer& peer);
  Result<void> RemovePeer(std::string_view nodeID);
  Result<std::map<std::string, syncstate::DomainState>> ApplySyncEvents(
      const std::vector<syncstate::Event>& events);
  // Whether a peer's events hold all its apps' records (it logs system
  // entities one by one, as every record change), so that a bootstrap or
  // join pulls them page by page instead of whole app snapshots.
  static bool EventsHoldRecords(const syncstate::ClockMap& peerClocks);
  // False for a domain this node has nothing to apply with (one a newer
  // peer logs): pulls pass over it and go on with the others. Said in the
  // log once per peer and domain.
  bool CanPullDomain(const std::string& peer, const std::string& domain);
  // Namespace, collection and id of every record of the apps held here.
  using RecordKey = std::tuple<std::string, std::string, std::string>;
  Result<std::vector<RecordKey>> LocalRecords(const std::vector<apps::Metadata>& apps) const;
  // Removes those of keys without an event in the log: after every event of
  // a peer was pulled, the records that its state does not hold.
  Result<void> DropRecordsWithoutEvents(const std::vector<RecordKey>& keys);

  // ---- change events and snapshots ----
  Result<void> recordAppSnapshotEvent(std::string_view ns, std::string_view collection,
                                      std::string_view recordID, storage::Record* record);
  Result<void> recordSystemSnapshotEvent();
  // A local record write: its event is logged first, as the commit point,
  // then the record is stored. Call under the record's lock.
  Result<void> commitRecord(std::string_view ns, std::string_view collection, std::string_view id,
                            storage::Record* record);
  // Stores again the records whose write a stop cut short after their event
  // was logged, and hands the change feed those whose line it may have lost;
  // run once at start, before serving.
  Result<void> RestoreUnstoredRecords();
  // Flushes the records' file system and the change feed's.
  Result<void> flushStores();
  // Logs one account, session, app or peer (kind, key of system_entity.h) as
  // its store holds it now, or its tombstone when the store has none. The
  // caller holds holdEntities() from its change to here.
  Result<void> recordEntityEvent(std::string_view kind, std::string_view key);
  // Logs every account, session, app and peer whose store copy differs from
  // its newest event (or that has none), and a tombstone for each logged one
  // the store no longer holds: a kill between a store's write and its event,
  // or state from before entities were logged one by one. Run at start.
  Result<void> ReconcileSystemEntities();
  // True when the user store holds an account.
  bool HasAccounts() const;
  // The account's event, then a tombstone for each of sessions (tokens of
  // its sessions before the change) that the change ended.
  Result<void> recordAccountEvents(std::string_view username, const std::vector<std::string>& sessions);
  std::vector<std::string> sessionTokensOf(std::string_view username) const;
  // Keeps whole-snapshot applies out while a local change to accounts,
  // sessions, apps or peers is made and logged.
  std::shared_lock<std::shared_mutex> holdEntities() const;
  Result<systemSnapshot> buildSystemSnapshot() const;
  Result<appSnapshot> buildAppSnapshot(std::string_view ns) const;

  // ---- credentials ----
  static std::string sessionTokenFromRequest(const http::Request& r);
  // The bearer token when "Authorization" carries one, else nullopt.
  static std::optional<std::string> bearerTokenFromRequest(const http::Request& r);
  std::optional<auth::Session> sessionFromRequest(const http::Request& r) const;
  // The account of the session the session check stored; nullopt without one.
  std::optional<auth::PublicUser> requestUser(const http::Request& r) const;
  // An unsafe method whose only credential is the session cookie, sent by a
  // page of another origin.
  bool crossSiteRefused(const http::Request& r) const;
  void requireUserSessionMiddleware(http::Request& r, http::ResponseWriter& w,
                                    const http::Handler& next);
  // The session check, then the admin role.
  void requireAdminSessionMiddleware(http::Request& r, http::ResponseWriter& w,
                                     const http::Handler& next);
  void requireUserSessionIfUsersExist(http::Request& r, http::ResponseWriter& w,
                                      const http::Handler& next);
  void requireAppTokenMiddleware(http::Request& r, http::ResponseWriter& w,
                                 const http::Handler& next);
  void requireSyncAuthMiddleware(http::Request& r, http::ResponseWriter& w,
                                 const http::Handler& next);

  // ---- cookies ----
  void setAppTokenCookie(http::ResponseWriter& w, std::string_view ns, std::string_view token) const;
  void setAppNamespaceCookie(http::ResponseWriter& w, std::string_view ns) const;
  static std::string resolveAppNameFromCookies(const http::Request& r);
  void setSessionCookie(http::ResponseWriter& w, std::string_view token) const;

 private:
  friend std::unique_ptr<Server> NewServer(storage::Storage*, auth::Store*, schemas::Registry*,
                                           apps::Registry*, apps::Installer*,
                                           cluster::ConfigStore*, syncstate::Manager*,
                                           selfupdate::Service*, bool, std::string);
  Server() = default;

  std::unique_ptr<http::Router> buildRouter();
  void notFound(http::Request& r, http::ResponseWriter& w);
  void methodNotAllowed(http::Request& r, http::ResponseWriter& w);

  // Records (handler_create, handler_get, handler_list, handler_update, handler_delete).
  void handleCreateRecord(http::ResponseWriter& w, http::Request& r);
  void handleGetRecord(http::ResponseWriter& w, http::Request& r);
  void handleListRecords(http::ResponseWriter& w, http::Request& r);
  void handleUpdateRecord(http::ResponseWriter& w, http::Request& r);
  void handleDeleteRecord(http::ResponseWriter& w, http::Request& r);
  // Change feed (handler_changes).
  void handleChanges(http::ResponseWriter& w, http::Request& r);

  // Accounts and sessions (handler_auth).
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleCurrentUser(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleListUsers(http::ResponseWriter& w, http::Request& r);
  void handleCreateUser(http::ResponseWriter& w, http::Request& r);
  void handleUpdateUser(http::ResponseWriter& w, http::Request& r);
  void handleDeleteUser(http::ResponseWriter& w, http::Request& r);

  // App administration (handler_apps).
  void handleListApps(http::ResponseWriter& w, http::Request& r);
  // Every account's view of the installed apps (GET /api/apps).
  void handleListOpenableApps(http::ResponseWriter& w, http::Request& r);
  void handleGetApp(http::ResponseWriter& w, http::Request& r);
  void handleGetAppToken(http::ResponseWriter& w, http::Request& r);
  void handleUpdateStatusApp(http::ResponseWriter& w, http::Request& r);
  void handleInstallApp(http::ResponseWriter& w, http::Request& r);
  void handleApplyUpdateApp(http::ResponseWriter& w, http::Request& r);
  void handleUninstallApp(http::ResponseWriter& w, http::Request& r);
  void replyChangedApp(http::ResponseWriter& w, const Result<apps::Metadata>& app);
  static void writeInstallerError(http::ResponseWriter& w, const Error& err);

  // Replication endpoints (handler_sync).
  void handleSyncClocks(http::ResponseWriter& w, http::Request& r);
  void handleSyncEvents(http::ResponseWriter& w, http::Request& r);
  void handleApplySyncEvents(http::ResponseWriter& w, http::Request& r);
  void handleSystemSnapshot(http::ResponseWriter& w, http::Request& r);
  void handleAppSnapshot(http::ResponseWriter& w, http::Request& r);

  // Cluster administration (handler_admin_sync).
  void handleSetSyncSecret(http::ResponseWriter& w, http::Request& r);
  void handleGenerateSyncSecret(http::ResponseWriter& w, http::Request& r);
  void handleRevealSyncSecret(http::ResponseWriter& w, http::Request& r);
  void handleListPeers(http::ResponseWriter& w, http::Request& r);
  void handleRemovePeer(http::ResponseWriter& w, http::Request& r);
  void handleJoinCluster(http::ResponseWriter& w, http::Request& r);
  void handleSyncStatus(http::ResponseWriter& w, http::Request& r);

  // Applying remote events (handler_sync).
  Result<syncstate::ApplyFunc> applyFuncForDomain(const std::string& domain);
  Result<void> applySystemEvent(const syncstate::Event& event);
  Result<void> applyEntityEvent(const syncstate::Event& event);
  // SyncStartPushMarks for a peer just added or changed, unless it is this node.
  void startPushMarks(const cluster::Peer& peer);
  Result<void> reconcileApps(std::vector<apps::Metadata>& list);
  Result<void> applyAppEvent(const std::string& ns, const syncstate::Event& event);
  // Makes the app's records those of collections, record by record: readers
  // never see a kept record missing while it is rewritten.
  Result<void> replaceAppRecords(const std::string& ns,
                                 std::map<std::string, std::vector<storage::Record>>& collections);

  // Joining (handler_admin_sync): replaces the replicated state by the
  // peer's. A join is recorded before anything local changes and forgotten
  // once both nodes are in the peer list; one runs at a time.
  Result<void> runJoin(std::stop_token stop, cluster::PendingJoin join, const std::string& secret);
  // The peer's snapshots and then its events past this node's pull cursors;
  // a join recorded as pulling resumes at the cursors without a reset.
  Result<void> syncFromPeer(std::stop_token stop, cluster::PendingJoin& join, const std::string& secret);
  // Until a join is through, retries it every while (ResumeJoin).
  void startJoinResumer();
  void resumeJoinLoop(std::stop_token stop);
  bool beginJoin();
  void endJoin(const Error* err);
  // What the status and health replies show of an unfinished join.
  void writeJoinStatus(json::Writer& jw);

  // Self-update (handler_system).
  void handleSystemUpdateStatus(http::ResponseWriter& w, http::Request& r);
  void handleSystemUpdateApply(http::ResponseWriter& w, http::Request& r);
  void handleSystemInfo(http::ResponseWriter& w, http::Request& r);
  void deferShutdown();

  // Operations (handler_health, handler_backup).
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  void handleBackup(http::ResponseWriter& w, http::Request& r);

  // App frontends (handler_frontend).
  void handleDefaultAppRedirect(http::ResponseWriter& w, http::Request& r);
  void handleServeAppAsset(http::ResponseWriter& w, http::Request& r);
  bool tryServeAppAssetFromReferer(http::ResponseWriter& w, http::Request& r);
  Result<void> serveAppAsset(http::ResponseWriter& w, http::Request& r, std::string_view name,
                             std::string_view relPath);
  // Removes the platform's session from a request bound for an app's
  // upstream and names the visitor instead.
  void prepareProxiedRequest(http::Request& r) const;

  // Writes of one record are serialised so that a read-change-save never
  // loses a concurrent update, and events follow the order of the saves.
  // Holding one also keeps the write inside the replication log's gate.
  class recordMutex {
   public:
    void lock();
    void unlock();
    void attach(syncstate::WriteGate* gate) { gate_ = gate; }

   private:
    std::mutex mu_;
    syncstate::WriteGate* gate_ = nullptr;
  };
  recordMutex& recordLock(std::string_view ns, std::string_view collection,
                          std::string_view id) const;

  storage::Storage* storage_ = nullptr;
  // Pages of list queries; told of every save by the store.
  std::unique_ptr<query::Index> index_;
  // Change feeds of the apps' records; told of every save by the store.
  std::unique_ptr<feed::Hub> feed_;
  // Where the store and the feed keep their files (the feed's, when it runs).
  std::vector<std::string> storePaths_;
  auth::Store* users_ = nullptr;
  schemas::Registry* schemas_ = nullptr;
  apps::Registry* apps_ = nullptr;
  apps::Installer* installer_ = nullptr;
  cluster::ConfigStore* clusterConfig_ = nullptr;
  syncstate::Manager* syncState_ = nullptr;
  selfupdate::Service* selfUpdate_ = nullptr;
  std::string version_;
  // For the uptime the console shows.
  std::chrono::steady_clock::time_point startedSteady_ = std::chrono::steady_clock::now();
  std::string startedAt_;
  bool devMode_ = false;
  std::function<void()> shutdownFunc_;
  std::chrono::milliseconds shutdownDelay_{std::chrono::seconds(1)};
  enum class Phase : int { Starting, Ready, Stopping };
  std::atomic<Phase> phase_{Phase::Starting};
  std::mutex backupMu_;  // one backup at a time
  std::mutex syncStatusMu_;
  SyncStatusFunc syncStatus_;  // guarded by syncStatusMu_
  std::mutex skippedMu_;
  std::set<std::pair<std::string, std::string>> skippedDomains_;  // peer, domain; guarded by skippedMu_
  std::mutex joinMu_;
  bool joinRunning_ = false;            // guarded by joinMu_
  std::optional<std::string> joinError_;  // of the last attempt; guarded by joinMu_
  bool joinResuming_ = false;           // the resumer runs; guarded by joinMu_
  std::unique_ptr<requestMetrics> requestMetrics_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<auth::LoginThrottle> loginThrottle_;

  // One system entity's change and its event, or an apply of it, at a time.
  std::mutex& entityLock(std::string_view kind, std::string_view key) const;

  // A writer holds its record's stripe until its event's flush, so two
  // records sharing one wait a whole flush: enough stripes that fifty writers
  // at once seldom meet.
  static constexpr std::size_t kRecordLockStripes = 4096;
  mutable std::array<recordMutex, kRecordLockStripes> recordLocks_;
  static constexpr std::size_t kEntityLockStripes = 64;
  mutable std::array<std::mutex, kEntityLockStripes> entityLocks_;
  // Shared by local entity changes and entity applies, exclusive for a
  // whole-snapshot apply, which replaces every table at once.
  mutable std::shared_mutex entityMu_;
  std::condition_variable_any joinWake_;
  // Last: stopped and joined first when the Server goes.
  std::jthread joinResumer_;
};

}  // namespace palimor::api
