#pragma once

// The start-up check that every installed app is still whole on disk.

#include <string>
#include <vector>

#include "apps/registry.h"
#include "platform/error/error.h"

namespace palimor::apps {

// An installed app whose files failed the check.
struct BrokenApp {
  std::string Namespace;
  Error Problem;
};

class Loader {
 public:
  explicit Loader(const Registry* registry) : registry_(registry) {}
  // The first problem found, apps visited in namespace order.
  Result<void> Verify() const;
  // Every app's first problem, in namespace order; empty when all are whole.
  std::vector<BrokenApp> VerifyEach() const;
  Result<void> verifyApp(const Metadata& entry) const;
  Result<void> verifyFrontend(const Metadata& entry) const;

 private:
  const Registry* registry_;
};

inline Loader NewLoader(const Registry* registry) { return Loader(registry); }

}  // namespace palimor::apps
