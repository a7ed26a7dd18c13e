#pragma once

// Seeds of randomised tests: each run prints its seed, and setting
// PALIMOR_TEST_SEED to a printed value replays that run.

#include <cstdint>
#include <random>
#include <string_view>

namespace palimor::testutil {

inline constexpr const char* kSeedVariable = "PALIMOR_TEST_SEED";

// PALIMOR_TEST_SEED when set, else a fresh seed; printed either way with the
// line that replays it, and recorded as the test's "seed" property.
std::uint64_t TestSeed(std::string_view what = {});

// A generator started from TestSeed(what).
inline std::mt19937_64 SeededRng(std::string_view what = {}) { return std::mt19937_64(TestSeed(what)); }

}  // namespace palimor::testutil
