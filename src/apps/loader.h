#pragma once

// The start-up check that every installed app is still whole on disk.

#include "apps/registry.h"
#include "platform/error/error.h"

namespace palimor::apps {

class Loader {
 public:
  explicit Loader(const Registry* registry) : registry_(registry) {}
  // The first problem found, apps visited in namespace order.
  Result<void> Verify() const;
  Result<void> verifyFrontend(const Metadata& entry) const;

 private:
  const Registry* registry_;
};

inline Loader NewLoader(const Registry* registry) { return Loader(registry); }

}  // namespace palimor::apps
