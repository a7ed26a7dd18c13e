/*
 * Converts cluster members to and from JSON and merges entries that share a node id. Decoding
 * accepts entries without an id; dedupePeers drops those and folds repeats together through
 * mergePeer, whose argument order makes later entries win. No state is kept between calls.
 */
#include "cluster/peer.h"

#include <string_view>
#include <unordered_map>

#include "platform/json/bind.h"

namespace palimor::cluster {

namespace json = platform::json;

void WriteJSON(json::Writer& w, const Peer& p) {
  w.BeginObject();
  w.Key("nodeId");
  w.String(p.NodeID);
  if (!p.Address.empty()) {
    w.Key("address");
    w.String(p.Address);
  }
  if (!p.LastSeenUtc.empty()) {
    w.Key("lastSeenUtc");
    w.String(p.LastSeenUtc);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const std::vector<Peer>& peers) {
  w.BeginArray();
  for (const Peer& p : peers) WriteJSON(w, p);
  w.EndArray();
}

Result<Peer> DecodePeer(const json::Value& v) {
  Peer p;
  ASSIGN_OR_RETURN_RAW(const json::Object* o, json::AsObject(v, "cluster.Peer"));
  // A null entry becomes a peer without an id, which dedupePeers later drops.
  if (o == nullptr) return p;
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "nodeId", p.NodeID));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "address", p.Address));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "lastSeenUtc", p.LastSeenUtc));
  return p;
}

Result<std::vector<Peer>> DecodePeers(const json::Value* v) {
  return json::DecodeList<Peer>(v, "peers", "[]cluster.Peer", DecodePeer);
}

Peer mergePeer(const Peer& known, const Peer& incoming) {
  if (known.NodeID.empty()) return incoming;
  if (incoming.NodeID.empty()) return known;
  // With known {n, k, 1} and incoming {n, empty, 2} the result is {n, k, 2}.
  Peer out = known;
  if (!incoming.Address.empty()) out.Address = incoming.Address;
  if (!incoming.LastSeenUtc.empty()) out.LastSeenUtc = incoming.LastSeenUtc;
  return out;
}

std::vector<Peer> dedupePeers(const std::vector<Peer>& peers) {
  std::vector<Peer> out;
  std::unordered_map<std::string_view, std::size_t> index;  // node id -> position in out
  out.reserve(peers.size());
  for (const Peer& p : peers) {
    if (p.NodeID.empty()) continue;
    auto it = index.find(p.NodeID);
    if (it == index.end()) {
      // The keys are views into the caller's list, which does not change here; views into out
      // would break when a merge replaces the string.
      index.emplace(p.NodeID, out.size());
      out.push_back(p);
    } else {
      out[it->second] = mergePeer(out[it->second], p);
    }
  }
  return out;
}

}  // namespace palimor::cluster
