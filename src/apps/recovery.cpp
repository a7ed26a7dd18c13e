// Start-up settling of operations that a killed process left unfinished.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/installer.h"
#include "apps/pending_op.h"
#include "platform/fs/fs.h"
#include "schemas/registry.h"

namespace palimor::apps {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kSchemaSuffix = ".schema.json";

bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool moveTree(const std::string& from, const std::string& to) { return fs::RenameSynced(from, to).has_value(); }

// The newest "name.bak-<n>" beside path, or empty.
std::string newestBackup(const std::string& path) {
  const std::string name = baseName(path);
  auto names = fs::ReadDirNames(parentDir(path));
  if (!names) return {};
  std::string best;
  unsigned long long bestN = 0;
  for (const auto& n : *names) {
    if (!isBackupOf(n, name)) continue;
    const unsigned long long v = std::strtoull(n.c_str() + name.size() + 5, nullptr, 10);
    if (best.empty() || v > bestN) {
      best = n;
      bestN = v;
    }
  }
  return best.empty() ? best : fs::Join(parentDir(path), best);
}

}  // namespace

void Installer::forgetSchemaDir(const std::string& group, const std::string& dir) {
  auto names = fs::ReadDirNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (n.size() > kSchemaSuffix.size() && n.ends_with(kSchemaSuffix)) {
      schemaRegistry_->RemoveSchema(group, n.substr(0, n.size() - kSchemaSuffix.size()));
    }
  }
}

void Installer::registerSchemaDir(const std::string& ns, const std::string& dir) {
  auto names = fs::ReadDirNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (n.size() > kSchemaSuffix.size() && n.ends_with(kSchemaSuffix)) {
      (void)schemaRegistry_->RegisterSchemaFromPath(ns, n.substr(0, n.size() - kSchemaSuffix.size()),
                                                    fs::Join(dir, n));
    }
  }
}

void Installer::recoverInterrupted() {
  // App folders live in the apps folder, or beside an entry's own path.
  std::set<std::string> appParents{fs::Clean(appsDir_)};
  std::map<std::string, std::string> registeredAt;  // app folder -> namespace
  for (const auto& e : registry_->List()) {
    if (e.Path.empty()) continue;
    appParents.insert(parentDir(e.Path));
    registeredAt[fs::Clean(e.Path)] = e.Namespace;
  }

  settleJournals(appParents);

  struct found {
    pendingOp op;
    std::string appParent;  // where its app-side marker lay; empty if none seen
    bool staged = false;    // a staged tree of it was never moved into place
  };
  std::map<std::string, found> ops;  // by operation id
  std::vector<std::pair<std::string, std::string>> staging;  // path, schema group ("" on the app side)

  auto scan = [&](const std::string& dir, bool schemaSide) {
    auto names = fs::ReadDirNames(dir);
    if (!names) return;
    const bool ownFolder = schemaSide || dir == fs::Clean(appsDir_);
    for (const auto& name : *names) {
      const std::string p = fs::Join(dir, name);
      if (!isRealDir(p)) continue;
      const bool isStaging = name.starts_with(kStagingPrefix);
      auto op = readPendingMarker(p);
      // In the installer's own folders every staging name is ours (fetches cut
      // short too); outside them only marked ones are.
      if (isStaging && (ownFolder || op)) staging.emplace_back(p, schemaSide ? name : "");
      if (!op) continue;
      // A marker in a live folder counts only for that folder.
      if (!isStaging && name != (schemaSide ? op->ns : op->app)) continue;
      if (auto it = registeredAt.find(p); !schemaSide && it != registeredAt.end() && it->second != op->ns) continue;
      auto& f = ops[op->id];
      if (f.op.id.empty()) f.op = *op;
      if (isStaging) f.staged = true;
      if (!schemaSide && f.appParent.empty()) f.appParent = dir;
    }
  };
  for (const auto& d : appParents) scan(d, false);
  scan(schemasDir_, true);

  for (const auto& [id, f] : ops) settleOperation(f.op, f.appParent.empty() ? appsDir_ : f.appParent, f.staged);
  for (const auto& [path, group] : staging) {
    if (!exists(path)) continue;
    // The schema loader read these too, under the staging name.
    if (!group.empty()) forgetSchemaDir(group, path);
    (void)fs::RemoveAll(path);
  }
  restoreUnmarkedBackups();
}

// Operations that kept a journal: each is completed when it reached its
// commit, else undone, newest step first, from what the journal says was
// done. A new tree is deleted only while it carries the operation's marker.
void Installer::settleJournals(const std::set<std::string>& appParents) {
  auto names = fs::ReadDirNames(appsDir_);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with(kJournalPrefix)) continue;
    const std::string path = fs::Join(appsDir_, name);
    if (name.ends_with(".tmp")) {
      // A journal write the kill cut short; the step it was to record was never made.
      (void)::unlink(path.c_str());
      continue;
    }
    auto j = readJournal(path);
    if (!j) continue;
    bool known = true;
    for (const auto& s : j->steps) known = known && (s.schemaSide || appParents.contains(fs::Clean(s.dir)));
    if (!known) continue;
    settleJournal(*j);
    (void)removeJournal(appsDir_, j->id);
  }
}

