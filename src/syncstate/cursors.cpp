// Pull cursors and push marks per peer and domain, kept beside the clocks.

#include <charconv>
#include <mutex>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "syncstate/manager.h"

namespace palimor::syncstate {

namespace fs = platform::fs;
namespace json = platform::json;

void Manager::loadPullCursors() {
  auto data = fs::ReadFile(cursorsPath_);
  if (!data) return;
  // Read from the text itself: a lamport above 2^53 must not round.
  auto peers = json::ObjectMembersRaw(*data);
  if (!peers) {
    platform::log::Print("syncstate: ignoring unreadable " + cursorsPath_);
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& [peer, raw] : *peers) {
    auto domains = json::ObjectMembersRaw(raw);
    if (!domains) continue;
    for (const auto& [domain, value] : *domains) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && end == value.data() + value.size()) pullCursors_[peer][domain] = v;
    }
  }
}

std::uint64_t Manager::PullCursor(const std::string& peer, const std::string& domain) {
  std::lock_guard lock(mu_);
  auto p = pullCursors_.find(peer);
  if (p == pullCursors_.end()) return 0;
  auto d = p->second.find(domain);
  return d == p->second.end() ? 0 : d->second;
}

Result<void> Manager::SavePullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport) {
  std::lock_guard lock(mu_);
  auto& cursor = pullCursors_[peer][domain];
  if (cursor >= lamport) return {};
  cursor = lamport;
  return writePullCursorsLocked();
}

Result<void> Manager::writePullCursorsLocked() {
  json::Writer w;
  w.BeginObject();
  for (const auto& [peer, domains] : pullCursors_) {
    w.Key(peer);
    w.BeginObject();
    for (const auto& [domain, lamport] : domains) {
      w.Key(domain);
      w.Uint(lamport);
    }
    w.EndObject();
  }
  w.EndObject();
  RETURN_IF_ERROR(fs::WriteFileAtomic(cursorsPath_, json::Indent(w.str()), fs::kFileMode), "write pull cursors");
  return {};
}

void Manager::loadPushMarks() {
  auto data = fs::ReadFile(pushMarksPath_);
  if (!data) return;
  auto peers = json::ObjectMembersRaw(*data);
  if (!peers) {
    platform::log::Print("syncstate: ignoring unreadable " + pushMarksPath_);
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& [peer, raw] : *peers) {
    auto domains = json::ObjectMembersRaw(raw);
    if (!domains) continue;
    for (const auto& [domain, value] : *domains) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && end == value.data() + value.size()) pushMarks_[peer][domain] = v;
    }
  }
}

Result<void> Manager::writePushMarks(const pushMarkMap& marks) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [peer, domains] : marks) {
    w.Key(peer);
    w.BeginObject();
    for (const auto& [domain, offset] : domains) {
      w.Key(domain);
      w.Uint(offset);
    }
    w.EndObject();
  }
  w.EndObject();
  RETURN_IF_ERROR(fs::WriteFileAtomic(pushMarksPath_, json::Indent(w.str()), fs::kFileMode), "write push marks");
  return {};
}

}  // namespace palimor::syncstate
