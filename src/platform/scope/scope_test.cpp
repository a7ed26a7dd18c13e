/*
 * Checks that the guard runs its function on an early return and at the normal end of the scope,
 * but not once it has been dismissed.
 */
#include "platform/scope/scope.h"

#include <gtest/gtest.h>

#include <vector>

namespace palimor::platform {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessDismissed) {
  std::vector<int> ran;
  auto body = [&](int id, bool early, bool dismiss) {
    ScopeExit guard([&] { ran.push_back(id); });
    if (early) return;
    if (dismiss) guard.Dismiss();
  };
  body(1, true, false);
  body(2, false, false);
  body(3, false, true);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace palimor::platform
