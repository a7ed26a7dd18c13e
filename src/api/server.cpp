#include "api/server.h"

#include "api/request_metrics.h"
#include "api/records.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>

#include "api/system_entity.h"
#include "cluster/config_store.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace palimor::api {

std::unique_ptr<Server> NewServer(storage::Storage* storage, auth::Store* users,
                                  schemas::Registry* schemas, apps::Registry* apps,
                                  apps::Installer* installer, cluster::ConfigStore* clusterConfig,
                                  syncstate::Manager* syncState, selfupdate::Service* selfUpdate,
                                  bool devMode, std::string version) {
  if (users == nullptr) platform::log::Fatal(kErrUserStoreRequired);
  if (clusterConfig == nullptr) platform::log::Fatal(kErrClusterConfigRequired);
  if (syncState == nullptr) platform::log::Fatal(kErrSyncStateRequired);

  std::unique_ptr<Server> s(new Server());
  // The reverse-proxy transport settings live in the HTTP listener's options.
  // _Exit, not exit: this runs on its own thread while requests are still
  // being served, and static destructors must not race with them.
  s->shutdownFunc_ = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
  s->storage_ = storage;
  if (storage != nullptr) {
    s->index_ = std::make_unique<query::Index>(storage);
    storage->AddObserver(s->index_.get());
    // Beside the data folder: inside it the name could be an app's namespace.
    const std::string feedDir =
        (std::filesystem::path(storage->BasePath()).parent_path() / "feed").string();
    if (auto hub = feed::Hub::New(feedDir); hub) {
      s->feed_ = std::move(*hub);
      storage->AddObserver(s->feed_.get());
      s->storePaths_.push_back(feedDir);
    } else {
      platform::log::Print("change feed disabled: " + hub.error().Message());
    }
  }
  s->users_ = users;
  s->schemas_ = schemas;
  s->apps_ = apps;
  s->installer_ = installer;
  s->clusterConfig_ = clusterConfig;
  s->syncState_ = syncState;
  // Record files are flushed with their file system before a stored mark
  // passes them (see commitRecord).
  // The feed's lines are written with the records, and flushed with them: a
  // record whose line a power loss took is still behind the mark, and the
  // next start hands it to the feed again.
  if (storage != nullptr) s->storePaths_.insert(s->storePaths_.begin(), storage->BasePath());
  if (storage != nullptr && syncState != nullptr) syncState->SetRecordsPaths(s->storePaths_);
  // A save does not wait for its feed line to be written: the mark passes a
  // record only once its line is in the file.
  if (s->feed_ && syncState != nullptr) syncState->SetCheckpointWriteOut([hub = s->feed_.get()] { hub->WriteOut(); });
  s->selfUpdate_ = selfUpdate;
  s->devMode_ = devMode;
  s->version_ = std::move(version);
  for (auto& m : s->recordLocks_) m.attach(&syncState->Gate());
  // Sessions past their end are gone everywhere without a tombstone, and a
  // session's tombstone is needed only as long as a copy of it could live.
  syncState->SetExpiry(std::string(syncstate::kSystemEntityDomain), std::string(kEntitySessions),
                       [](const syncstate::Event& e) {
                         return SessionEventExpired(e, platform::timefmt::SystemNow());
                       });
  s->startedAt_ = recordTimestamp();
  s->loginThrottle_ = std::make_unique<auth::LoginThrottle>();
  s->requestMetrics_ = std::make_unique<requestMetrics>();
  s->router_ = s->buildRouter();
  return s;
}

Server::~Server() {
  // Before anything it uses goes.
  if (joinResumer_.joinable()) {
    joinResumer_.request_stop();
    joinResumer_.join();
  }
  if (storage_ != nullptr && index_) storage_->RemoveObserver(index_.get());
  if (storage_ != nullptr && feed_) storage_->RemoveObserver(feed_.get());
  if (syncState_ != nullptr && feed_) syncState_->SetCheckpointWriteOut(nullptr);
}

void Server::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  requestMetrics::Begin();
  try {
    router_->ServeHTTP(r, w);
  } catch (const std::exception& e) {
    // Reaching this is a bug; the client still gets an answer.
    if (!w.HeaderWritten()) writeError(w, 500, std::string("internal error: ") + e.what());
  } catch (...) {
    if (!w.HeaderWritten()) writeError(w, 500, "internal error");
  }
  requestMetrics_->Observe(w, start);
}

http::Handler Server::AsHandler() {
  return [this](http::Request& r, http::ResponseWriter& w) { ServeHTTP(r, w); };
}