void Installer::settleJournal(const swapJournal& j) {
  const auto entry = registry_->Get(j.ns);
  bool committed = false;
  if (j.commit) {
    if (j.op == "install") {
      committed = entry.has_value();
    } else if (j.op == "update") {
      committed = entry && comparableEntry(*entry) == j.entry;
    } else {
      committed = !entry;
    }
  }
  auto at = [&](const swapStep& s, const std::string& name) {
    return fs::Join(s.schemaSide ? schemasDir_ : s.dir, name);
  };
  auto ours = [&](const std::string& tree) {
    auto m = readPendingMarker(tree);
    return m && m->id == j.id;
  };
  auto drop = [&](const swapStep& s, const std::string& tree) {
    if (s.schemaSide) forgetSchemaDir(baseName(tree), tree);
    (void)fs::RemoveAll(tree);
  };
  for (auto it = j.steps.rbegin(); it != j.steps.rend(); ++it) {
    const swapStep& s = *it;
    const std::string to = at(s, s.to);
    if (s.kind == swapStep::Kind::Stage) {
      if (isRealDir(to)) drop(s, to);
      continue;
    }
    const std::string from = at(s, s.from);
    // The target names are fresh, so a target that is there was made by
    // the step; a placed tree has also left its staging name.
    const bool made = isRealDir(to) && (s.kind == swapStep::Kind::Aside || !exists(from));
    if (!made) continue;
    if (s.kind == swapStep::Kind::Place) {
      if (!ours(to)) continue;
      if (committed) {
        clearPendingMarker(to);
      } else {
        // The loader registered the new tree's schemas under the live name.
        if (s.schemaSide) forgetSchemaDir(j.ns, to);
        (void)fs::RemoveAll(to);
      }
    } else if (committed) {
      drop(s, to);
    } else if (!exists(from) && moveTree(to, from)) {
      if (ours(from)) clearPendingMarker(from);
      if (s.schemaSide) {
        forgetSchemaDir(baseName(to), from);
        registerSchemaDir(j.ns, from);
      }
    }
  }
}

void Installer::settleOperation(const pendingOp& op, const std::string& appParent, bool staged) {
  const auto entry = registry_->Get(op.ns);
  bool committed = false;
  if (op.op == "install") {
    if (op.app != op.ns) return;  // an install always lands on apps/<namespace>
    committed = entry.has_value();
  } else if (op.op == "update") {
    if (!entry || baseName(entry->Path.empty() ? fs::Join(appsDir_, op.ns) : entry->Path) != op.app) return;
    // The entry may read the same before and after (same release again), so
    // it counts as written only once every new tree was moved into place.
    committed = !staged && entry && comparableEntry(*entry) == op.entry;
  } else {
    committed = !entry;
  }
  settleTree(op, committed, fs::Join(appParent, op.app),
             op.appBackup.empty() ? std::string() : fs::Join(appParent, op.appBackup), false);
  settleTree(op, committed, fs::Join(schemasDir_, op.ns),
             op.schemaBackup.empty() ? std::string() : fs::Join(schemasDir_, op.schemaBackup), true);
}

// target is the live name, backup where the operation put the tree it
// replaced or removed. Only trees carrying this operation's marker, and the
// backup it names, are ever deleted.
void Installer::settleTree(const pendingOp& op, bool committed, const std::string& target,
                           const std::string& backup, bool schemaSide) {
  auto marked = [&] {
    auto m = readPendingMarker(target);
    return m && m->id == op.id;
  };
  auto drop = [&](const std::string& path, const std::string& group) {
    if (schemaSide) forgetSchemaDir(group, path);
    (void)fs::RemoveAll(path);
  };
  const bool hasBackup = !backup.empty() && isRealDir(backup);
  if (committed) {
    if (hasBackup) drop(backup, baseName(backup));
    if (marked()) {
      if (op.op == "uninstall") {
        drop(target, op.ns);
      } else {
        clearPendingMarker(target);
      }
    }
    return;
  }
  // Not committed: the new tree goes, the old one comes back. An update's
  // new tree is only ever in place while its backup exists.
  if (op.op == "install" && marked()) drop(target, op.ns);
  if (op.op == "update" && hasBackup && marked()) drop(target, op.ns);
  if (hasBackup && !exists(target) && moveTree(backup, target) && schemaSide) {
    forgetSchemaDir(baseName(backup), target);
    registerSchemaDir(op.ns, target);
  }
  if (marked()) clearPendingMarker(target);
}

// Backups left by a process that stopped mid-update before markers existed:
// when the live folder is missing, the newest backup is moved back. Nothing
// is deleted here.
void Installer::restoreUnmarkedBackups() {
  for (const auto& e : registry_->List()) {
    if (!e.Path.empty() && !exists(e.Path)) {
      if (const std::string b = newestBackup(fs::Clean(e.Path)); !b.empty()) (void)moveTree(b, e.Path);
    }
    const std::string schemaDir = fs::Join(schemasDir_, e.Namespace);
    if (!e.Collections.empty() && !exists(schemaDir)) {
      if (const std::string b = newestBackup(schemaDir); !b.empty() && moveTree(b, schemaDir)) {
        forgetSchemaDir(baseName(b), schemaDir);
        registerSchemaDir(e.Namespace, schemaDir);
      }
    }
  }
}

}  // namespace palimor::apps
