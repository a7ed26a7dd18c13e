#pragma once

// The cluster configuration store: the shared sync secret and the peer
// list, in memory, mirrored into one JSON file ("config.json").

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/peer.h"
#include "platform/error/error.h"

namespace palimor::cluster {

inline constexpr std::string_view kErrConfigPathRequired = "config path is required";
inline constexpr std::string_view kErrNodeIDRequired = "nodeId is required";

class ConfigStore;

// Creates the parent directory, then loads the file (writing the empty
// configuration when there is none).
Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path);

class ConfigStore {
 public:
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The secret as stored; empty when none is set.
  std::string SyncSecret() const;
  // True when a secret is set and candidate equals it (constant time).
  bool SyncSecretMatches(std::string_view candidate) const;
  // Stored exactly as given; empty unsets it.
  Result<void> SetSyncSecret(std::string secret);
  // A copy of the peer list in its current order.
  std::vector<Peer> Peers() const;
  Result<void> ReplacePeers(const std::vector<Peer>& peers);
  Result<void> UpsertPeer(const Peer& peer);
  // Removes the peer whose node id equals nodeId trimmed; an unknown id is no error.
  Result<void> RemovePeer(std::string_view nodeId);

 private:
  friend Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path);

  explicit ConfigStore(std::string path);
  Result<void> load();
  Result<void> persistLocked();

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::string secret_;        // guarded by mu_
  std::vector<Peer> peers_;   // guarded by mu_
  // An empty list is written null until the list is first loaded or set.
  bool peersSet_ = false;     // guarded by mu_
};

}  // namespace palimor::cluster
