#include "cluster/peer.h"

#include <string_view>
#include <unordered_map>

namespace palimor::cluster {

namespace json = platform::json;

namespace {

std::string_view kindName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error typeError(std::string_view what, const json::Value& v, std::string_view want) {
  return Error::New("cannot decode " + std::string(kindName(v)) + " into " + std::string(want) + " " +
                        std::string(what),
                    Kind::Invalid);
}

Result<void> stringField(const json::Object& obj, std::string_view name, std::string& out) {
  const json::Value* f = json::FindField(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_string()) return Fail(typeError("field " + std::string(name), *f, "string"));
  out.assign(f->get_string().data(), f->get_string().size());
  return {};
}

}  // namespace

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
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail(typeError("peer", v, "object"));
  const json::Object& o = v.get_object();
  RETURN_IF_ERROR_RAW(stringField(o, "nodeId", p.NodeID));
  RETURN_IF_ERROR_RAW(stringField(o, "address", p.Address));
  RETURN_IF_ERROR_RAW(stringField(o, "lastSeenUtc", p.LastSeenUtc));
  return p;
}

Result<std::vector<Peer>> DecodePeers(const json::Value* v) {
  std::vector<Peer> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(typeError("peers", *v, "list"));
  out.reserve(v->get_array().size());
  for (const json::Value& e : v->get_array()) {
    ASSIGN_OR_RETURN_RAW(Peer p, DecodePeer(e));
    out.push_back(std::move(p));
  }
  return out;
}

Peer mergePeer(const Peer& known, const Peer& incoming) {
  if (known.NodeID.empty()) return incoming;
  if (incoming.NodeID.empty()) return known;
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
      index.emplace(p.NodeID, out.size());
      out.push_back(p);
    } else {
      out[it->second] = mergePeer(out[it->second], p);
    }
  }
  return out;
}

}  // namespace palimor::cluster
