#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/archive/writer.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/timefmt/timefmt.h"
#include "storage/storage.h"
#include "syncstate/event.h"

namespace palimor::backup {

namespace {

namespace fs = platform::fs;
namespace archive = platform::archive;

constexpr std::string_view kEventsDir = "data/sync/events";
constexpr std::string_view kNodeFile = "data/sync/node.json";
// A catch-up of this few records is left for the pause.
constexpr std::size_t kQuietEnough = 256;
constexpr int kCatchUpRounds = 8;

// Where a file of the home (its path relative to the home) is copied from.
enum class Place {
  Live,  // as it stands during the walk; records are copied again when logged
  Held,  // while writes are held out (small state files)
  Log,   // an event log, up to its length at the pause
  Skip,  // never (the node's identity)
};

Place placeOf(std::string_view rel) {
  if (rel == kNodeFile) return Place::Skip;
  if (rel.starts_with(kEventsDir) && rel.size() > kEventsDir.size() &&
      rel[kEventsDir.size()] == '/') {
    const std::string_view name = rel.substr(kEventsDir.size() + 1);
    if (name.find('/') == std::string_view::npos && name.ends_with(".jsonl")) return Place::Log;
    return Place::Held;
  }
  if (rel.starts_with("data/sync/")) return Place::Held;
  if (rel.starts_with("data/") && rel.find('/', 5) == std::string_view::npos) return Place::Held;
  return Place::Live;
}

// A release the installer is still fetching ("apps/.staging-fetch.*"): up
// to a whole release of scratch, named by no journal, that the next start of
// a restored home deletes. Its other staging names stay in the copy: a
// journal may need them to undo an operation.
bool isInstallerScratch(std::string_view parentRel, std::string_view name) {
  return parentRel == "apps" && name.starts_with(".staging-fetch.");
}

archive::EntryInfo infoOf(const struct stat& st) {
  return {static_cast<mode_t>(st.st_mode & 07777), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// Identity and age of every entry under a folder, to tell whether the
// folder changed between two moments.
using Fingerprint = std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>>;

struct Held {
  std::string rel;
  archive::EntryInfo info;
  bool dir = false;
  std::string content;
};

// One attempt at a backup; Retry means the home changed shape under it.
enum class Outcome { Done, Retry };

class Attempt {
 public:
  Attempt(const Options& opts, archive::Writer& w) : opts_(opts), w_(w) {}

  Result<Outcome> Run(Stats& stats);

 private:
  std::string full(std::string_view rel) const {
    return rel.empty() ? opts_.home : opts_.home + "/" + std::string(rel);
  }
  Result<void> walk(const std::string& rel);
  // The regular file at rel, opened without following a link, with its
  // status; nothing when it is gone or is no regular file.
  struct Opened {
    fs::UniqueFd fd;
    struct stat st;
  };
  Result<std::optional<Opened>> openRegular(const std::string& rel) const;
  Result<void> addLive(const std::string& rel);
  Result<void> logPositions();
  Result<bool> catchUp(std::set<std::string>& records);
  Result<void> fingerprint(const std::string& rel, bool withFiles, Fingerprint& out) const;
  Result<Fingerprint> shape() const;
  Result<void> holdFiles(const std::string& rel, std::vector<Held>& out) const;
  Result<void> readHeld(const std::string& rel, std::vector<Held>& out) const;
  Result<void> writeLogs();

  const Options& opts_;
  archive::Writer& w_;
  std::uint64_t files_ = 0;
  // Event log name → the end of its last whole line taken in so far.
  std::map<std::string, std::int64_t> logEnd_;
};

Result<void> Attempt::walk(const std::string& rel) {
  auto names = fs::ReadDirNames(full(rel));
  if (!names) {
    // A folder removed since it was listed (an app uninstalled) is gone
    // from the copy too; the shape check notices what matters.
    if (names.error().Is(Kind::NotExist)) return {};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    if (rel.empty() && (name == kSpoolDir || name == kManifestName)) continue;
    if (isInstallerScratch(rel, name)) continue;
    // Half-written files of a write in progress; the finished one follows.
    if (name.ends_with(".tmp")) continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    if (::lstat(full(child).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno(errno, "lstat", full(child)));
    }
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR_RAW(w_.AddDir(child, infoOf(st)));
      RETURN_IF_ERROR_RAW(walk(child));
    } else if (S_ISREG(st.st_mode) && placeOf(child) == Place::Live) {
      RETURN_IF_ERROR_RAW(addLive(child));
    }
  }
  return {};
}

Result<std::optional<Attempt::Opened>> Attempt::openRegular(const std::string& rel) const {
  fs::UniqueFd fd(::open(full(rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Opened>();
    return Fail(Error::FromErrno(errno, "open", full(rel)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", full(rel)));
  if (!S_ISREG(st.st_mode)) return std::optional<Opened>();
  return std::optional<Opened>(Opened{std::move(fd), st});
}

Result<void> Attempt::addLive(const std::string& rel) {
  ASSIGN_OR_RETURN_RAW(std::optional<Opened> file, openRegular(rel));
  if (!file) return {};
  const fs::UniqueFd& fd = file->fd;
  const struct stat& st = file->st;
  RETURN_IF_ERROR_RAW(w_.AddFileFrom(rel, infoOf(st), fd.get(), st.st_size));
  ++files_;
  return {};
}

// Where each log's whole lines end now; what follows is read by catchUp.
Result<void> Attempt::logPositions() {
  logEnd_.clear();
  auto names = fs::ReadDirNames(full(kEventsDir));
  if (!names) {
    if (names.error().Is(Kind::NotExist)) return {};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    const std::string rel = std::string(kEventsDir) + "/" + name;
    if (placeOf(rel) != Place::Log) continue;
    fs::UniqueFd fd(::open(full(rel).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Error::FromErrno(errno, "open", full(rel)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", full(rel)));
    // Back to the last line feed: a line being appended right now is read
    // whole by the next catch-up.
    std::int64_t end = st.st_size;
    char buf[4096];
    while (end > 0) {
      const std::int64_t from = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(sizeof buf));
      ssize_t n = ::pread(fd.get(), buf, static_cast<std::size_t>(end - from), from);
      if (n < 0) return Fail(Error::FromErrno(errno, "read", full(rel)));
      std::int64_t i = n;
      while (i > 0 && buf[i - 1] != '\n') --i;
      if (i > 0) {
        end = from + i;
        break;
      }
      end = from;
    }
    logEnd_[name] = end;
  }
  return {};
}

// Reads the lines logged since the last call and collects the record files
// they changed. False when the logs show the home replaced: a log shorter
// than before or gone (the domains were reset by a join), or a whole-app
// snapshot (records removed, which a later tar entry cannot undo).
Result<bool> Attempt::catchUp(std::set<std::string>& records) {
  auto names = fs::ReadDirNames(full(kEventsDir));
  if (!names) {
    if (names.error().Is(Kind::NotExist)) return logEnd_.empty();
    return Fail(names.error());
  }
  std::set<std::string> present;
  for (const auto& name : *names) {
    const std::string rel = std::string(kEventsDir) + "/" + name;
    if (placeOf(rel) != Place::Log) continue;
    present.insert(name);
    fs::UniqueFd fd(::open(full(rel).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Error::FromErrno(errno, "open", full(rel)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", full(rel)));
    std::int64_t& pos = logEnd_[name];
    if (st.st_size < pos) return false;
    std::string carry;
    std::vector<char> buf(1 << 20);
    std::int64_t off = pos;
    while (off < st.st_size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), st.st_size - off));
      ssize_t n = ::pread(fd.get(), buf.data(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "read", full(rel)));
      if (n == 0) break;
      off += n;
      carry.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl = carry.find('\n'); nl != std::string::npos; nl = carry.find('\n', start)) {
        const std::string_view line(carry.data() + start, nl - start);
        pos += static_cast<std::int64_t>(nl - start + 1);
        start = nl + 1;
        auto e = syncstate::DecodeEvent(line);
        if (!e) continue;  // blank or foreign lines change no record
        auto [ns, app] = syncstate::AppFromDomain(e->Domain);
        if (!app) continue;  // the system domain's files are held at the pause
        if (e->RecordID.empty()) return false;
        if (!storage::IsSafeSegment(ns) || !storage::IsSafeSegment(e->Collection) ||
            !storage::IsSafeID(e->RecordID)) {
          continue;
        }
        auto [s1, s2] = storage::Storage::ShardSegments(e->RecordID);
        records.insert("data/" + ns + "/" + e->Collection + "/" + s1 + "/" + s2 + "/" + e->RecordID +
                       ".json");
      }
      carry.erase(0, start);
    }
  }
  for (const auto& [name, _] : logEnd_) {
    if (!present.contains(name)) return false;
  }
  return true;
}

Result<void> Attempt::fingerprint(const std::string& rel, bool withFiles, Fingerprint& out) const {
  auto names = fs::ReadDirNames(full(rel));
  if (!names) {
    if (names.error().Is(Kind::NotExist)) return {};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    if (isInstallerScratch(rel, name)) continue;
    const std::string child = rel + "/" + name;
    struct stat st{};
    if (::lstat(full(child).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno(errno, "lstat", full(child)));
    }
    if (S_ISDIR(st.st_mode)) {
      // Installs, updates and app snapshots replace a folder whole (a new
      // one renamed into place), never its files one by one.
      out[child] = {st.st_ino, 0, 0};
    } else if (withFiles) {
      out[child] = {st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
  }
  return {};
}

// Apps, schemas and the namespaces' record folders: what installs,
// uninstalls and app snapshots replace outside any record's log line.
Result<Fingerprint> Attempt::shape() const {
  Fingerprint fp;
  RETURN_IF_ERROR_RAW(fingerprint("apps", true, fp));
  RETURN_IF_ERROR_RAW(fingerprint("schemas", true, fp));
  // Files right in the data folder (the accounts) are held at the pause.
  RETURN_IF_ERROR_RAW(fingerprint("data", false, fp));
  return fp;
}

Result<void> Attempt::readHeld(const std::string& rel, std::vector<Held>& out) const {
  ASSIGN_OR_RETURN_RAW(std::optional<Opened> file, openRegular(rel));
  if (!file) return {};
  const fs::UniqueFd& fd = file->fd;
  const struct stat& st = file->st;
  Held h{rel, infoOf(st), false, std::string(static_cast<std::size_t>(st.st_size), '\0')};
  std::size_t done = 0;
  while (done < h.content.size()) {
    ssize_t n = ::pread(fd.get(), h.content.data() + done, h.content.size() - done,
                        static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read", full(rel)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  h.content.resize(done);
  out.push_back(std::move(h));
  return {};
}

// The files held at the pause below rel ("data": only its own files and
// the sync folder, not the records).
Result<void> Attempt::holdFiles(const std::string& rel, std::vector<Held>& out) const {
  auto names = fs::ReadDirNames(full(rel));
  if (!names) {
    if (names.error().Is(Kind::NotExist)) return {};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    if (name.ends_with(".tmp")) continue;
    const std::string child = rel + "/" + name;
    struct stat st{};
    if (::lstat(full(child).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno(errno, "lstat", full(child)));
    }
    if (S_ISDIR(st.st_mode)) {
      if (!child.starts_with("data/sync")) continue;
      out.push_back({child, infoOf(st), true, {}});
      RETURN_IF_ERROR_RAW(holdFiles(child, out));
    } else if (S_ISREG(st.st_mode) && placeOf(child) == Place::Held) {
      RETURN_IF_ERROR_RAW(readHeld(child, out));
    }
  }
  return {};
}

Result<void> Attempt::writeLogs() {
  for (const auto& [name, end] : logEnd_) {
    const std::string rel = std::string(kEventsDir) + "/" + name;
    fs::UniqueFd fd(::open(full(rel).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Error::FromErrno(errno, "open", full(rel)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", full(rel)));
    // Logs only grow: the first end bytes are the log as it stood at the pause.
    RETURN_IF_ERROR_RAW(w_.AddFileFrom(rel, infoOf(st), fd.get(), end));
    ++files_;
  }
  return {};
}

Result<Outcome> Attempt::Run(Stats& stats) {
  auto closeGate = [this]() -> Result<void> {
    if (opts_.gate == nullptr) return {};
    bool closed = false;
    for (int i = 0; i < opts_.closeTries && !closed; ++i) {
      closed = opts_.gate->TryClose(opts_.closeTimeout);
      // Let the writers that waited at the door through before trying again.
      if (!closed) std::this_thread::sleep_for(opts_.closeTimeout);
    }
    if (!closed) return Fail(ErrBusy);
    return {};
  };
  // A write logs its event before it stores its record: the log positions
  // are read with no write halfway, so every event before them has its
  // record on disk for the walk to find.
  RETURN_IF_ERROR_RAW(closeGate());
  auto positions = logPositions();
  if (opts_.gate != nullptr) opts_.gate->Open();
  RETURN_IF_ERROR(positions, "read event logs");
  ASSIGN_OR_RETURN(Fingerprint before, shape(), "read home");
  RETURN_IF_ERROR(walk(""), "copy home");

  // Copy what changed during the walk until little is left, so that the
  // pause below has only a few records to read.
  std::set<std::string> changed;
  for (int round = 0; round < kCatchUpRounds; ++round) {
    changed.clear();
    // Read with no write halfway, as above: each event read has its record.
    RETURN_IF_ERROR_RAW(closeGate());
    auto caught = catchUp(changed);
    if (opts_.gate != nullptr) opts_.gate->Open();
    ASSIGN_OR_RETURN(bool same, std::move(caught), "read event logs");
    if (!same) return Outcome::Retry;
    if (changed.size() <= kQuietEnough) break;
    for (const auto& rel : changed) RETURN_IF_ERROR(addLive(rel), "copy home");
    changed.clear();
  }

  // The pause: no record changes while the last changes, the state files
  // and the lengths of the logs are taken.
  RETURN_IF_ERROR_RAW(closeGate());
  const auto pauseStart = std::chrono::steady_clock::now();
  std::vector<Held> held;
  auto paused = [&]() -> Result<bool> {
    ASSIGN_OR_RETURN_RAW(bool same, catchUp(changed));
    if (!same) return false;
    for (const auto& rel : changed) RETURN_IF_ERROR_RAW(readHeld(rel, held));
    RETURN_IF_ERROR_RAW(holdFiles("data", held));
    ASSIGN_OR_RETURN_RAW(Fingerprint now, shape());
    return now == before;
  }();
  if (opts_.gate != nullptr) opts_.gate->Open();
  stats.pause = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - pauseStart);
  if (!paused) return Fail(paused.error().Wrap("copy home"));
  if (!*paused) return Outcome::Retry;

  for (const auto& h : held) {
    if (h.dir) {
      RETURN_IF_ERROR(w_.AddDir(h.rel, h.info), "copy home");
    } else {
      RETURN_IF_ERROR(w_.AddFile(h.rel, h.info, h.content), "copy home");
      ++files_;
    }
  }
  RETURN_IF_ERROR(writeLogs(), "copy event logs");

  const auto now = std::chrono::system_clock::now();
  platform::json::Writer jw;
  jw.BeginObject();
  jw.Key("nodeId");
  jw.String(opts_.nodeID);
  jw.Key("createdAt");
  jw.String(platform::timefmt::FormatRFC3339UTC(now));
  jw.Key("version");
  jw.String(opts_.version);
  jw.EndObject();
  const archive::EntryInfo info{0644, std::chrono::duration_cast<std::chrono::seconds>(
                                          now.time_since_epoch()).count()};
  RETURN_IF_ERROR(w_.AddFile(kManifestName, info, platform::json::Indent(jw.str())), "write manifest");
  stats.files = files_;
  return Outcome::Done;
}

}  // namespace

Result<Stats> Write(const Options& opts, int fd) {
  Stats stats;
  for (int attempt = 1; attempt <= std::max(1, opts.attempts); ++attempt) {
    stats.attempts = attempt;
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return Fail(Error::FromErrno(errno, "truncate backup file"));
    }
    ASSIGN_OR_RETURN(std::unique_ptr<archive::Writer> w, archive::Writer::Open(fd), "backup");
    Attempt a(opts, *w);
    ASSIGN_OR_RETURN(Outcome outcome, a.Run(stats), "backup");
    if (outcome == Outcome::Done) {
      RETURN_IF_ERROR(w->Close(), "backup");
      return stats;
    }
  }
  return Fail(ErrBusy.Wrap("backup"));
}

}  // namespace palimor::backup
