#include "cluster/config_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/random/random.h"

namespace palimor::cluster {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

// Length of the Unicode white-space character starting at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t n = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (n >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (n >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && b(2) >= 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= end - start; ++len) {
      if (spaceAt(s.substr(0, end), end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

}  // namespace

Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path) {
  if (path.empty()) return Fail(Error::New(std::string(kErrConfigPathRequired), Kind::Invalid));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kDirMode), "create config dir");
  std::unique_ptr<ConfigStore> s(new ConfigStore(path));
  RETURN_IF_ERROR_RAW(s->load());
  return s;
}

ConfigStore::ConfigStore(std::string path) : path_(std::move(path)) {}

Result<void> ConfigStore::load() {
  std::unique_lock lock(mu_);
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (data.error().Is(Kind::NotExist)) return persistLocked();
    return Fail(data.error().Wrap("read config"));
  }
  if (data->empty()) return {};
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(*data), "decode config");
  std::vector<Peer> peers;
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return Fail(Error::New(std::string("cannot decode ") + (doc.is_array() ? "array" : "value") +
                                 " into the config object",
                             Kind::Invalid)
                      .Wrap("decode config"));
    }
    const json::Object& o = doc.get_object();
    if (const json::Value* f = json::FindField(o, "syncSecret"); f != nullptr && !f->is_null()) {
      if (!f->is_string()) {
        return Fail(Error::New("cannot decode non-string into string field syncSecret", Kind::Invalid)
                        .Wrap("decode config"));
      }
      secret_.assign(f->get_string().data(), f->get_string().size());
    }
    ASSIGN_OR_RETURN(peers, DecodePeers(json::FindField(o, "peers")), "decode config");
  }
  peers_ = dedupePeers(peers);
  peersSet_ = true;
  return {};
}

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
  RETURN_IF_ERROR(fs::WriteFile(tmp, text, fs::kSecretMode), "write tmp config");
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + tmp, path_));
  return {};
}

std::string ConfigStore::SyncSecret() const {
  std::shared_lock lock(mu_);
  return secret_;
}

bool ConfigStore::SyncSecretMatches(std::string_view candidate) const {
  std::shared_lock lock(mu_);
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
  peers_ = dedupePeers(peers_);
  peersSet_ = true;
  return persistLocked();
}

Result<void> ConfigStore::RemovePeer(std::string_view nodeId) {
  std::string_view id = trimSpace(nodeId);
  if (id.empty()) return Fail(Error::New(std::string(kErrNodeIDRequired), Kind::Invalid));
  std::unique_lock lock(mu_);
  std::erase_if(peers_, [&](const Peer& p) { return p.NodeID == id; });
  return persistLocked();
}

}  // namespace palimor::cluster
