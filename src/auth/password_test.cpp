/*
 * Runs a table of accepted and refused hashes through CheckHashSetting and CheckPassword, once
 * with the right password and once with a wrong one, and compares the verdicts and error texts.
 * Stderr is captured around the whole loop, so the log lines are counted only after the last
 * check.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palimor::auth {
namespace {

// Hashes of "secret" as the crypt library makes them for each method.
constexpr std::string_view kBody = "OAoJfeXmQgDuRRF.6cceWObMk.tCBlVf/XOSgTbAMD4O6sdVv9yX.";
// The 7-character prefix and the 53-character body make up the 60 characters of a bcrypt hash.
// Several cases put another prefix before the same body, so only the method or the cost differs.
const std::string kCost10 = "$2a$10$" + std::string(kBody);

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Only bcrypt up to the cost this server writes is checked. Hashes of
// other methods and higher costs (all of which the crypt library would check, some
// for minutes) fail as a wrong password does, and each reason is logged once.
TEST(PasswordTest, OnlyHashesThisServerWritesAreChecked) {
  auto fresh = HashPassword("secret");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  struct Case {
    std::string name;
    std::string hash;
    bool matches;
    std::string reason;  // empty: accepted
  };
  // Costs 4 and 10 are accepted while 3 and 11 are refused, which pins both ends of the range.
  const std::vector<Case> cases = {
      {"fresh", *fresh, true, ""},
      {"written by an earlier release", kCost10, true, ""},
      {"2b of the same", "$2b$10$" + std::string(kBody), true, ""},
      {"2y of the same", "$2y$10$" + std::string(kBody), true, ""},
      {"2x of the same", "$2x$10$" + std::string(kBody), false, R"(hash method "$2x$" is not bcrypt)"},
      {"cost 11", "$2a$11$OiAqRFntLfzgPadEW/31FejAIoUdH1eSAACLB9g0h7Vb71CQsDPJy", false,
       "bcrypt cost 11 is outside 4..10"},
      {"cost 4", "$2a$04$UZVGJvKnxWU3sZlHJ5j1LO4ER0yGoO7gdHM2mHukfy5LY1n07HF86", true, ""},
      {"cost 3", "$2a$03$" + std::string(kBody), false, "bcrypt cost 3 is outside 4..10"},
      {"cost 31", "$2a$31$" + std::string(kBody), false, "bcrypt cost 31 is outside 4..10"},
      {"one-digit cost", "$2a$9$" + std::string(kBody), false, "bcrypt hash without a two-digit cost"},
      {"no cost", "$2a$", false, "bcrypt hash without a two-digit cost"},
      {"md5", "$1$noxrzvHJ$mHvUt8Xjh98WOVRVzJj4N1", false, R"(hash method "$1$" is not bcrypt)"},
      {"sha-256", "$5$mX7rROqikc2US.5t$STrENDm.26tY9aR7TP9DX9lkeuDsqmfogaw.xY73z74", false,
       R"(hash method "$5$" is not bcrypt)"},
      {"sha-512 with a billion rounds", "$6$rounds=999999999$mP7sYaDCTBKCfdkj$x", false,
       R"(hash method "$6$" is not bcrypt)"},
      {"traditional DES", "abNANd1rDfiNc", false, "hash is not in the bcrypt form"},
      {"extended DES with its own count", "_J9..abcd/H6HLCcf7nw", false, "hash is not in the bcrypt form"},
      {"method id past 16 bytes", "$" + std::string(20, 'a') + "$x", false, "hash is not in the bcrypt form"},
  };
  ::testing::internal::CaptureStderr();
  // Two rounds with two password checks each hand a refused hash to CheckPassword four times, and
  // one log line must come of it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto accepted = CheckHashSetting(c.hash);
      if (c.reason.empty()) {
        EXPECT_TRUE(accepted) << accepted.error().Message();
      } else {
        // ASSERT rather than EXPECT, because error() is read next and an accepted hash has none.
        ASSERT_FALSE(accepted);
        EXPECT_TRUE(accepted.error().Is(Kind::Validation));
        EXPECT_EQ(accepted.error().Message(), c.reason);
      }
      auto right = CheckPassword(c.hash, "secret");
      // A refused hash gives a successful result holding false, so the result is tested before its
      // value.
      ASSERT_TRUE(right) << right.error().Message();
      EXPECT_EQ(*right, c.matches);
      auto wrong = CheckPassword(c.hash, "Secret");
      ASSERT_TRUE(wrong) << wrong.error().Message();
      EXPECT_FALSE(*wrong);
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    if (c.reason.empty()) continue;
    // Three cases share the reason "hash is not in the bcrypt form" and one line is still
    // expected: the count goes by reason, not by hash. The newline ties the match to the end of
    // the logged line.
    EXPECT_EQ(occurrences(log, "password check refused, the login fails: " + c.reason + "\n"), 1u)
        << c.name << "\n" << log;
  }
}

}  // namespace
}  // namespace palimor::auth