bool Server::StreamsBody(const http::Request& r) { return r.Path().starts_with("/apps/"); }

bool Server::RunsInline(const http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return false;
  std::string_view p = r.RoutingPath();
  if (!p.starts_with("/api/")) return true;
  // A session check: two table lookups under a lock no file write holds.
  if (p == "/api/auth/me") return true;
  // /api/db/{group}/{collection}/{id}: three segments, none empty.
  constexpr std::string_view kRecords = "/api/db/";
  if (!p.starts_with(kRecords)) return false;
  p.remove_prefix(kRecords.size());
  for (int i = 0; i < 2; ++i) {
    std::size_t slash = p.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
  return !p.empty() && p.find('/') == std::string_view::npos;
}

void Server::SetShutdownFunc(std::function<void()> fn, std::chrono::milliseconds delay) {
  if (!fn) return;
  shutdownFunc_ = std::move(fn);
  shutdownDelay_ = delay;
}

// ---- replies ----

void writeJSONText(http::ResponseWriter& w, int status, std::string_view compact) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(compact.size() + 1);
  body.append(compact);
  body.push_back('\n');
  w.Write(body);
}

void writeJSON(http::ResponseWriter& w, int status, const json::Value& payload) {
  writeJSONText(w, status, json::Marshal(payload));
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSONWith(w, status, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("error");
    jw.String(message);
    jw.EndObject();
  });
}

void writeServerError(http::ResponseWriter& w, const Error& err) {
  if (err.Is(Kind::Busy)) {
    // Refused before any work was done: the same request may simply come again.
    w.Header().Set("Retry-After", "1");
    writeError(w, 503, err.Message());
    return;
  }
  writeError(w, 500, err.Message());
}

// ---- request bodies ----

namespace {

Result<std::string> readBody(http::Request& r) {
  auto body = r.ReadBodyLimited(kMaxBodyBytes);
  if (!body) return Fail(body.error().Wrap("read body"));
  return std::move(*body);
}

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

// The bodies decoded whole are read for strings and booleans only.
Result<json::Value> decodeJSONBody(http::Request& r) {
  ASSIGN_OR_RETURN_RAW(std::string body, readBody(r));
  auto v = json::ParseLenientNumbers(body, json::kMaxNesting);
  if (!v) return Fail(v.error().Wrap("invalid JSON"));
  return std::move(*v);
}

Result<std::optional<json::Value>> decodeOptionalJSONBody(http::Request& r) {
  ASSIGN_OR_RETURN_RAW(std::string body, readBody(r));
  if (isBlank(body)) return std::optional<json::Value>();
  auto v = json::ParseLenientNumbers(body, json::kMaxNesting);
  if (!v) return Fail(v.error().Wrap("invalid JSON"));
  return std::optional<json::Value>(std::move(*v));
}

Result<writeRequest> decodeWriteRequestText(std::string_view body) {
  // Duplicate "data" keys merge like a map field does, so read the members
  // raw; only "data" is decoded, whatever the other keys hold.
  auto raw = json::ObjectMembersRaw(body, json::kMaxNesting);
  if (!raw) return Fail(raw.error().Wrap("invalid JSON"));
  std::vector<std::pair<std::string, json::Value>> members;
  for (auto& [key, text] : *raw) {
    if (!json::KeyMatches(key, "data")) continue;
    auto v = json::Parse(text);
    if (!v) return Fail(v.error().Wrap("invalid JSON"));
    members.emplace_back(std::move(key), std::move(*v));
  }
  auto data = json::MergedObjectField(members, "data");
  if (!data) return Fail(data.error().Wrap("invalid JSON"));
  if (!data->has_value()) return Fail(Error::New(std::string(kErrDataRequired), Kind::Validation));
  return writeRequest{std::move(**data)};
}

Result<writeRequest> decodeWriteRequest(http::Request& r) {
  ASSIGN_OR_RETURN_RAW(std::string body, readBody(r));
  return decodeWriteRequestText(body);
}

// ---- the synchronizer's view ----

std::map<std::string, syncstate::DomainState> Server::SyncClocks() const {
  return syncState_->Clocks();
}

syncstate::DomainState Server::SyncStateForDomain(std::string_view domain) const {
  return syncState_->State(std::string(domain));
}

std::vector<syncstate::Event> Server::SyncEventsSince(std::string_view domain,
                                                      std::uint64_t after) const {
  return syncState_->EventsSince(std::string(domain), after);
}

std::pair<std::vector<syncstate::Event>, bool> Server::SyncEventsPage(
    std::string_view domain, const syncstate::Manager::PageCursor& after, std::size_t limit,
    std::size_t maxBytes) const {
  return syncState_->EventsPage(std::string(domain), after, limit, maxBytes);
}

syncstate::Signal& Server::SyncLocalEventSignal() const { return syncState_->LocalEventSignal(); }

syncstate::Signal& Server::SyncRemoteEventSignal() const { return syncState_->RemoteEventSignal(); }

std::uint64_t Server::SyncPullCursor(const std::string& peer, const std::string& domain) const {
  return syncState_->PullCursor(peer, domain);
}

Result<void> Server::SaveSyncPullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport,
                                        platform::fs::FlushMode flush) {
  return syncState_->SavePullCursor(peer, domain, lamport, flush);
}

