// POST /api/admin/backup: a gzip-compressed tar of a consistent copy of the
// home, spooled to a file beside the home and streamed from there.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "api/server.h"
#include "backup/backup.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrBackupRunning = "a backup is already running";

// "20240501T120000Z": sortable and safe in a file name.
std::string fileStamp(std::chrono::system_clock::time_point t) {
  std::string s = platform::timefmt::FormatRFC3339UTC(t);
  std::erase_if(s, [](char c) { return c == '-' || c == ':'; });
  return s;
}

}  // namespace

void Server::handleBackup(http::ResponseWriter& w, http::Request& r) {
  std::unique_lock busy(backupMu_, std::try_to_lock);
  if (!busy.owns_lock()) {
    writeError(w, 409, kErrBackupRunning);
    return;
  }
  namespace fs = platform::fs;
  // The home is the data folder's parent, as start-up lays it out.
  const std::string home = fs::Clean(storage_->BasePath() + "/..");
  const std::string spool = fs::Join(home, backup::kSpoolDir);
  // Whatever an earlier process left there (a crash mid-backup) goes first.
  (void)fs::RemoveAll(spool);
  if (auto m = fs::MkdirAll(spool, 0700); !m) {
    writeServerError(w, m.error().Wrap("backup: create spool folder"));
    return;
  }
  const std::string name = "backup.tar.gz";
  const std::string path = fs::Join(spool, name);
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    writeServerError(w, Error::FromErrno(errno, "backup: create", path));
    return;
  }
  backup::Options opts;
  opts.home = home;
  opts.gate = &syncState_->Gate();
  opts.nodeID = syncState_->NodeID();
  opts.version = version_;
  auto stats = backup::Write(opts, fd.get());
  fd.reset();
  if (!stats) {
    (void)fs::RemoveAll(spool);
    writeError(w, stats.error().Is(backup::ErrBusy) ? 503 : 500, stats.error().Message());
    return;
  }
  platform::log::Print("backup: " + std::to_string(stats->files) + " files, writes paused " +
                       std::to_string(stats->pause.count() / 1000) + " ms");
  w.Header().Set("Content-Type", "application/gzip");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Disposition", "attachment; filename=\"palimor-backup-" +
                                            fileStamp(std::chrono::system_clock::now()) +
                                            ".tar.gz\"");
  w.ServeFile(r, spool, name);
  // The reply holds the open file (or its bytes): the name can go now.
  (void)fs::RemoveAll(spool);
}

}  // namespace palimor::api
