/*
 * Checks the set through its public calls, first with texts that take each storage path and then
 * with enough entries to force repeated rehashing.
 */
#include "syncstate/uuid_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/random/random.h"

namespace palimor::syncstate::internal {
namespace {

TEST(UUIDSetTest, MembershipIsExactForEveryText) {
  UUIDSet set;
  const std::vector<std::string> in = {
      "00000000-0000-0000-0000-000000000000",  // the table's own empty marker
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",  // upper case: kept as text
      "not-a-uuid",
      "",
  };
  const std::vector<std::string> out = {
      "0f8fad5b-d9cb-469f-a165-70867728950f",
      "0f8fad5bd9cb-469f-a165-70867728950e-",  // same digits, hyphens elsewhere
      "0F8FAD5B-D9CB-469F-A165-70867728950F",
      "00000000-0000-0000-0000-000000000001",
  };
  // Run before the inserts too, so that lookups in a set with no slots yet are covered.
  for (const auto& u : out) EXPECT_FALSE(set.Contains(u)) << u;
  for (const auto& u : in) set.Insert(u);
  for (const auto& u : in) EXPECT_TRUE(set.Contains(u)) << u;
  for (const auto& u : out) EXPECT_FALSE(set.Contains(u)) << u;
}

TEST(UUIDSetTest, KeepsEveryEntryAcrossGrowth) {
  UUIDSet set;
  std::vector<std::string> ids;
  // If all are canonical and distinct, 5000 entries take the table from 16 slots to 8192, since
  // 4096 slots hold at most 3072.
  for (int i = 0; i < 5000; ++i) ids.push_back(platform::random::NewUUID());
  for (const auto& id : ids) {
    set.Insert(id);
    set.Insert(id);  // a repeat changes nothing
  }
  for (const auto& id : ids) ASSERT_TRUE(set.Contains(id)) << id;
  // A fresh random UUID could match a stored one only by a negligible chance.
  EXPECT_FALSE(set.Contains(platform::random::NewUUID()));
}

}  // namespace
}  // namespace palimor::syncstate::internal
