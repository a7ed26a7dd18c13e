#pragma once

// The cluster configuration store: the shared sync secret and the peer
// list, in memory, mirrored into one JSON file ("config.json").

#include <memory>
#include <optional>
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

// A join under way, kept in "join.json" beside the configuration from before
// the node's state is reset until the node and the peer are in the list, so
// that a join cut short by a crash is finished at the next start.
struct PendingJoin {
  std::string Peer;        // the peer's base URL as the join request gave it
  std::string Address;     // this node's address, as the request gave it
  std::string PeerNodeID;  // from the peer's system snapshot
  // The peer's app namespaces at the start: this node's own records of
  // them that the cluster does not hold go once the pull is through.
  std::vector<std::string> Apps;
  // The reset and the snapshots are done: the pull resumes from the cursors.
  bool Pulling = false;

  bool operator==(const PendingJoin&) const = default;
};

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

  // The unfinished join, if any (join.cpp). Setting it is on stable
  // storage when it returns.
  std::optional<PendingJoin> Join() const;
  Result<void> SetJoin(const PendingJoin& join);
  Result<void> ClearJoin();

 private:
  friend Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path);

  explicit ConfigStore(std::string path);
  Result<void> load();
  Result<void> persistLocked();
  // An unreadable file is logged and left alone: the join is not resumed.
  void loadJoin();

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::string secret_;        // guarded by mu_
  std::vector<Peer> peers_;   // guarded by mu_
  // An empty list is written null until the list is first loaded or set.
  bool peersSet_ = false;     // guarded by mu_
  const std::string joinPath_;
  std::optional<PendingJoin> join_;  // guarded by mu_
};

}  // namespace palimor::cluster
