/*
 * Checks the pieces an event log index is built from, then the index itself against a plain model
 * made of standard containers. UUID texts go through two 64-bit words and back, and names through
 * small numbers. The model test feeds random events one at a time, asks the index about an event
 * before adding it, and updates the model only once the answers have been compared. It then
 * compares order and winners as a whole, thins the index down to the winners and asks again.
 */
#include "syncstate/log_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testutil/seed.h"

namespace palimor::syncstate::internal {
namespace {

TEST(LogIndexTest, UUIDWordsKeepTheTextsOrder) {
  const std::vector<std::string> texts = {
      "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-00000000000a",
      "09ffffff-ffff-ffff-ffff-ffffffffffff", "0a000000-0000-0000-0000-000000000000",
      "ffffffff-ffff-ffff-ffff-fffffffffffe", "ffffffff-ffff-ffff-ffff-ffffffffffff"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::uint64_t hi = 0, lo = 0;
    ASSERT_TRUE(ParseUUIDWords(texts[i], hi, lo)) << texts[i];
    // Exactly 36 characters and no terminator, so the text is read back with an explicit length.
    char back[36];
    FormatUUIDWords(hi, lo, back);
    EXPECT_EQ(std::string_view(back, 36), texts[i]);
    if (i == 0) continue;
    std::uint64_t ph = 0, pl = 0;
    ASSERT_TRUE(ParseUUIDWords(texts[i - 1], ph, pl));
    // Comparing hi first and then lo has to give the order of the texts, so words can be sorted
    // without formatting them.
    EXPECT_LT(std::tie(ph, pl), std::tie(hi, lo)) << texts[i];
  }
  std::uint64_t hi = 0, lo = 0;
  // Upper case is refused because the text would not come back as it was. The second text is 36
  // long with its dashes misplaced, the third one digit short.
  for (const char* odd : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb-469f-a165-70867728950e-",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "not-a-uuid", ""}) {
    EXPECT_FALSE(ParseUUIDWords(odd, hi, lo)) << odd;
  }
  // Every byte next to a digit range, at every digit place.
  const std::string good = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::size_t at = 0; at < good.size(); ++at) {
    if (good[at] == '-') continue;
    // '\xb0' and '\xe1' are '0' and 'a' with the top bit set, which a parser that masks or
    // sign-extends bytes could take for digits.
    for (const char c : {'/', ':', '`', 'g', 'A', 'F', '\0', '\x80', '\xb0', '\xe1'}) {
      std::string bad = good;
      bad[at] = c;
      EXPECT_FALSE(ParseUUIDWords(bad, hi, lo)) << at << " " << static_cast<int>(c);
    }
  }
  // Any words come back from their text, every digit in its place.
  auto rng = testutil::SeededRng("uuid words");
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t wh = rng(), wl = rng();
    char text[36];
    FormatUUIDWords(wh, wl, text);
    ASSERT_TRUE(ParseUUIDWords(std::string_view(text, 36), hi, lo)) << std::string_view(text, 36);
    ASSERT_EQ(hi, wh);
    ASSERT_EQ(lo, wl);
  }
}

