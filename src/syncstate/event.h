#pragma once

// Replicated change events, per-domain clocks and their one JSON form, shared
// by the event logs, the sync wire protocol and snapshots.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::syncstate {

// Whole snapshots of accounts, sessions, apps and peers (older nodes still
// send them; bootstrap and join make them).
inline constexpr std::string_view kSystemDomain = "system";
// Accounts, sessions, apps and peers one by one, each its own target. A
// domain of its own: nodes that know only whole snapshots refuse it rather
// than read an entity as a snapshot.
inline constexpr std::string_view kSystemEntityDomain = "system:entities";

// One replicated change. Op is the payload's raw JSON text, carried through
// unparsed; empty means absent and is written as null.
// The highest Lamport value an event may carry (2^63 - 1).
inline constexpr std::uint64_t kMaxLamport = (std::uint64_t{1} << 63) - 1;
// The highest Lamport value taken from a peer (2^62). Past it a node could
// be driven to issue clocks it cannot write back; below it the local clock
// has more room than any run of writes can use up.
inline constexpr std::uint64_t kMaxRemoteLamport = std::uint64_t{1} << 62;
// An app snapshot holds records three levels down (collections, list, record).
inline constexpr std::size_t kSnapshotRecordNesting = 3;

struct Event {
  std::string Domain;
  std::string Collection;
  std::string RecordID;
  std::string Op;
  std::uint64_t Lamport = 0;
  std::string NodeID;
  std::string UUID;

  bool operator==(const Event&) const = default;
};

// A domain's pair of Lamport clocks; a domain without entry reads as zeros.
struct DomainState {
  std::uint64_t LocalLamport = 0;
  std::uint64_t LastAppliedLamport = 0;

  bool operator==(const DomainState&) const = default;
};

// Clocks of every domain, keyed by domain name (byte order).
using ClockMap = std::map<std::string, DomainState>;

// "app:" plus the namespace without surrounding white space.
std::string AppDomain(std::string_view ns);
// The namespace of an app domain, or {"", false} when domain is not one.
std::pair<std::string, bool> AppFromDomain(std::string_view domain);

// Canonical order: Lamport, then NodeID, then UUID (byte order).
bool EventLess(const Event& a, const Event& b);
void SortEvents(std::vector<Event>& events);

// Where a lamport-only pull cursor for domain may stand after a page: its
// highest lamport of that domain, one less while more pages follow (a page
// may end inside a run of equal lamports, which the cursor must not pass).
// 0 when the page holds none of the domain's events.
std::uint64_t PullCursorAfter(const std::vector<Event>& page, std::string_view domain, bool more);

// The event as one compact JSON object (no line feed). Fails only when Op is
// not valid JSON.
Result<std::string> EncodeEvent(const Event& e);
// Writes the event as a value of an enclosing document; Op must be valid JSON.
void WriteEvent(platform::json::Writer& w, const Event& e);
// The line up to and including its op (the part that costs: the op is
// checked and compacted), and what completes it; together they are
// EncodeEvent's text.
Result<std::string> EncodeEventHead(const Event& e);
void AppendEventTail(std::string& line, const Event& e);

// What the log index needs of one event line, read without looking at the op.
struct EventLineFields {
  std::string_view Domain;
  std::string_view Collection;
  std::string_view RecordID;
  std::string_view NodeID;
  std::string_view UUID;
  std::uint64_t Lamport = 0;
};
// The fields of a line in EncodeEvent's layout whose texts are plain ASCII
// without escapes; nothing for any other form (DecodeEvent reads those).
// The op is not checked: it was when the line was written.
std::optional<EventLineFields> ScanEventLine(std::string_view line);

// Reads one event object; unknown keys are ignored, null leaves a field unset.
Result<Event> DecodeEvent(std::string_view text);

// What an event from a peer must satisfy before anything of it is applied:
// Lamport at most kMaxRemoteLamport, op nested no deeper than a value taken
// from a client may be (an app snapshot's records alike). Kind::Validation,
// naming the event's uuid.
Result<void> CheckRemoteEvent(const Event& e);

void WriteDomainState(platform::json::Writer& w, const DomainState& s);
// A map domain → DomainState with keys in byte order.
void WriteClocks(platform::json::Writer& w, const ClockMap& clocks);
Result<DomainState> DecodeDomainState(std::string_view text);
// A map domain → DomainState; a repeated domain key takes its last value.
Result<ClockMap> DecodeClocks(std::string_view text);

}  // namespace palimor::syncstate
