/*
 * Checks how entity events are decoded, laid over a snapshot and judged for expiry. The overlay
 * and refusal tests start from the small snapshot made by base(), build events with entityEvent(),
 * and the first compares the result through helpers that reduce each list to strings. The refusal
 * and expiry tests are tables whose case name is traced, so a failure tells which row broke.
 * Nothing here needs a server or the real time.
 */
#include "api/system_entity.h"

#include <gtest/gtest.h>

namespace palimor::api {
namespace {

// Sets only the fields that decoding reads, plus the domain; the rest of the event keeps its
// defaults.
syncstate::Event entityEvent(std::string_view kind, std::string_view key, std::string op) {
  syncstate::Event e;
  e.Domain = syncstate::kSystemEntityDomain;
  e.Collection = kind;
  e.RecordID = key;
  e.Op = std::move(op);
  return e;
}

// One tombstone serves for every kind, because its op holds only the time and the event carries
// the kind and key.
const std::string kTomb = EncodeEntityTombstone("2026-01-01T00:00:00Z");

// Two accounts with a session each, one default app and two peers, so a test can remove one entry
// and see that its neighbour stays. The returned snapshot is a fresh value, and changes to it do
// not reach other cases.
systemSnapshot base() {
  systemSnapshot s;
  s.Users = {{"ann", "$2a$10$hash-ann", "2024-01-01T00:00:00Z"}, {"bob", "$2a$10$hash-bob", "2024-01-01T00:00:00Z"}};
  s.Sessions = {{"t-ann", "ann", "2024-01-01T00:00:00Z", "2099-01-01T00:00:00Z"},
                {"t-bob", "bob", "2024-01-01T00:00:00Z", "2099-01-01T00:00:00Z"}};
  apps::Metadata notes;
  notes.Namespace = "notes";
  notes.AppToken = "tok-notes";
  notes.Default = true;
  s.Apps = {notes};
  s.Peers = {{"node-a", "http://a", ""}, {"node-b", "http://b", ""}};
  return s;
}

std::vector<std::string> usernames(const systemSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& u : s.Users) out.push_back(u.Username);
  return out;
}
std::vector<std::string> tokens(const systemSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& x : s.Sessions) out.push_back(x.Token);
  return out;
}
// The address is joined to the id so that a peer replaced in place shows up as a change, which the
// id alone would hide.
std::vector<std::string> peerIDs(const systemSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Peers) out.push_back(p.NodeID + "=" + p.Address);
  return out;
}

// Each entity's own event wins over the snapshot's copy; keys come from the
// event, not from the op.
TEST(SystemEntityTest, EventsOverlayASnapshot) {
  apps::Metadata todo;
  todo.Namespace = "ignored";
  todo.AppToken = "tok-todo";
  todo.Default = true;
  const std::vector<syncstate::Event> events = {
      entityEvent(kEntityUsers, "carl", EncodeEntity(auth::User{"x", "$2a$10$hash-carl", "2025-01-01T00:00:00Z"})),
      entityEvent(kEntityUsers, "bob", kTomb),
      entityEvent(kEntitySessions, "t-carl",
                  EncodeEntity(auth::Session{"", "carl", "2025-01-01T00:00:00Z", "2099-01-01T00:00:00Z"})),
      entityEvent(kEntitySessions, "t-ann", kTomb),
      entityEvent(kEntityApps, "todo", EncodeEntity(todo)),
      entityEvent(kEntityPeers, "node-b", kTomb),
      entityEvent(kEntityPeers, "node-a", EncodeEntity(cluster::Peer{"node-a", "http://a2", ""})),
      entityEvent(kEntityPeers, "node-c", EncodeEntity(cluster::Peer{"", "http://c", ""})),
  };
  systemSnapshot s = base();
  ASSERT_TRUE(OverlayEntities(s, events));
  // From ann and bob, carl is appended and bob is erased, which leaves ann and carl in that order.
  EXPECT_EQ(usernames(s), (std::vector<std::string>{"ann", "carl"}));
  EXPECT_EQ(s.Users[1].PasswordHash, "$2a$10$hash-carl");
  // bob's session went with his account, ann's by its own tombstone.
  EXPECT_EQ(tokens(s), (std::vector<std::string>{"t-carl"}));
  ASSERT_EQ(s.Apps.size(), 2u);
  EXPECT_EQ(s.Apps[0].Namespace, "notes");
  EXPECT_FALSE(s.Apps[0].Default);
  EXPECT_EQ(s.Apps[1].Namespace, "todo");
  EXPECT_TRUE(s.Apps[1].Default);
  // node-b is erased, node-a gets its new address where it stood, and node-c is appended under its
  // record id although its op has an empty one.
  EXPECT_EQ(peerIDs(s), (std::vector<std::string>{"node-a=http://a2", "node-c=http://c"}));
}

