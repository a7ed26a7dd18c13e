#pragma once

// Where an event, or the index's reference to one, stands in canonical
// order: Lamport, then node id, then UUID.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "syncstate/event.h"

namespace palimor::syncstate::internal {

using canonicalPos = std::tuple<std::uint64_t, std::string_view, std::string_view>;

inline canonicalPos posOf(const Event& e) { return {e.Lamport, e.NodeID, e.UUID}; }
template <class Ref>
canonicalPos posOf(const Ref& r) {
  return {r.lamport, *r.nodeID, r.uuid.view()};
}

}  // namespace palimor::syncstate::internal
