#include "apps/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

#include "apps/token.h"
#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/random/random.h"
#include "platform/scope/scope.h"
#include "platform/text/text.h"
#include "schemas/jsonschema/schema.h"
#include "schemas/registry.h"

namespace palimor::apps {

namespace json = platform::json;
namespace fs = platform::fs;
namespace text = platform::text;

namespace {

// Only these two frontend types are served; any other is dropped.
void applyFrontend(const Manifest& m, Metadata& meta) {
  meta.HasFrontend = false;
  meta.Frontend.reset();
  if (m.Frontend &&
      (text::EqualFoldASCII(m.Frontend->Type, "static") || text::EqualFoldASCII(m.Frontend->Type, "reverse-proxy"))) {
    meta.HasFrontend = true;
    meta.Frontend = FrontendRecord{m.Frontend->Type, m.Frontend->Path};
  }
}

std::vector<std::string> collectionNames(const Manifest& m) {
  std::vector<std::string> out;
  out.reserve(m.Collections.size());
  for (const auto& [name, path] : m.Collections) out.push_back(name);
  return out;  // std::map order: ascending bytes
}

std::string backupName(const std::string& path) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return path + ".bak-" + std::to_string(ns);
}

// Stat that tells "missing" apart from other failures.
Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno(errno, "stat", path));
}

// The process's file-creation mask, or nullopt when it cannot be read
// without changing it.
std::optional<mode_t> currentUmask() {
  auto status = fs::ReadFile("/proc/self/status");
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(status->c_str() + at + 7, &end, 8);
  if (end == status->c_str() + at + 7 || v < 0 || v > 0777) return std::nullopt;
  return static_cast<mode_t>(v);
}

