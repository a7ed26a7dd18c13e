#pragma once

// A member of the cluster as this node knows it.

#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::cluster {

// Keys "nodeId" (always written), "address" and "lastSeenUtc" (left out when empty).
struct Peer {
  std::string NodeID;
  std::string Address;
  std::string LastSeenUtc;  // RFC 3339 UTC

  bool operator==(const Peer&) const = default;
};

void WriteJSON(platform::json::Writer& w, const Peer& p);
// Writes a list of peers as an array ([] when empty).
void WriteJSON(platform::json::Writer& w, const std::vector<Peer>& peers);
// Reader with the usual matching rules (exact key first, else case-insensitive;
// unknown keys ignored; null leaves a field empty). Wrong types: Kind::Invalid.
Result<Peer> DecodePeer(const platform::json::Value& v);
// null or absent gives an empty list.
Result<std::vector<Peer>> DecodePeers(const platform::json::Value* v);

// Merges what an incoming entry tells about a known one: an empty field never
// erases a known value.
Peer mergePeer(const Peer& known, const Peer& incoming);
// One entry per non-empty node id, later non-empty fields winning; order of
// first appearance.
std::vector<Peer> dedupePeers(const std::vector<Peer>& peers);

}  // namespace palimor::cluster
