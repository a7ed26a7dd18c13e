/*
 * Converts accounts, sessions, apps and peers to and from event ops, and applies decoded events to
 * a snapshot. EncodeEntity and EncodeEntityTombstone write the two forms an op can take.
 * DecodeEntityEvent reads either form back and is where bad input is refused, since both
 * OverlayEntities and SessionEventExpired go through it. No state is kept between calls, but
 * OverlayEntities edits its snapshot in list order, so a later event for the same key wins.
 */
#include "api/system_entity.h"

#include <algorithm>

#include "auth/store.h"
#include "platform/json/bind.h"
#include "platform/json/json.h"

namespace palimor::api {

namespace json = platform::json;

namespace {

// Callers name T, which fixes the type of write and so picks the WriteJSON overload for that
// entity.
template <class T>
std::string encodeWith(const T& v, void (*write)(json::Writer&, const T&)) {
  json::Writer w;
  write(w, v);
  return w.Take();
}

Error invalid(std::string msg) { return Error::New(std::move(msg), Kind::Invalid); }

// Replaces the first entry with the same key in place, so the list keeps its order, or appends v
// when none matches.
template <class T, class Key>
void upsert(std::vector<T>& list, Key key, const T& v) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return key(x) == key(v); });
  if (it == list.end()) {
    list.push_back(v);
  } else {
    *it = v;
  }
}

}  // namespace

std::string EncodeEntity(const auth::User& u) {
  return encodeWith<auth::User>(u, auth::WriteJSON);
}
std::string EncodeEntity(const auth::Session& s) {
  return encodeWith<auth::Session>(s, auth::WriteJSON);
}
std::string EncodeEntity(const apps::Metadata& m) { return apps::EncodeMetadata(m); }
std::string EncodeEntity(const cluster::Peer& p) {
  return encodeWith<cluster::Peer>(p, cluster::WriteJSON);
}

// deletedAt must not be empty: Deleted() tells a tombstone from a live entity only by that field
// having text.
std::string EncodeEntityTombstone(std::string_view deletedAt) {
  json::Writer w;
  w.BeginObject();
  w.Key("deletedAt");
  w.String(deletedAt);
  w.EndObject();
  return w.Take();
}

Result<systemEntity> DecodeEntityEvent(const syncstate::Event& e) {
  systemEntity out;
  out.Kind = e.Collection;
  out.Key = e.RecordID;
  if (out.Key.empty()) return Fail(invalid("system entity without key"));
  // An empty op is parsed as null, so it ends in the error below that names the kind and key.
  ASSIGN_OR_RETURN_RAW(json::Value v, json::Parse(e.Op.empty() ? std::string_view("null") : std::string_view(e.Op)));
  if (!v.is_object()) return Fail(invalid("system entity " + out.Kind + " " + out.Key + " is not an object"));
  const json::Object& o = v.get_object();
  RETURN_IF_ERROR_RAW(json::ReadString(o, "deletedAt", out.DeletedAt));
  if (out.Deleted()) {
    // A tombstone returns before the chain below, so an unknown kind has to be turned away here as
    // well.
    if (out.Kind != kEntityUsers && out.Kind != kEntitySessions && out.Kind != kEntityApps &&
        out.Kind != kEntityPeers) {
      return Fail(invalid("unknown system entity kind " + out.Kind));
    }
    return out;
  }
  if (out.Kind == kEntityUsers) {
    ASSIGN_OR_RETURN_RAW(out.User, auth::DecodeUser(v));
    // The record id overrides the op: username "x" in an event for "carl" decodes as "carl".
    out.User->Username = out.Key;
  } else if (out.Kind == kEntitySessions) {
    ASSIGN_OR_RETURN_RAW(out.Session, auth::DecodeSession(v));
    out.Session->Token = out.Key;
  } else if (out.Kind == kEntityApps) {
    ASSIGN_OR_RETURN_RAW(out.App, apps::DecodeMetadata(v));
    out.App->Namespace = out.Key;
  } else if (out.Kind == kEntityPeers) {
    ASSIGN_OR_RETURN_RAW(out.Peer, cluster::DecodePeer(v));
    out.Peer->NodeID = out.Key;
  } else {
    return Fail(invalid("unknown system entity kind " + out.Kind));
  }
  return out;
}

bool SessionEventExpired(const syncstate::Event& e, platform::timefmt::TimePoint now) {
  auto ent = DecodeEntityEvent(e);
  // An event that cannot be decoded counts as not expired.
  if (!ent || ent->Kind != kEntitySessions) return false;
  if (ent->Session) {
    auto ends = platform::timefmt::ParseRFC3339(ent->Session->ExpiresAt);
    return ends && now > *ends;
  }
  // A decoded session event without a Session is a tombstone, so DeletedAt is set here.
  auto deleted = platform::timefmt::ParseRFC3339(ent->DeletedAt);
  // A peer's tombstone may name any date, up to where the parser holds it.
  return deleted && now > platform::timefmt::AddSaturating(*deleted, auth::kSessionTTL + std::chrono::hours(24));
}

Result<void> OverlayEntities(systemSnapshot& snap, const std::vector<syncstate::Event>& events) {
  for (const auto& e : events) {
    // An error stops the loop with the earlier events already laid over snap.
    ASSIGN_OR_RETURN(systemEntity ent, DecodeEntityEvent(e), "decode system entity");
    if (ent.Kind == kEntityUsers) {
      if (ent.Deleted()) {
        std::erase_if(snap.Users, [&](const auth::User& u) { return u.Username == ent.Key; });
        // This reaches only sessions in the snapshot so far; a session event later in the list
        // adds its entry without looking for the account.
        std::erase_if(snap.Sessions, [&](const auth::Session& s) { return s.Username == ent.Key; });
      } else {
        upsert(snap.Users, [](const auth::User& u) { return u.Username; }, *ent.User);
      }
    } else if (ent.Kind == kEntitySessions) {
      if (ent.Deleted()) {
        std::erase_if(snap.Sessions, [&](const auth::Session& s) { return s.Token == ent.Key; });
      } else {
        upsert(snap.Sessions, [](const auth::Session& s) { return s.Token; }, *ent.Session);
      }
    } else if (ent.Kind == kEntityApps) {
      if (ent.Deleted()) {
        std::erase_if(snap.Apps, [&](const apps::Metadata& m) { return m.Namespace == ent.Key; });
      } else {
        if (ent.App->Default) {
          // The flags are cleared before the upsert, or the new default would lose its own.
          for (auto& m : snap.Apps) m.Default = false;
        }
        upsert(snap.Apps, [](const apps::Metadata& m) { return m.Namespace; }, *ent.App);
      }
    } else {
      // Only peers are left, as DecodeEntityEvent fails on any other kind.
      if (ent.Deleted()) {
        std::erase_if(snap.Peers, [&](const cluster::Peer& p) { return p.NodeID == ent.Key; });
      } else {
        upsert(snap.Peers, [](const cluster::Peer& p) { return p.NodeID; }, *ent.Peer);
      }
    }
  }
  return {};
}

}  // namespace palimor::api