// Gives every regular file below dir the mode a fresh copy would get, so a
// moved tree cannot be told from a copied one; false when something other
// than files and folders is found.
bool resetFileModes(const std::string& dir, mode_t fileMode) {
  auto names = fs::ReadDirNames(dir);
  if (!names) return false;
  for (const auto& name : *names) {
    const std::string p = fs::Join(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!resetFileModes(p, fileMode)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if ((st.st_mode & 07777) != fileMode && ::chmod(p.c_str(), fileMode) != 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Puts the fetched tree (ours alone, in its fetch folder) at dst with
// the result copyDir would give: without a top-level ".git", files 0644.
// One rename does it when both lie on one file system; otherwise, or on any
// doubt, it is copied.
Result<void> placeFetchedTree(const std::string& fetched, const std::string& dst) {
  const auto mask = currentUmask();
  if (mask && fs::RemoveAll(fs::Join(fetched, ".git")) &&
      resetFileModes(fetched, fs::kFileMode & ~*mask & 07777)) {
    if (std::rename(fetched.c_str(), dst.c_str()) == 0) return {};
  }
  return copyDir(fetched, dst);
}

// Schema copies are written whole or not at all: the schema loader reads
// every "*.schema.json" at start and refuses a torn one.
Result<void> copySchemaFile(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN_RAW(std::string text, fs::ReadFile(src));
  return fs::WriteFileAtomic(dst, text, fs::kFileMode);
}

Error stoppedForTesting() { return Error::New("stopped for testing"); }

// An archive past its limits is the caller's to fix: a 400, not a 500.
Result<void> fetchRelease(const SourceFetcher& fetch, const InstallSource& source, const std::string& repo) {
  auto fetched = fetch.Fetch(source, repo);
  if (fetched) return {};
  Error err = fetched.error().Wrap("fetch repo");
  if (err.Is(Kind::Validation)) return Fail(validationError(err));
  return Fail(err);
}

// The release a fetch brought into its fetch folder, with its manifest
// read and any frontend override applied.
struct fetchedRelease {
  std::string repo;
  Manifest manifest;
};

// Fetches source into repo (inside a fetch folder the caller removes)
// and reads its manifest; a frontend override replaces the manifest's own.
Result<fetchedRelease> prepareRelease(const SourceFetcher& fetch, const InstallSource& source,
                                      const std::optional<ManifestFrontend>& frontend, std::string repo) {
  RETURN_IF_ERROR_RAW(fetchRelease(fetch, source, repo));
  auto loaded = LoadManifest(fs::Join(repo, "app.json"));
  if (!loaded) return Fail(validationError(loaded.error()));
  fetchedRelease out{std::move(repo), std::move(*loaded)};
  if (frontend) {
    out.manifest.Frontend = *frontend;
    if (auto r = out.manifest.Validate(); !r) return Fail(validationErrorf("frontend override: " + r.error().Message()));
  }
  return out;
}

// Every collection's schema must compile before anything is staged.
Result<void> checkSchemas(const fetchedRelease& rel) {
  for (const auto& [coll, schemaPath] : rel.manifest.Collections) {
    if (auto r = validateSchemaFile(fs::Join(rel.repo, schemaPath)); !r) {
      return Fail(validationErrorf("validate schema for " + coll + ": " + r.error().Message()));
    }
  }
  return {};
}

// The registry entry a staged release becomes; the caller sets token and
// default flag.
Metadata releaseMetadata(const Manifest& manifest, const std::string& ns, const std::string& appDir,
                         const InstallSource& source) {
  Metadata meta;
  meta.Name = manifest.Name;
  meta.AppVersion = manifest.AppVersion;
  meta.SchemaVersion = manifest.SchemaVersion;
  meta.Path = appDir;
  meta.Namespace = ns;
  meta.Collections = collectionNames(manifest);
  meta.Source = source;
  applyFrontend(manifest, meta);
  return meta;
}

}  // namespace

// The trees one operation stages and the renames it makes, in order, kept
// in memory and in its journal on disk (see pending_op.h). Each step is in
// the journal before it takes effect, so that a failure before the commit
// undoes exactly what was done, newest first (a new tree put in place goes,
// an old tree moved aside comes back), and so does the next start after a
// kill.
class stagedSwap {
 public:
  // stop: the operation's test stop (see Installer::setStopForTesting),
  // asked before and after each rename with "before <step>" and "<step>".
  stagedSwap(std::string appsDir, std::string schemasDir, swapJournal journal,
             std::function<bool(std::string_view)> stop)
      : appsDir_(std::move(appsDir)),
        schemasDir_(std::move(schemasDir)),
        journal_(std::move(journal)),
        stop_(std::move(stop)) {}
  swapJournal& Journal() { return journal_; }

  // Records a tree about to be built at path.
  Result<void> Stage(const std::string& path) {
    return record(swapStep{swapStep::Kind::Stage, isSchemaSide(path), parentDir(path), "", baseName(path)});
  }
  // Moves a staged tree to its live name; step names it for the test stop.
  Result<void> Place(const std::string& staged, const std::string& live, std::string_view step) {
    return move(swapStep::Kind::Place, staged, live, step);
  }
  // Moves the live tree out of the way, to backup.
  Result<void> MoveAside(const std::string& live, const std::string& backup, std::string_view step) {
    return move(swapStep::Kind::Aside, live, backup, step);
  }
  bool Placed(const std::string& live) const { return has(live, swapStep::Kind::Place); }
  bool MovedAside(const std::string& live) const { return has(live, swapStep::Kind::Aside); }
  // Every rename made; what follows is the commit.
  Result<void> Commit() {
    journal_.commit = true;
    return write();
  }
  // Undoes every rename and removes what was staged; true for each live
  // name whose old tree came back.
  std::set<std::string> Undo() {
    std::set<std::string> restored;
    bool whole = true;
    for (auto it = journal_.steps.rbegin(); it != journal_.steps.rend(); ++it) {
      const std::string from = pathOf(*it, it->from), to = pathOf(*it, it->to);
      if (it->kind == swapStep::Kind::Aside) {
        if (fs::RenameSynced(to, from)) {
          restored.insert(from);
        } else {
          whole = false;
        }
      } else if (!fs::RemoveAll(to)) {
        whole = false;
      }
    }
    journal_.steps.clear();
    // What could not be undone now, the next start undoes from the journal.
    if (whole) Finish();
    return restored;
  }
  // The operation is settled: the journal goes.
  void Finish() {
    if (written_) (void)removeJournal(appsDir_, journal_.id);
    written_ = false;
  }

 private:
  bool isSchemaSide(const std::string& path) const { return parentDir(path) == fs::Clean(schemasDir_); }
  std::string pathOf(const swapStep& s, const std::string& name) const {
    return fs::Join(s.schemaSide ? schemasDir_ : s.dir, name);
  }
  Result<void> write() {
    RETURN_IF_ERROR(writeJournal(appsDir_, journal_), "write swap journal");
    written_ = true;
    return {};
  }
  Result<void> record(swapStep s) {
    if (s.schemaSide) s.dir.clear();
    journal_.steps.push_back(std::move(s));
    auto r = write();
    if (!r) journal_.steps.pop_back();
    return r;
  }
  Result<void> move(swapStep::Kind kind, const std::string& from, const std::string& to, std::string_view step) {
    RETURN_IF_ERROR_RAW(record(swapStep{kind, isSchemaSide(to), parentDir(to), baseName(from), baseName(to)}));
    if (stop_("before " + std::string(step))) return Fail(stoppedForTesting());
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      // Not made: nothing to undo (the journal's copy is told apart by
      // which of the two names exists).
      journal_.steps.pop_back();
      return Fail(Error::FromErrno(errno, "rename " + from, to));
    }
    // Made, flushed or not: the step stays for the undo.
    RETURN_IF_ERROR_RAW(fs::SyncParentDir(to));
    if (stop_(step)) return Fail(stoppedForTesting());
    return {};
  }
  bool has(const std::string& live, swapStep::Kind kind) const {
    return std::any_of(journal_.steps.begin(), journal_.steps.end(), [&](const swapStep& s) {
      return s.kind == kind && pathOf(s, kind == swapStep::Kind::Place ? s.to : s.from) == fs::Clean(live);
    });
  }

  const std::string appsDir_;
  const std::string schemasDir_;
  swapJournal journal_;
  const std::function<bool(std::string_view)> stop_;
  bool written_ = false;
};

Error validationError(const Error& cause) {
  return Error::WithPayload<ValidationError>(cause.Message(), Kind::Validation,
                                             std::make_shared<const ValidationError>(ValidationError{cause}));
}

Error validationErrorf(std::string message) { return validationError(Error::New(std::move(message))); }

std::shared_ptr<const ValidationError> FindValidationError(const Error& e) { return e.Find<ValidationError>(); }

Result<InstallRequest> DecodeInstallRequest(const json::Value& v) {
  if (!v.is_object()) return Fail(json::TypeError(v, "", "install request"));
  const json::Object& o = v.get_object();
  InstallRequest r;
  RETURN_IF_ERROR_RAW(json::ReadString(o, "namespace", r.Namespace));
  ASSIGN_OR_RETURN_RAW(const json::Object* so, json::ReadObject(o, "source", "source"));
  if (so != nullptr) {
    ASSIGN_OR_RETURN_RAW(r.Source, DecodeInstallSource(*so));
  }
  ASSIGN_OR_RETURN_RAW(const json::Object* fo, json::ReadObject(o, "frontend", "frontend"));
  if (fo != nullptr) {
    ASSIGN_OR_RETURN_RAW(auto f, DecodeManifestFrontend(*fo));
    r.Frontend = std::move(f);
  }
  RETURN_IF_ERROR_RAW(json::ReadBool(o, "default", r.Default));
  return r;
}

Result<UpdateRequest> DecodeUpdateRequest(const json::Value& v) {
  UpdateRequest r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(json::TypeError(v, "", "update request"));
  const json::Object& o = v.get_object();
  ASSIGN_OR_RETURN_RAW(const json::Object* so, json::ReadObject(o, "source", "source"));
  if (so != nullptr) {
    ASSIGN_OR_RETURN_RAW(auto s, DecodeInstallSource(*so));
    r.Source = std::move(s);
  }
  ASSIGN_OR_RETURN_RAW(const json::Object* fo, json::ReadObject(o, "frontend", "frontend"));
  if (fo != nullptr) {
    ASSIGN_OR_RETURN_RAW(auto f, DecodeManifestFrontend(*fo));
    r.Frontend = std::move(f);
  }
  RETURN_IF_ERROR_RAW(json::ReadOptionalBool(o, "default", r.Default));
  return r;
}

void WriteInstallRequest(json::Writer& w, const InstallRequest& r) {
  w.BeginObject();
  w.Key("namespace");
  w.String(r.Namespace);
  w.Key("source");
  WriteInstallSource(w, r.Source);
  if (r.Frontend) {
    w.Key("frontend");
    WriteManifestFrontend(w, *r.Frontend);
  }
  if (r.Default) {
    w.Key("default");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteUpdateStatus(json::Writer& w, const UpdateStatus& s) {
  w.BeginObject();
  w.Key("namespace");
  w.String(s.Namespace);
  w.Key("currentVersion");
  w.String(s.CurrentVersion);
  if (!s.AvailableVersion.empty()) {
    w.Key("availableVersion");
    w.String(s.AvailableVersion);
  }
  w.Key("updateAvailable");
  w.Bool(s.UpdateAvailable);
  if (!s.Notes.empty()) {
    w.Key("notes");
    w.String(s.Notes);
  }
  if (!s.Published.empty()) {
    w.Key("published");
    w.String(s.Published);
  }
  if (!s.DownloadURL.empty()) {
    w.Key("downloadUrl");
    w.String(s.DownloadURL);
  }
  w.EndObject();
}

Installer::Installer(std::string appsDir, std::string schemasDir, Registry* registry,
                     schemas::Registry* schemaRegistry)
    : appsDir_(std::move(appsDir)),
      schemasDir_(std::move(schemasDir)),
      registry_(registry),
      schemaRegistry_(schemaRegistry),
      fetcher_(NewArchiveFetcher(newDefaultClient())) {}

Result<std::unique_ptr<Installer>> NewInstaller(std::string appsDir, std::string schemasDir, Registry* registry,
                                                schemas::Registry* schemaRegistry) {
  if (appsDir.empty() || schemasDir.empty()) return Fail(Error::New("apps and schemas directories are required"));
  if (registry == nullptr || schemaRegistry == nullptr) {
    return Fail(Error::New("registry and schema registry are required"));
  }
  RETURN_IF_ERROR(fs::MkdirAll(appsDir, fs::kDirMode), "create apps dir");
  RETURN_IF_ERROR(fs::MkdirAll(schemasDir, fs::kDirMode), "create schemas dir");
  std::unique_ptr<Installer> inst(new Installer(std::move(appsDir), std::move(schemasDir), registry, schemaRegistry));
  inst->recoverInterrupted();
  return inst;
}

void Installer::SetFetcher(std::shared_ptr<const SourceFetcher> fetcher) {
  if (!fetcher) return;
  std::lock_guard lock(fetcherMu_);
  fetcher_ = std::move(fetcher);
}

std::shared_ptr<const SourceFetcher> Installer::fetcher() const {
  std::lock_guard lock(fetcherMu_);
  return fetcher_;
}

std::shared_ptr<void> Installer::lockNamespace(const std::string& ns) {
  std::shared_ptr<namespaceLock> entry;
  {
    std::lock_guard lock(locksMu_);
    auto& slot = locks_[ns];
    if (!slot) slot = std::make_shared<namespaceLock>();
    entry = slot;
    ++entry->users;
  }
  entry->mu.lock();
  return std::shared_ptr<void>(nullptr, [this, ns, entry](void*) {
    entry->mu.unlock();
    std::lock_guard lock(locksMu_);
    if (--entry->users == 0) locks_.erase(ns);
  });
}

Result<InstallSource> Installer::resolveInstallSource(const InstallRequest& request) const {
  InstallSource src = request.Source;
  src.normalize();
  if (auto r = src.Validate(); !r) return Fail(validationError(r.error()));
  return src;
}

Result<std::string> Installer::chooseAppDirectory(const std::string& ns) const {
  const std::string candidate = fs::Join(appsDir_, ns);
  ASSIGN_OR_RETURN(bool exists, pathExists(candidate), "stat app dir");
  if (exists) return Fail(validationErrorf("app directory already exists for " + ns));
  return candidate;
}

Result<void> validateSchemaFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path), "read schema");
  ASSIGN_OR_RETURN(auto compiled, schemas::jsonschema::CompileText(text), "compile schema");
  (void)compiled;
  return {};
}

// Builds the app folder and its schema folder under staging names, each
// recorded in the swap first, and registers the schemas from there; the
// caller's rollback owns the results.
Result<void> Installer::stageRelease(const std::string& repo, const Manifest& manifest,
                                     const std::string& ns, const std::string& stagedApp,
                                     std::string& stagedSchemas, std::vector<std::string>& registered,
                                     stagedSwap& swap, const std::function<bool(std::string_view)>& stop) {
  RETURN_IF_ERROR_RAW(swap.Stage(stagedApp));
  RETURN_IF_ERROR(placeFetchedTree(repo, stagedApp), "copy app contents");
  RETURN_IF_ERROR_RAW(manifest.Save(fs::Join(stagedApp, "app.json")));
  if (stop("app staged")) return Fail(stoppedForTesting());

  if (!manifest.Collections.empty()) {
    stagedSchemas = fs::Join(schemasDir_, stagingName(ns));
    RETURN_IF_ERROR_RAW(swap.Stage(stagedSchemas));
    RETURN_IF_ERROR(fs::MkdirAll(stagedSchemas, fs::kDirMode), "prepare schema dir");
    for (const auto& [coll, schemaPath] : manifest.Collections) {
      const std::string target = fs::Join(stagedSchemas, coll + ".schema.json");
      RETURN_IF_ERROR(copySchemaFile(fs::Join(stagedApp, schemaPath), target), "copy schema " + coll);
      RETURN_IF_ERROR(schemaRegistry_->RegisterSchemaFromPath(ns, coll, target), "register schema " + coll);
      registered.push_back(coll);
    }
    if (stop("schemas staged")) return Fail(stoppedForTesting());
  }
  return {};
}

Result<Metadata> Installer::Install(const InstallRequest& request) {
  auto fetch = fetcher();
  if (!fetch) return Fail(Error::New("repo fetcher is not configured"));
  ASSIGN_OR_RETURN_RAW(InstallSource source, resolveInstallSource(request));

  ASSIGN_OR_RETURN(std::string tmp, fs::MakeTempDir(appsDir_, kFetchPrefix), "create fetch dir");
  platform::ScopeExit removeTmp([&] { (void)fs::RemoveAll(tmp); });
  ASSIGN_OR_RETURN_RAW(fetchedRelease rel, prepareRelease(*fetch, source, request.Frontend, fs::Join(tmp, "repo")));
  Manifest& manifest = rel.manifest;

  std::string ns(text::TrimSpace(request.Namespace));
  if (ns.empty()) ns = std::string(text::TrimSpace(manifest.DefaultNamespace));
  if (ns.empty()) ns = manifest.Name;
  ns = text::ToLowerASCII(ns);
  if (!namespaceRegexp(ns)) return Fail(validationErrorf("invalid namespace " + Quote(ns)));

  // One operation per namespace at a time: a losing install must never roll
  // back files that a winning one put in place.
  auto nsLock = lockNamespace(ns);
  if (registry_->Get(ns)) return Fail(validationErrorf("app with namespace " + ns + " already exists"));
  RETURN_IF_ERROR_RAW(checkSchemas(rel));
  if (auto r = manifest.ApplyNamespace(ns); !r) return Fail(validationError(r.error()));
  ASSIGN_OR_RETURN_RAW(std::string appDir, chooseAppDirectory(ns));

  // The new trees are built under staging names and moved into place only
  // when whole; the registry entry is the commit. A kill at any step leaves
  // markers from which the next start settles it (recoverInterrupted).
  pendingOp op{"install", ns, platform::random::NewUUID(), baseName(appDir), "", "", ""};
  const std::string stagedApp = fs::Join(appsDir_, stagingName(ns));
  const std::string schemaDir = fs::Join(schemasDir_, ns);
  std::string stagedSchemas;  // empty: the app has no collections
  std::string schemaBackup;   // a schema folder found in the way, moved aside
  bool done = false, abandoned = false;
  auto stop = [&](std::string_view step) { return abandoned = stopsAt(step); };
  stagedSwap swap(appsDir_, schemasDir_, swapJournal{op.op, ns, op.id, op.app, "", false, {}}, stop);
  std::vector<std::string> registered;
  platform::ScopeExit undo([&] {
    if (done || abandoned) return;
    for (const auto& c : registered) schemaRegistry_->RemoveSchema(ns, c);
    if (swap.Undo().contains(schemaDir)) registerSchemaDir(ns, schemaDir);
    if (!stagedSchemas.empty()) (void)fs::RemoveAll(stagedSchemas);
    (void)fs::RemoveAll(stagedApp);
  });

  RETURN_IF_ERROR_RAW(stageRelease(rel.repo, manifest, ns, stagedApp, stagedSchemas, registered, swap, stop));

  Metadata meta = releaseMetadata(manifest, ns, appDir, source);
  meta.Default = request.Default;
  ASSIGN_OR_RETURN_RAW(meta.AppToken, generateAppToken());

  op.entry = comparableEntry(meta);
  swap.Journal().entry = op.entry;
  if (!stagedSchemas.empty() && pathExists(schemaDir).value_or(true)) {
    schemaBackup = backupName(schemaDir);
    op.schemaBackup = baseName(schemaBackup);
  }
  RETURN_IF_ERROR(writePendingMarker(stagedApp, op), "copy app contents");
  if (!stagedSchemas.empty()) RETURN_IF_ERROR(writePendingMarker(stagedSchemas, op), "prepare schema dir");
  if (stop("marked")) return Fail(stoppedForTesting());

  RETURN_IF_ERROR(swap.Place(stagedApp, appDir, "app placed"), "copy app contents");
  if (!stagedSchemas.empty()) {
    if (!schemaBackup.empty()) {
      RETURN_IF_ERROR(swap.MoveAside(schemaDir, schemaBackup, "schemas moved aside"), "prepare schema dir");
    }
    RETURN_IF_ERROR(swap.Place(stagedSchemas, schemaDir, "schemas placed"), "prepare schema dir");
  }

  // The new trees' files are on stable storage before the commit makes
  // them the live release.
  RETURN_IF_ERROR(fs::SyncFileSystems({appsDir_, schemasDir_}), "flush staged release");
  RETURN_IF_ERROR_RAW(swap.Commit());
  if (stop("commit recorded")) return Fail(stoppedForTesting());
  RETURN_IF_ERROR_RAW(registry_->Add(meta));
  done = true;
  if (stop("committed")) return Fail(stoppedForTesting());
  // Backups first, markers and journal last: they still name what is left to do.
  if (swap.MovedAside(schemaDir)) (void)fs::RemoveAll(schemaBackup);
  if (swap.Placed(schemaDir)) clearPendingMarker(schemaDir);
  clearPendingMarker(appDir);
  swap.Finish();
  return meta;
}

Result<Metadata> Installer::Uninstall(std::string_view nsView) {
  const std::string ns(nsView);
  auto nsLock = lockNamespace(ns);
  auto entry = registry_->Get(ns);
  if (!entry) return Fail(validationErrorf("app " + ns + " not found"));

  // Both trees are first moved aside under staging names, then the entry is
  // removed (the commit), then the moved trees are deleted; a kill in
  // between is settled at the next start by whether the entry is gone.
  const std::string appDir = entry->Path.empty() ? std::string() : fs::Clean(entry->Path);
  const std::string schemaDir = fs::Join(schemasDir_, ns);
  pendingOp op{"uninstall", ns, platform::random::NewUUID(), appDir.empty() ? ns : baseName(appDir), "", "", ""};
  std::string appTrash, schemaTrash;
  bool abandoned = false;
  auto stop = [&](std::string_view step) { return abandoned = stopsAt(step); };
  stagedSwap swap(appsDir_, schemasDir_, swapJournal{op.op, ns, op.id, op.app, "", false, {}}, stop);
  platform::ScopeExit undo([&] {
    if (abandoned) return;
    (void)swap.Undo();
    if (!schemaTrash.empty()) clearPendingMarker(schemaDir);
    if (!appTrash.empty()) clearPendingMarker(appDir);
  });

  ASSIGN_OR_RETURN(bool appExists, appDir.empty() ? Result<bool>(false) : pathExists(appDir), "remove app contents");
  ASSIGN_OR_RETURN(bool schemaExists, pathExists(schemaDir), "remove schema dir");
  if (appExists) op.appBackup = stagingName(ns);
  if (schemaExists) op.schemaBackup = stagingName(ns);
  if (appExists) {
    RETURN_IF_ERROR(writePendingMarker(appDir, op), "remove app contents");
    const std::string trash = fs::Join(parentDir(appDir), op.appBackup);
    if (auto r = swap.MoveAside(appDir, trash, "app moved aside"); !r) {
      if (!abandoned) clearPendingMarker(appDir);
      return Fail(r.error().Wrap("remove app contents"));
    }
    appTrash = trash;
  }
  if (schemaExists) {
    RETURN_IF_ERROR(writePendingMarker(schemaDir, op), "remove schema dir");
    const std::string trash = fs::Join(schemasDir_, op.schemaBackup);
    if (auto r = swap.MoveAside(schemaDir, trash, "schemas moved aside"); !r) {
      if (!abandoned) clearPendingMarker(schemaDir);
      return Fail(r.error().Wrap("remove schema dir"));
    }
    schemaTrash = trash;
  }
  RETURN_IF_ERROR_RAW(swap.Commit());
  if (stop("commit recorded")) return Fail(stoppedForTesting());
  for (const auto& c : entry->Collections) schemaRegistry_->RemoveSchema(ns, c);
  auto removed = registry_->Remove(ns);
  // Whether or not "apps.json" took the change, memory no longer lists the
  // app; the moved trees and the journal stay for the next start to settle
  // by the file.
  abandoned = true;
  if (!removed) return removed;
  if (stopsAt("committed")) return Fail(stoppedForTesting());
  if (!appTrash.empty()) (void)fs::RemoveAll(appTrash);
  if (!schemaTrash.empty()) (void)fs::RemoveAll(schemaTrash);
  swap.Finish();
  return removed;
}

Result<InstallSource> determineUpdateSource(const Metadata& existing, const UpdateRequest* request) {
  if (request != nullptr && request->Source) {
    InstallSource src = *request->Source;
    src.normalize();
    if (auto r = src.Validate(); !r) return Fail(validationError(r.error()));
    return src;
  }
  if (existing.Source) {
    InstallSource src = *existing.Source;
    src.normalize();
    RETURN_IF_ERROR(src.Validate(), "stored source is invalid");
    return src;
  }
  return Fail(validationErrorf("app " + existing.Namespace + " cannot be updated because its source is unknown"));
}

Result<Metadata> Installer::Update(std::string_view nsView, const UpdateRequest& request) {
  auto fetch = fetcher();
  if (!fetch) return Fail(Error::New("repo fetcher is not configured"));
  const std::string ns = text::ToLowerASCII(text::TrimSpace(nsView));
  if (ns.empty()) return Fail(validationErrorf("namespace is required"));

  auto nsLock = lockNamespace(ns);
  auto existing = registry_->Get(ns);
  if (!existing) return Fail(validationErrorf("app " + ns + " not found"));
  ASSIGN_OR_RETURN_RAW(InstallSource source, determineUpdateSource(*existing, &request));

  ASSIGN_OR_RETURN(std::string tmp, fs::MakeTempDir(appsDir_, kFetchPrefix), "create fetch dir");
  platform::ScopeExit removeTmp([&] { (void)fs::RemoveAll(tmp); });
  ASSIGN_OR_RETURN_RAW(fetchedRelease rel, prepareRelease(*fetch, source, request.Frontend, fs::Join(tmp, "repo")));
  RETURN_IF_ERROR_RAW(checkSchemas(rel));
  Manifest& manifest = rel.manifest;
  manifest.Namespace = ns;

  const std::string appDir = existing->Path.empty() ? fs::Join(appsDir_, ns) : existing->Path;
  ASSIGN_OR_RETURN(bool appDirExists, pathExists(appDir), "stat app dir");
  if (!appDirExists) return Fail(Error::New("app directory for " + ns + " not found"));

  // As for an install: new trees are staged beside the live ones and
  // swapped in when whole; the registry write is the commit.
  const std::string appParent = parentDir(appDir);
  const std::string stagedApp = fs::Join(appParent, stagingName(ns));
  const std::string schemaDir = fs::Join(schemasDir_, ns);
  const std::string appBackup = backupName(appDir);
  std::string stagedSchemas;  // empty: the new version has no collections
  std::string schemaBackup;   // empty: there was no schema folder
  pendingOp op{"update", ns, platform::random::NewUUID(), baseName(appDir), baseName(appBackup), "", ""};
  bool ok = false, abandoned = false;
  auto stop = [&](std::string_view step) { return abandoned = stopsAt(step); };
  stagedSwap swap(appsDir_, schemasDir_, swapJournal{op.op, ns, op.id, op.app, "", false, {}}, stop);
  std::vector<std::string> registered;
  std::set<std::string> oldSet(existing->Collections.begin(), existing->Collections.end());
  platform::ScopeExit undo([&] {
    if (ok || abandoned) return;
    for (const auto& c : registered) schemaRegistry_->RemoveSchema(ns, c);
    // The old schemas are live again unless a new folder had replaced them.
    const bool oldSchemasLive = swap.MovedAside(schemaDir) || !swap.Placed(schemaDir);
    (void)swap.Undo();
    if (oldSchemasLive) {
      for (const auto& c : registered) {
        if (!oldSet.contains(c)) continue;
        (void)schemaRegistry_->RegisterSchemaFromPath(ns, c, fs::Join(schemaDir, c + ".schema.json"));
      }
    }
    if (!stagedSchemas.empty()) (void)fs::RemoveAll(stagedSchemas);
    (void)fs::RemoveAll(stagedApp);
  });

  RETURN_IF_ERROR_RAW(stageRelease(rel.repo, manifest, ns, stagedApp, stagedSchemas, registered, swap, stop));

  Metadata meta = releaseMetadata(manifest, ns, appDir, source);
  meta.AppToken = existing->AppToken;
  meta.Default = request.Default.value_or(existing->Default);

  op.entry = comparableEntry(meta);
  swap.Journal().entry = op.entry;
  if (pathExists(schemaDir).value_or(false)) {
    schemaBackup = backupName(schemaDir);
    op.schemaBackup = baseName(schemaBackup);
  }
  RETURN_IF_ERROR(writePendingMarker(stagedApp, op), "copy app contents");
  if (!stagedSchemas.empty()) RETURN_IF_ERROR(writePendingMarker(stagedSchemas, op), "prepare schema dir");
  if (stop("marked")) return Fail(stoppedForTesting());

  RETURN_IF_ERROR(swap.MoveAside(appDir, appBackup, "app moved aside"), "backup existing app");
  RETURN_IF_ERROR(swap.Place(stagedApp, appDir, "app placed"), "copy app contents");
  if (!schemaBackup.empty()) {
    RETURN_IF_ERROR(swap.MoveAside(schemaDir, schemaBackup, "schemas moved aside"), "backup schema dir");
  }
  if (!stagedSchemas.empty()) {
    RETURN_IF_ERROR(swap.Place(stagedSchemas, schemaDir, "schemas placed"), "prepare schema dir");
  }

  RETURN_IF_ERROR(fs::SyncFileSystems({appParent, schemasDir_}), "flush staged release");
  RETURN_IF_ERROR_RAW(swap.Commit());
  if (stop("commit recorded")) return Fail(stoppedForTesting());
  RETURN_IF_ERROR_RAW(registry_->Update(meta));
  ok = true;
  if (stop("committed")) return Fail(stoppedForTesting());
  // Backups first, markers and journal last: they still name what is left to do.
  (void)fs::RemoveAll(appBackup);
  if (swap.MovedAside(schemaDir)) (void)fs::RemoveAll(schemaBackup);
  if (swap.Placed(schemaDir)) clearPendingMarker(schemaDir);
  clearPendingMarker(appDir);
  swap.Finish();

  for (const auto& c : oldSet) {
    if (!manifest.Collections.contains(c)) schemaRegistry_->RemoveSchema(ns, c);
  }
  return meta;
}

namespace {

// One dot-separated part of a version read as strtoll would (blanks, a sign,
// then digits) but kept as its digits: a release may name a number longer
// than any integer holds, and it must still compare above a shorter one.
struct versionPart {
  bool negative = false;
  std::string_view digits;  // without leading zeros; empty for 0
};

versionPart readVersionPart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  versionPart p;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  p.digits = s.substr(start, i - start);
  while (!p.digits.empty() && p.digits.front() == '0') p.digits.remove_prefix(1);
  if (p.digits.empty()) p.negative = false;
  return p;
}

int compareVersionParts(const versionPart& x, const versionPart& y) {
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  int magnitude = 0;
  if (x.digits.size() != y.digits.size()) {
    magnitude = x.digits.size() < y.digits.size() ? -1 : 1;
  } else if (x.digits != y.digits) {
    magnitude = x.digits < y.digits ? -1 : 1;
  }
  return x.negative ? -magnitude : magnitude;
}

}  // namespace

