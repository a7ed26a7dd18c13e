#include "api/snapshot.h"

#include "apps/json_fields.h"

namespace palimor::api {

namespace json = platform::json;

void WriteJSON(json::Writer& w, const systemSnapshot& s) {
  w.BeginObject();
  w.Key("domain");
  w.String(s.Domain);
  w.Key("nodeId");
  w.String(s.NodeID);
  w.Key("localLamport");
  w.Uint(s.LocalLamport);
  w.Key("lastAppliedLamport");
  w.Uint(s.LastAppliedLamport);
  w.Key("users");
  w.BeginArray();
  for (const auto& u : s.Users) auth::WriteJSON(w, u);
  w.EndArray();
  if (!s.Sessions.empty()) {
    w.Key("sessions");
    w.BeginArray();
    for (const auto& sess : s.Sessions) auth::WriteJSON(w, sess);
    w.EndArray();
  }
  w.Key("apps");
  w.BeginArray();
  for (const auto& a : s.Apps) apps::WriteMetadata(w, a);
  w.EndArray();
  w.Key("peers");
  cluster::WriteJSON(w, s.Peers);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const appSnapshot& s) {
  w.BeginObject();
  w.Key("domain");
  w.String(s.Domain);
  w.Key("app");
  w.String(s.App);
  w.Key("nodeId");
  w.String(s.NodeID);
  w.Key("localLamport");
  w.Uint(s.LocalLamport);
  w.Key("lastAppliedLamport");
  w.Uint(s.LastAppliedLamport);
  w.Key("collections");
  w.BeginObject();
  for (const auto& [name, records] : s.Collections) {
    w.Key(name);
    w.BeginArray();
    for (const auto& r : records) storage::WriteRecord(w, r);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

std::string MarshalSystemSnapshot(const systemSnapshot& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.Take();
}

std::string MarshalAppSnapshot(const appSnapshot& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.Take();
}

namespace {

using apps::detail::readString;
using apps::detail::typeError;

Result<void> readUint(const json::Object& o, std::string_view key, std::uint64_t& out) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_uint64()) {
    out = v->get_uint64();
    return {};
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
    return {};
  }
  if (v->is_double()) {
    double d = v->get_double();
    // Integral and in range only.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      out = static_cast<std::uint64_t>(d);
      return {};
    }
  }
  return Fail(typeError(*v, key, "uint64"));
}

const json::Object* objectOrNull(const json::Value& v) { return v.if_object(); }

}  // namespace

Result<systemSnapshot> DecodeSystemSnapshot(const json::Value& v) {
  systemSnapshot s;
  if (v.is_null()) return s;
  const json::Object* o = objectOrNull(v);
  if (o == nullptr) return Fail(typeError(v, "", "systemSnapshot"));
  RETURN_IF_ERROR_RAW(readString(*o, "domain", s.Domain));
  RETURN_IF_ERROR_RAW(readString(*o, "nodeId", s.NodeID));
  RETURN_IF_ERROR_RAW(readUint(*o, "localLamport", s.LocalLamport));
  RETURN_IF_ERROR_RAW(readUint(*o, "lastAppliedLamport", s.LastAppliedLamport));
  ASSIGN_OR_RETURN_RAW(s.Users, auth::DecodeUsers(json::FindField(*o, "users")));
  ASSIGN_OR_RETURN_RAW(s.Sessions, auth::DecodeSessions(json::FindField(*o, "sessions")));
  if (const json::Value* a = json::FindField(*o, "apps"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return Fail(typeError(*a, "apps", "[]apps.Metadata"));
    for (const auto& el : a->get_array()) {
      ASSIGN_OR_RETURN_RAW(auto meta, apps::DecodeMetadata(el));
      s.Apps.push_back(std::move(meta));
    }
  }
  ASSIGN_OR_RETURN_RAW(s.Peers, cluster::DecodePeers(json::FindField(*o, "peers")));
  return s;
}

Result<appSnapshot> DecodeAppSnapshot(const json::Value& v) {
  appSnapshot s;
  if (v.is_null()) return s;
  const json::Object* o = objectOrNull(v);
  if (o == nullptr) return Fail(typeError(v, "", "appSnapshot"));
  RETURN_IF_ERROR_RAW(readString(*o, "domain", s.Domain));
  RETURN_IF_ERROR_RAW(readString(*o, "app", s.App));
  RETURN_IF_ERROR_RAW(readString(*o, "nodeId", s.NodeID));
  RETURN_IF_ERROR_RAW(readUint(*o, "localLamport", s.LocalLamport));
  RETURN_IF_ERROR_RAW(readUint(*o, "lastAppliedLamport", s.LastAppliedLamport));
  if (const json::Value* c = json::FindField(*o, "collections"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return Fail(typeError(*c, "collections", "map"));
    for (const auto& kv : c->get_object()) {
      std::vector<storage::Record>& list = s.Collections[std::string(kv.key())];
      list.clear();
      if (kv.value().is_null()) continue;
      if (!kv.value().is_array()) return Fail(typeError(kv.value(), "collections", "[]storage.Record"));
      for (const auto& el : kv.value().get_array()) {
        ASSIGN_OR_RETURN_RAW(auto rec, storage::RecordFromJSON(el));
        list.push_back(std::move(rec));
      }
    }
  }
  return s;
}

}  // namespace palimor::api
