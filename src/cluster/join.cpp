// The record of a join under way ("join.json"): what a start needs to
// finish a join that a crash cut short.

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "cluster/config_store.h"
#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace palimor::cluster {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

// Writes every field under the key decodeJoin reads it from; a field added to one has to be added
// to the other, or it is lost at a restart.
std::string encodeJoin(const PendingJoin& j) {
  json::Writer w;
  w.BeginObject();
  w.Key("peer");
  w.String(j.Peer);
  w.Key("address");
  w.String(j.Address);
  w.Key("peerNodeId");
  w.String(j.PeerNodeID);
  w.Key("apps");
  w.BeginArray();
  for (const auto& ns : j.Apps) w.String(ns);
  w.EndArray();
  w.Key("pulling");
  w.Bool(j.Pulling);
  w.EndObject();
  return json::Indent(w.str());
}

Result<PendingJoin> decodeJoin(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(json::Value doc, json::Parse(text));
  ASSIGN_OR_RETURN_RAW(const json::Object* o, json::AsObject(doc, "object"));
  PendingJoin j;
  if (o == nullptr) return Fail(Error::New("no join recorded", Kind::Invalid));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "peer", j.Peer));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "address", j.Address));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "peerNodeId", j.PeerNodeID));
  RETURN_IF_ERROR_RAW(json::ReadStringList(*o, "apps", j.Apps));
  RETURN_IF_ERROR_RAW(json::ReadBool(*o, "pulling", j.Pulling));
  // Absent keys are no error above, so a record without the peer's URL has to be turned down here.
  if (j.Peer.empty()) return Fail(Error::New("join without a peer", Kind::Invalid));
  return j;
}

}  // namespace

// Reads and decodes without mu_, then takes it just to store the result; a failure leaves join_
// empty and is logged, except for a missing file, the ordinary state with no join pending.
void ConfigStore::loadJoin() {
  auto data = fs::ReadFile(joinPath_);
  if (!data) {
    if (!data.error().Is(Kind::NotExist)) platform::log::Print("cluster: read join: " + data.error().Message());
    return;
  }
  auto j = decodeJoin(*data);
  if (!j) {
    platform::log::Print("cluster: ignoring unreadable " + joinPath_ + ": " + j.error().Message());
    return;
  }
  std::unique_lock lock(mu_);
  join_ = std::move(*j);
}

std::optional<PendingJoin> ConfigStore::Join() const {
  std::shared_lock lock(mu_);
  return join_;
}

Result<void> ConfigStore::SetJoin(const PendingJoin& join) {
  std::unique_lock lock(mu_);
  // File first, memory second: if the write fails, Join() still gives the earlier record.
  RETURN_IF_ERROR(fs::WriteFileAtomic(joinPath_, encodeJoin(join), fs::kSecretMode), "write join");
  join_ = join;
  return {};
}

Result<void> ConfigStore::ClearJoin() {
  std::unique_lock lock(mu_);
  if (::unlink(joinPath_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove", joinPath_).Wrap("clear join"));
  }
  // Without this flush a power loss could bring the removed file back and the next start would
  // resume a finished join; join_ is reset only once it has succeeded.
  RETURN_IF_ERROR(fs::SyncParentDir(joinPath_), "clear join");
  join_.reset();
  return {};
}

}  // namespace palimor::cluster