TEST(SystemEntityTest, UndecodableEventsAreRefused) {
  struct Case {
    const char* name;
    syncstate::Event e;
  };
  // The unknown kind appears twice because live entities and tombstones are checked on separate
  // paths in DecodeEntityEvent.
  const Case cases[] = {
      {"unknown kind", entityEvent("groups", "g", "{}")},
      {"unknown kind tombstone", entityEvent("groups", "g", kTomb)},
      {"no key", entityEvent(kEntityUsers, "", "{}")},
      {"not an object", entityEvent(kEntityUsers, "ann", "[1]")},
      {"not JSON", entityEvent(kEntityUsers, "ann", "{")},
      {"wrong field type", entityEvent(kEntitySessions, "t", R"({"username":5})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeEntityEvent(c.e);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(Kind::Invalid)) << d.error().Message();
    // The overlay has to pass the decoding error on rather than skip the event.
    systemSnapshot s = base();
    EXPECT_FALSE(OverlayEntities(s, {c.e}));
  }
}

// Whether a session event can go, for dates anywhere a peer may put them:
// a tombstone dated near the clock's end stays rather than wrapping into the
// past and going at once.
TEST(SystemEntityTest, SessionEventExpiry) {
  // A fixed now makes each limit exact to the second, whatever day the test runs.
  const auto now = *platform::timefmt::ParseRFC3339("2026-06-01T00:00:00Z");
  // The op's token is left empty, since decoding takes it from the record id; only the end date
  // varies.
  auto session = [](const char* expires) {
    return entityEvent(kEntitySessions, "t-1",
                       EncodeEntity(auth::Session{"", "ann", "2024-01-01T00:00:00Z", expires}));
  };
  auto tomb = [](const char* deleted) { return entityEvent(kEntitySessions, "t-1", EncodeEntityTombstone(deleted)); };
  struct Case {
    const char* name;
    syncstate::Event e;
    bool expired;
  };
  // The two tombstones around May 1 pin the limit at 31 days: midnight on May 1 plus 31 days is
  // exactly now, which is not yet past, while one second earlier is.
  const Case cases[] = {
      {"session ended", session("2026-05-31T23:59:59Z"), true},
      {"session live", session("2026-06-01T00:00:01Z"), false},
      {"session past the clock's range", session("9999-12-31T23:59:59Z"), false},
      {"session ending before the clock's range", session("0001-01-01T00:00:00Z"), true},
      {"session end unreadable", session("never"), false},
      {"tombstone within a session's life and a day", tomb("2026-05-01T00:00:00Z"), false},
      {"tombstone older than that", tomb("2026-04-30T23:59:59Z"), true},
      {"tombstone at 2262-04-12", tomb("2262-04-12T00:00:00Z"), false},
      {"tombstone just inside the clock's range", tomb("2262-04-11T23:47:15Z"), false},
      {"tombstone at 9999-12-31", tomb("9999-12-31T23:59:59Z"), false},
      {"tombstone before the clock's range", tomb("0001-01-01T00:00:00Z"), true},
      {"tombstone date unreadable", tomb("-0001-01-01T00:00:00Z"), false},
      {"not a session", entityEvent(kEntityUsers, "ann", kTomb), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionEventExpired(c.e, now), c.expired);
  }
}

}  // namespace
}  // namespace palimor::api
