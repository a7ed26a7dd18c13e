/*
 * Picks the seed for a randomised test and makes it known in the output and in the test record. A
 * value from the environment is used only when all of it parses.
 */
#include "testutil/seed.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace palimor::testutil {

std::uint64_t TestSeed(std::string_view what) {
  std::uint64_t seed = 0;
  const char* set = std::getenv(kSeedVariable);
  std::string_view raw = set != nullptr ? set : "";
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), seed);
  // "12x" parses as 12 but stops before the end, so it counts as unset.
  const bool replay = !raw.empty() && ec == std::errc() && end == raw.data() + raw.size();
  // random_device gives 32 bits a call, so two draws fill the high and low halves.
  if (!replay) seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  const std::string label = what.empty() ? std::string("seed") : std::string(what) + " seed";
  std::printf("%s %llu%s (replay: %s=%llu)\n", label.c_str(), static_cast<unsigned long long>(seed),
              replay ? " from the environment" : "", kSeedVariable, static_cast<unsigned long long>(seed));
  // Flushed now, so the seed is still seen if the test crashes.
  std::fflush(stdout);
  ::testing::Test::RecordProperty(what.empty() ? "seed" : label, std::to_string(seed));
  return seed;
}

}  // namespace palimor::testutil