int compareSemver(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v, versionPart out[3]) {
    for (int i = 0; i < 3; ++i) {
      std::size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
      out[i] = readVersionPart(dot == std::string_view::npos ? v : v.substr(0, dot));
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
  };
  versionPart x[3];
  versionPart y[3];
  parse(a, x);
  parse(b, y);
  for (int i = 0; i < 3; ++i) {
    if (int c = compareVersionParts(x[i], y[i]); c != 0) return c;
  }
  return 0;
}

std::shared_ptr<const platform::client::Client> httpClientFromFetcher(const SourceFetcher* fetcher) {
  if (const auto* af = dynamic_cast<const archiveFetcher*>(fetcher); af != nullptr && af->client()) {
    return af->client();
  }
  return newDefaultClient();
}

Result<UpdateStatus> Installer::CheckUpdate(std::string_view nsView) {
  auto fetch = fetcher();
  if (!fetch) return Fail(Error::New("repo fetcher is not configured"));
  const std::string ns = text::ToLowerASCII(text::TrimSpace(nsView));
  if (ns.empty()) return Fail(validationErrorf("namespace is required"));
  auto existing = registry_->Get(ns);
  if (!existing) return Fail(validationErrorf("app " + ns + " not found"));
  ASSIGN_OR_RETURN_RAW(InstallSource source, determineUpdateSource(*existing, nullptr));
  if (source.Type != "remote") {
    return Fail(validationErrorf("app " + ns + " uses source type " + source.Type +
                                 " which does not support update checks"));
  }
  auto client = httpClientFromFetcher(fetch.get());
  ASSIGN_OR_RETURN_RAW(remoteRelease rel, fetchRemoteRelease(client.get(), source));
  if (rel.Version.empty()) return Fail(Error::New("release metadata missing version"));
  if (!semverRegexp(rel.Version)) return Fail(Error::New("release version " + Quote(rel.Version) + " is not semver"));
  UpdateStatus st;
  st.Namespace = ns;
  st.CurrentVersion = existing->AppVersion;
  st.AvailableVersion = rel.Version;
  st.UpdateAvailable = compareSemver(rel.Version, existing->AppVersion) == 1;
  st.Notes = rel.Notes;
  st.Published = rel.Published;
  st.DownloadURL = rel.Download;
  return st;
}

}  // namespace palimor::apps
