#pragma once

// Shared bits of the fuzz targets: a per-process scratch folder and a hard
// stop that libFuzzer reports as a crash with the input kept.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"

namespace palimor::fuzz {

[[noreturn]] inline void Die(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail) \
  do {                           \
    if (!(cond)) ::palimor::fuzz::Die(#cond, detail); \
  } while (0)

// One scratch folder per process, made on first use and reused by every input.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    auto d = platform::fs::MakeTempDir("", "palimor-fuzz-");
    if (!d) Die("make scratch dir", d.error().Message());
    return *d;
  }();
  static const bool removedAtExit = [] { return std::atexit([] { (void)platform::fs::RemoveAll(dir); }) == 0; }();
  (void)removedAtExit;
  return dir;
}

}  // namespace palimor::fuzz
