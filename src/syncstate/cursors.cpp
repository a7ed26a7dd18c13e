// Pull cursors and push marks per peer and domain, kept beside the clocks.

#include <charconv>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "syncstate/manager.h"

namespace palimor::syncstate {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

// Both files map peer, then domain, to a count: a lamport or a log offset.
using PeerDomainCounts = std::map<std::string, std::map<std::string, std::uint64_t>>;

// Nothing when the file is missing or unreadable; only the latter is logged.
PeerDomainCounts readPeerDomainCounts(const std::string& path) {
  PeerDomainCounts out;
  auto data = fs::ReadFile(path);
  if (!data) return out;
  // Read from the text itself: a count above 2^53 must not round.
  auto peers = json::ObjectMembersRaw(*data);
  if (!peers) {
    platform::log::Print("syncstate: ignoring unreadable " + path);
    return out;
  }
  for (const auto& [peer, raw] : *peers) {
    auto domains = json::ObjectMembersRaw(raw);
    if (!domains) continue;
    // Kept when empty: a peer whose push marks started before any log did.
    auto& counts = out[peer];
    for (const auto& [domain, value] : *domains) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && end == value.data() + value.size()) counts[domain] = v;
    }
  }
  return out;
}

Result<void> writePeerDomainCounts(const std::string& path, const PeerDomainCounts& counts,
                                   fs::FlushMode flush = fs::FlushMode::Now) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [peer, domains] : counts) {
    w.Key(peer);
    w.BeginObject();
    for (const auto& [domain, count] : domains) {
      w.Key(domain);
      w.Uint(count);
    }
    w.EndObject();
  }
  w.EndObject();
  return fs::WriteFileAtomic(path, json::Indent(w.str()), fs::kFileMode, flush);
}

}  // namespace

void Manager::loadPullCursors() {
  auto cursors = readPeerDomainCounts(cursorsPath_);
  std::lock_guard lock(mu_);
  pullCursors_ = std::move(cursors);
}

std::uint64_t Manager::PullCursor(const std::string& peer, const std::string& domain) {
  std::lock_guard lock(mu_);
  auto p = pullCursors_.find(peer);
  if (p == pullCursors_.end()) return 0;
  auto d = p->second.find(domain);
  return d == p->second.end() ? 0 : d->second;
}

Result<void> Manager::SavePullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport,
                                     fs::FlushMode flush) {
  std::lock_guard lock(mu_);
  auto& cursor = pullCursors_[peer][domain];
  if (cursor >= lamport) return {};
  cursor = lamport;
  return writePullCursorsLocked(flush);
}

Result<void> Manager::writePullCursorsLocked(fs::FlushMode flush) {
  RETURN_IF_ERROR(writePeerDomainCounts(cursorsPath_, pullCursors_, flush), "write pull cursors");
  return {};
}

void Manager::loadPushMarks() {
  auto marks = readPeerDomainCounts(pushMarksPath_);
  std::lock_guard lock(mu_);
  pushMarks_ = std::move(marks);
}

Result<void> Manager::writePushMarks(const pushMarkMap& marks) {
  RETURN_IF_ERROR(writePeerDomainCounts(pushMarksPath_, marks), "write push marks");
  return {};
}

}  // namespace palimor::syncstate
