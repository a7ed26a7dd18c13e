#pragma once

// Accounts, sessions, installed apps and peers as events of their own: each
// is one target (kind, key) of the system entity domain, carrying the
// entity's whole JSON form or a tombstone, last writer wins per target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/snapshot.h"
#include "apps/registry.h"
#include "auth/user.h"
#include "cluster/peer.h"
#include "platform/error/error.h"
#include "platform/timefmt/timefmt.h"
#include "syncstate/event.h"

namespace palimor::api {

// The event's collection names the kind; its record id is the entity's key.
inline constexpr std::string_view kEntityUsers = "users";        // key: username
inline constexpr std::string_view kEntitySessions = "sessions";  // key: token
inline constexpr std::string_view kEntityApps = "apps";          // key: namespace
inline constexpr std::string_view kEntityPeers = "peers";        // key: node id

// One decoded entity event: exactly one of the four is set, or none for a
// tombstone.
struct systemEntity {
  std::string Kind;
  std::string Key;
  std::string DeletedAt;  // set for a tombstone
  std::optional<auth::User> User;
  std::optional<auth::Session> Session;
  std::optional<apps::Metadata> App;
  std::optional<cluster::Peer> Peer;

  bool Deleted() const { return !DeletedAt.empty(); }
};

std::string EncodeEntity(const auth::User& u);
std::string EncodeEntity(const auth::Session& s);
std::string EncodeEntity(const apps::Metadata& m);
std::string EncodeEntity(const cluster::Peer& p);
// {"deletedAt": time}.
std::string EncodeEntityTombstone(std::string_view deletedAt);

// The event's entity; its key is the event's record id whatever the op says.
// An unknown kind, an empty key or an op that is neither an entity of the
// kind nor a tombstone is an error of kind Invalid.
Result<systemEntity> DecodeEntityEvent(const syncstate::Event& e);

// True when a session event can never matter again at now: a session past
// its end, or a tombstone older than the longest a session lives (plus a
// day for clocks that differ), which no copy of that session outlives.
bool SessionEventExpired(const syncstate::Event& e, platform::timefmt::TimePoint now);

// Lays entity events (in canonical order) over a whole snapshot: a live
// entity replaces or adds its entry, a tombstone removes it. A session of an
// account that is removed goes with it; an app that becomes the default
// takes the flag from every other app.
Result<void> OverlayEntities(systemSnapshot& snap, const std::vector<syncstate::Event>& events);

}  // namespace palimor::api