std::pair<std::vector<syncstate::Event>, syncstate::Manager::PushMark> Server::SyncUnpushedEvents(
    const std::string& peer, const std::string& domain, std::size_t limit, std::size_t maxBytes,
    bool* more) const {
  return syncState_->UnpushedEvents(peer, domain, limit, maxBytes, more);
}

Result<void> Server::SyncMarkPushed(const std::string& peer, const syncstate::Manager::PushMark& mark) {
  return syncState_->MarkPushed(peer, mark);
}

void Server::SyncStartPushMarks(const std::string& peer) { syncState_->StartPushMarks(peer); }

void Server::startPushMarks(const cluster::Peer& peer) {
  // As soon as it is known, not at the first push: a restart before that
  // would start it later, past what arrived meanwhile.
  if (peer.Address.empty() || peer.NodeID == syncState_->NodeID()) return;
  syncState_->StartPushMarks(peer.Address);
}

std::string Server::SyncNodeID() const { return syncState_->NodeID(); }

std::string Server::SyncSecret() const { return clusterConfig_->SyncSecret(); }

Result<void> Server::SetSyncSecret(std::string_view secret) {
  return clusterConfig_->SetSyncSecret(std::string(secret));
}

std::vector<cluster::Peer> Server::Peers() const { return clusterConfig_->Peers(); }

Result<void> Server::ReplacePeers(const std::vector<cluster::Peer>& peers) {
  auto hold = holdEntities();
  std::set<std::string> touched;
  for (const auto& p : clusterConfig_->Peers()) touched.insert(p.NodeID);
  RETURN_IF_ERROR_RAW(clusterConfig_->ReplacePeers(peers));
  for (const auto& p : clusterConfig_->Peers()) {
    touched.insert(p.NodeID);
    startPushMarks(p);
  }
  for (const auto& id : touched) {
    if (id.empty()) continue;
    RETURN_IF_ERROR_RAW(recordEntityEvent(kEntityPeers, id));
  }
  return {};
}

Result<void> Server::UpsertPeer(const cluster::Peer& peer) {
  auto hold = holdEntities();
  RETURN_IF_ERROR_RAW(clusterConfig_->UpsertPeer(peer));
  startPushMarks(peer);
  if (peer.NodeID.empty()) return {};
  return recordEntityEvent(kEntityPeers, peer.NodeID);
}

Result<void> Server::RemovePeer(std::string_view nodeID) {
  auto hold = holdEntities();
  RETURN_IF_ERROR_RAW(clusterConfig_->RemovePeer(nodeID));
  return recordEntityEvent(kEntityPeers, platform::text::TrimSpace(nodeID));
}

std::mutex& Server::entityLock(std::string_view kind, std::string_view key) const {
  std::size_t h = std::hash<std::string_view>{}(kind) * 31 + std::hash<std::string_view>{}(key);
  return entityLocks_[h % kEntityLockStripes];
}

std::shared_lock<std::shared_mutex> Server::holdEntities() const {
  return std::shared_lock<std::shared_mutex>(entityMu_);
}

void Server::recordMutex::lock() {
  if (gate_ != nullptr) gate_->Enter();
  mu_.lock();
}

void Server::recordMutex::unlock() {
  mu_.unlock();
  if (gate_ != nullptr) gate_->Leave();
}

Server::recordMutex& Server::recordLock(std::string_view ns, std::string_view collection,
                                        std::string_view id) const {
  std::size_t h = std::hash<std::string_view>{}(ns);
  h = h * 31 + std::hash<std::string_view>{}(collection);
  h = h * 31 + std::hash<std::string_view>{}(id);
  return recordLocks_[h % kRecordLockStripes];
}

}  // namespace palimor::api

namespace palimor::api {

void Server::CollectMetrics(platform::metrics::Exposition& e) const { requestMetrics_->Collect(e); }

}  // namespace palimor::api
