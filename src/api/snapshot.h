#pragma once

// Whole-state payloads carried between nodes: as the op of a system or app
// event and as the bodies of the snapshot routes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apps/registry.h"
#include "auth/user.h"
#include "cluster/peer.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "storage/storage.h"

namespace palimor::api {

// Keys "domain", "nodeId", "localLamport", "lastAppliedLamport", "users",
// "sessions" (left out when empty), "apps", "peers".
struct systemSnapshot {
  std::string Domain;
  std::string NodeID;
  std::uint64_t LocalLamport = 0;
  std::uint64_t LastAppliedLamport = 0;
  std::vector<auth::User> Users;
  std::vector<auth::Session> Sessions;
  std::vector<apps::Metadata> Apps;
  std::vector<cluster::Peer> Peers;
};

// Keys "domain", "app", "nodeId", "localLamport", "lastAppliedLamport",
// "collections" (collection name -> live records).
struct appSnapshot {
  std::string Domain;
  std::string App;
  std::string NodeID;
  std::uint64_t LocalLamport = 0;
  std::uint64_t LastAppliedLamport = 0;
  std::map<std::string, std::vector<storage::Record>> Collections;
};

void WriteJSON(platform::json::Writer& w, const systemSnapshot& s);
void WriteJSON(platform::json::Writer& w, const appSnapshot& s);
std::string MarshalSystemSnapshot(const systemSnapshot& s);
std::string MarshalAppSnapshot(const appSnapshot& s);

// Readers with the usual matching rules (exact key first, else a
// case-insensitive one; unknown keys ignored; null leaves a field empty).
// A wrong type is an error of kind Invalid.
// text is the document v was parsed from: the clocks are read from it.
Result<systemSnapshot> DecodeSystemSnapshot(const platform::json::Value& v, std::string_view text);
Result<appSnapshot> DecodeAppSnapshot(const platform::json::Value& v, std::string_view text);

}  // namespace palimor::api