TEST(NameTableTest, NumbersStayAcrossChunks) {
  NameTable names;
  // Numbers are given from 0 in order of first use, and interning a known name returns its old
  // number.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(names.Intern("n" + std::to_string(i)), static_cast<std::uint32_t>(i));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(names[static_cast<std::uint32_t>(i)], "n" + std::to_string(i));
    ASSERT_EQ(names.Intern("n" + std::to_string(i)), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(names.Find("n999"), 999u);
  // Looking up an unknown name must not add it: the size below is still 1000.
  EXPECT_EQ(names.Find("n1000"), kNone);
  EXPECT_EQ(names.size(), 1000u);
}

// The index against a plain model, once with real hashes and once with
// every hash the same, so that every lookup meets keys that only the exact
// comparison tells apart.
TEST(LogIndexTest, AnswersLikeAModelWithAndWithoutHashCollisions) {
  for (const std::uint32_t mask : {0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(mask);
    auto rng = testutil::SeededRng("log index");
    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap.
    auto pick = [&rng](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    NameTable nodes, collections;
    LogIndex index(&nodes, mask);
    const std::vector<std::string> nodeNames = {"b-node", "a-node", "6f1c2a70-0d4e-4f7a-9b1e-2c3d4e5f6a7b"};
    // Record ids: UUIDs and other texts, the same id in two collections.
    std::vector<std::string> ids;
    // UUIDs that differ only in their first or only in their last word.
    for (int i = 0; i < 20; ++i) {
      char u[40];
      // At i = 1 both formats give the same id, which only makes that one likelier to be picked.
      std::snprintf(u, sizeof u, "%08x-0000-4000-8000-000000000001", i);
      ids.push_back(u);
      std::snprintf(u, sizeof u, "00000001-0000-4000-8000-%012x", i);
      ids.push_back(u);
      ids.push_back("r" + std::to_string(i));
    }
    ids.push_back("");  // the whole domain
    struct held {
      std::uint64_t lamport;
      std::string node, uuid;
      // The canonical order: lamport, then node name, then UUID text. Node numbers follow first
      // use, so they could not break a tie here.
      bool operator<(const held& o) const { return std::tie(lamport, node, uuid) < std::tie(o.lamport, o.node, o.uuid); }
    };
    std::map<std::pair<std::string, std::string>, held> newest;
    std::map<std::pair<std::string, std::string>, std::uint32_t> newestID;
    std::set<std::string> seen;
    std::vector<held> all;
    for (int n = 0; n < 1500; ++n) {
      // 1500 events over lamports 1 to 300 make about five per value, so ties are common. Starting
      // at 1 keeps the lamport - 1 further down from wrapping.
      held h{pick(300) + 1, nodeNames[pick(3)], ""};
      if (pick(8) == 0) {
        // n is part of both id forms, so no UUID repeats and Seen must be false before the add.
        h.uuid = "odd-" + std::to_string(n);
      } else {
        char u[40];
        std::snprintf(u, sizeof u, "%08x-1111-4000-8000-%012x", static_cast<unsigned>(pick(1u << 31)), n);
        h.uuid = u;
      }
      const std::string coll = pick(2) == 0 ? "items" : "notes";
      const std::string& id = ids[pick(ids.size())];
      const bool whole = id.empty();
      // An empty id drops the collection, so whole-domain events from "items" and "notes" compete
      // for one target.
      const std::pair<std::string, std::string> target{whole ? "" : coll, id};

      std::string text;
      // Probed before the add, when the collection may not have a number yet.
      const TargetKey probe = index.ProbeKey(collections, whole, coll, id, text);
      const auto known = newest.find(target);
      const EventPos pos{h.lamport, h.node, h.uuid};
      ASSERT_EQ(index.Superseded(probe, text, pos), known != newest.end() && h < known->second) << n;
      ASSERT_FALSE(index.Seen(h.uuid));

      IndexEntry e;
      e.lamport = h.lamport;
      e.node = nodes.Intern(h.node);
      // The flag shares the field with the node number, so the name is read through NodeOf from
      // here on.
      if (!ParseUUIDWords(h.uuid, e.idHi, e.idLo)) e.node |= IndexEntry::kOddID;
      e.offset = static_cast<std::uint64_t>(n) * 100;
      e.length = 99;
      std::string pool;
      // Takes the mask the index was built with; a key hashed otherwise would not meet its target.
      const TargetKey key = LogIndex::MakeKey([&](std::string_view c) { return collections.Intern(c); }, whole, coll,
                                              id, pool, mask);
      const LogIndex::Added added = index.Add(e, h.uuid, key, pool);
      if (known == newest.end()) {
        ASSERT_EQ(added.superseded, kNone) << n;
      } else {
        // The loser: the former newest, or the new event itself.
        ASSERT_EQ(added.superseded, known->second < h ? newestID[target] : added.id) << n;
      }
      // Only after the checks above: known points into newest, and this assignment overwrites what
      // it refers to.
      if (known == newest.end() || known->second < h) {
        newest[target] = h;
        newestID[target] = added.id;
      }
      seen.insert(h.uuid);
      all.push_back(h);
    }
    for (const std::string& u : seen) ASSERT_TRUE(index.Seen(u)) << u;
    EXPECT_FALSE(index.Seen("odd-x"));
    // Well formed but not added, so it tests the lookup by words where "odd-x" tests the one by
    // text.
    EXPECT_FALSE(index.Seen("00000000-1111-4000-8000-000000000000"));

    // Canonical order, and each target's newest.
    std::vector<held> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    // Superseded events keep their place in the order until Retain drops them.
    ASSERT_EQ(index.Order().size(), sorted.size());
    char buf[36];
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const IndexEntry& e = index[index.Order()[i]];
      ASSERT_EQ(e.lamport, sorted[i].lamport) << i;
      ASSERT_EQ(index.NodeOf(e), sorted[i].node) << i;
      ASSERT_EQ(index.UUIDOf(e, buf), sorted[i].uuid) << i;
    }
    ASSERT_EQ(index.Targets(), newest.size());
    for (std::uint32_t t = 0; t < index.Targets(); ++t) {
      const Target& target = index.TargetAt(t);
      const IndexEntry& e = index[target.newest];
      const std::string coll = index.Whole(target) ? "" : std::string(index.CollectionOf(target, collections));
      bool found = false;
      for (const auto& [key, h] : newest) {
        // UUIDs are unique here, so a match names the event. The record id is checked by the
        // lookups after Retain.
        if (key.first == coll && h.uuid == index.UUIDOf(e, buf)) found = true;
      }
      ASSERT_TRUE(found) << t;
    }

    // Keeping only each target's newest (as a compaction does): lookups,
    // order and seen follow.
    index.Retain([&](std::uint32_t id) { return index.TargetAt(index[id].target).newest == id; },
                 [](const IndexEntry& e) { return e.offset + 1; });
    ASSERT_EQ(index.size(), newest.size());
    std::set<std::string> left;
    for (const auto& [key, h] : newest) left.insert(h.uuid);
    // A dropped event counts as unseen again, even though its target is still there.
    for (const held& h : all) ASSERT_EQ(index.Seen(h.uuid), left.contains(h.uuid)) << h.uuid;
    for (std::size_t i = 1; i < index.Order().size(); ++i) ASSERT_TRUE(index.Less(index.Order()[i - 1], index.Order()[i]));
    for (const auto& [key, h] : newest) {
      std::string text;
      const TargetKey probe = index.ProbeKey(collections, key.second.empty(), key.first, key.second, text);
      const std::uint32_t t = index.FindTarget(probe, text);
      ASSERT_NE(t, kNone) << key.first << "/" << key.second;
      ASSERT_EQ(index.UUIDOf(index[index.TargetAt(t).newest], buf), h.uuid);
      // Offsets were multiples of 100, so a remainder of 1 shows the new offset was taken exactly
      // once.
      ASSERT_EQ(index[index.TargetAt(t).newest].offset % 100, 1u);
      // An event does not supersede itself: only a strictly lower position loses.
      ASSERT_FALSE(index.Superseded(probe, text, EventPos{h.lamport, h.node, h.uuid}));
      ASSERT_TRUE(index.Superseded(probe, text, EventPos{h.lamport - 1, h.node, h.uuid}));
    }
  }
}

}  // namespace
}  // namespace palimor::syncstate::internal
