/*
 * Keeps the sync secret and the peer list in memory behind one reader-writer lock and rewrites the
 * whole JSON file on every change. LoadConfig builds a store, fills it from disk and then picks up
 * any unfinished join; getters hand out copies under a shared lock. Setters take the exclusive
 * lock, change memory first and then call persistLocked, so a failed write returns an error while
 * the new value stays in memory and goes out with the next successful write.
 */
#include "cluster/config_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace palimor::cluster {

namespace fs = platform::fs;
namespace json = platform::json;
namespace text = platform::text;

Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path) {
  if (path.empty()) return Fail(Error::New(std::string(kErrConfigPathRequired), Kind::Invalid));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kDirMode), "create config dir");
  std::unique_ptr<ConfigStore> s(new ConfigStore(path));
  RETURN_IF_ERROR_RAW(s->load());
  // Runs after load has released mu_, which loadJoin takes itself; a bad join file does not fail
  // the start.
  s->loadJoin();
  return s;
}

ConfigStore::ConfigStore(std::string path)
    : path_(std::move(path)), joinPath_(fs::Join(std::filesystem::path(path_).parent_path().string(), "join.json")) {}

Result<void> ConfigStore::load() {
  std::unique_lock lock(mu_);
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (data.error().Is(Kind::NotExist)) return persistLocked();
    return Fail(data.error().Wrap("read config"));
  }
  // A zero-byte file counts as an empty configuration; peersSet_ stays false, so the next write
  // puts null for the peers.
  if (data->empty()) return {};
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(*data), "decode config");
  std::vector<Peer> peers;
  ASSIGN_OR_RETURN(const json::Object* o, json::AsObject(doc, "object"), "decode config");
  if (o != nullptr) {
    RETURN_IF_ERROR(json::ReadString(*o, "syncSecret", secret_), "decode config");
    ASSIGN_OR_RETURN(peers, DecodePeers(json::FindField(*o, "peers")), "decode config");
  }
  peers_ = dedupePeers(peers);
  peersSet_ = true;
  return {};
}

// Needs mu_ held exclusively. The text is complete in the temporary file before the rename, so
// readers of path_ find the old configuration or the new one, not half of one.
Result<void> ConfigStore::persistLocked() {
  json::Writer w;
  w.BeginObject();
  w.Key("syncSecret");
  w.String(secret_);
  w.Key("peers");
  if (peers_.empty() && !peersSet_) {
    w.Null();
  } else {
    WriteJSON(w, peers_);
  }
  w.EndObject();
  std::string text = json::Indent(w.str());

  // A stale temporary file could carry a wider mode (or be a link): start afresh.
  std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());
  RETURN_IF_ERROR(fs::WriteFileSynced(tmp, text, fs::kSecretMode), "write tmp config");
  return fs::RenameSynced(tmp, path_);
}

std::string ConfigStore::SyncSecret() const {
  std::shared_lock lock(mu_);
  return secret_;
}

bool ConfigStore::SyncSecretMatches(std::string_view candidate) const {
  std::shared_lock lock(mu_);
  // Without the empty check an unset secret would match an empty candidate.
  return !secret_.empty() && platform::random::ConstantTimeEqual(secret_, candidate);
}

Result<void> ConfigStore::SetSyncSecret(std::string secret) {
  std::unique_lock lock(mu_);
  secret_ = std::move(secret);
  return persistLocked();
}

std::vector<Peer> ConfigStore::Peers() const {
  std::shared_lock lock(mu_);
  return peers_;
}

Result<void> ConfigStore::ReplacePeers(const std::vector<Peer>& peers) {
  std::vector<Peer> next = dedupePeers(peers);
  std::unique_lock lock(mu_);
  peers_ = std::move(next);
  peersSet_ = true;
  return persistLocked();
}

Result<void> ConfigStore::UpsertPeer(const Peer& peer) {
  std::unique_lock lock(mu_);
  bool found = false;
  for (Peer& p : peers_) {
    if (p.NodeID == peer.NodeID) {
      p = mergePeer(p, peer);
      found = true;
      break;
    }
  }
  if (!found) peers_.push_back(peer);
  // Drops a just appended peer whose node id is empty, so such an upsert only rewrites the file.
  peers_ = dedupePeers(peers_);
  peersSet_ = true;
  return persistLocked();
}

Result<void> ConfigStore::RemovePeer(std::string_view nodeId) {
  std::string_view id = text::TrimSpace(nodeId);
  if (id.empty()) return Fail(Error::New(std::string(kErrNodeIDRequired), Kind::Invalid));
  std::unique_lock lock(mu_);
  std::erase_if(peers_, [&](const Peer& p) { return p.NodeID == id; });
  return persistLocked();
}

}  // namespace palimor::cluster
