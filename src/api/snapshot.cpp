/*
 * Writes system and app snapshots as JSON text and reads them back. Writing streams the fields in
 * a fixed order through one json::Writer, while reading takes them from a parsed value and stops
 * at the first field that fails. The two Lamport clocks are the exception: they are read from the
 * raw text, which is why a decoder needs both the value and the text of the same document.
 */
#include "api/snapshot.h"

#include <charconv>

#include "platform/json/bind.h"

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
  // An empty list drops the key altogether, unlike users and apps, which are then written as [].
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
  // The map iterates in name order, so the same collections give the same text. A collection
  // without records is still written, as an empty array.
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

// The two clocks of a snapshot, read from their own text: a number read as
// a double would round above 2^53 and take 5.0 for an integer.
Result<void> readSnapshotClocks(std::string_view text, std::uint64_t& local, std::uint64_t& lastApplied) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  for (const auto& [key, raw] : members) {
    std::uint64_t* out = json::KeyMatches(key, "localLamport")        ? &local
                         : json::KeyMatches(key, "lastAppliedLamport") ? &lastApplied
                                                                        : nullptr;
    // A null clock keeps the value the caller passed in, which is 0 for a fresh snapshot.
    if (out == nullptr || raw == "null") continue;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    // from_chars stops at the first character it can't use: "5.0" yields 5 with end at the dot, so
    // only the end check rejects it. "-1" and 18446744073709551616 (2^64) fail through ec.
    if (ec != std::errc() || end != raw.data() + raw.size()) {
      return Fail(json::RawTypeError(raw, key, "uint64"));
    }
    *out = v;
  }
  return {};
}

}  // namespace

Result<systemSnapshot> DecodeSystemSnapshot(const json::Value& v, std::string_view text) {
  systemSnapshot s;
  ASSIGN_OR_RETURN_RAW(const json::Object* o, json::AsObject(v, "systemSnapshot"));
  // No object and no error gives the default snapshot: empty strings and lists, zero clocks.
  if (o == nullptr) return s;
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "domain", s.Domain));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "nodeId", s.NodeID));
  RETURN_IF_ERROR_RAW(readSnapshotClocks(text, s.LocalLamport, s.LastAppliedLamport));
  ASSIGN_OR_RETURN_RAW(s.Users, auth::DecodeUsers(json::FindField(*o, "users")));
  ASSIGN_OR_RETURN_RAW(s.Sessions, auth::DecodeSessions(json::FindField(*o, "sessions")));
  ASSIGN_OR_RETURN_RAW(s.Apps, json::DecodeList<apps::Metadata>(json::FindField(*o, "apps"), "apps",
                                                                "[]apps.Metadata", apps::DecodeMetadata));
  ASSIGN_OR_RETURN_RAW(s.Peers, cluster::DecodePeers(json::FindField(*o, "peers")));
  return s;
}

Result<appSnapshot> DecodeAppSnapshot(const json::Value& v, std::string_view text) {
  appSnapshot s;
  ASSIGN_OR_RETURN_RAW(const json::Object* o, json::AsObject(v, "appSnapshot"));
  if (o == nullptr) return s;
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "domain", s.Domain));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "app", s.App));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "nodeId", s.NodeID));
  RETURN_IF_ERROR_RAW(readSnapshotClocks(text, s.LocalLamport, s.LastAppliedLamport));
  ASSIGN_OR_RETURN_RAW(const json::Object* c, json::ReadObject(*o, "collections", "map"));
  if (c != nullptr) {
    for (const auto& kv : *c) {
      // The entry is made even for an empty list, so a collection without records survives a round
      // trip.
      ASSIGN_OR_RETURN_RAW(s.Collections[std::string(kv.key())],
                           json::DecodeList<storage::Record>(&kv.value(), "collections", "[]storage.Record",
                                                             storage::RecordFromJSON));
    }
  }
  return s;
}

}  // namespace palimor::api
