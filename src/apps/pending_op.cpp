/*
 * Turns the record of an unfinished install, update or uninstall into JSON on disk and back, and
 * refuses on reading whatever does not fit the expected forms. There are two records: a marker
 * inside a tree, and a journal in the apps folder that lists the steps in order. Both readers
 * return either a fully checked value or nothing, so start-up recovery can join the names to
 * folders, then move or delete what it finds there. The path and name helpers at the end serve
 * both this code and recovery.
 */
#include "apps/pending_op.h"

#include <unistd.h>

#include <cerrno>

#include "apps/manifest.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/random/random.h"

namespace palimor::apps {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

// A single path component that names something inside its folder.
bool isPlainName(std::string_view s) {
  // An embedded NUL is refused because c_str() would end the path there, so the name used would
  // differ from the name checked.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// A missing field and one of another type both read as empty; the callers' checks then decide
// whether empty is allowed.
std::string stringField(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// The fresh UUID keeps two operations on one namespace apart. Recovery relies on this: a target
// that exists is taken as made by the step naming it.
std::string stagingName(const std::string& ns) {
  return std::string(kStagingPrefix) + ns + "-" + platform::random::NewUUID();
}

// Recovery compares this text for equality with the stored one, so both sides must come from here.
// If the encoding changed in between, a finished update would look uncommitted and be undone.
std::string comparableEntry(const Metadata& m) {
  Metadata c = cloneMetadata(m);
  c.AppToken.clear();
  c.Default = false;
  return EncodeMetadata(c);
}

// For "notes", "notes.bak-100" leaves "100" and passes, while "notes.bak-" and "notes.bak-7x"
// fail. Recovery parses the number at the same offset, name length plus 5.
bool isBackupOf(std::string_view candidate, std::string_view name) {
  if (!candidate.starts_with(name)) return false;
  candidate.remove_prefix(name.size());
  if (!candidate.starts_with(".bak-")) return false;
  candidate.remove_prefix(5);
  if (candidate.empty()) return false;
  for (char c : candidate) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<void> writePendingMarker(const std::string& dir, const pendingOp& op) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string*>{"op", &op.op}, {"namespace", &op.ns}, {"id", &op.id},
        {"app", &op.app}, {"appBackup", &op.appBackup}, {"schemaBackup", &op.schemaBackup},
        {"entry", &op.entry}}) {
    w.Key(key);
    w.String(*value);
  }
  w.EndObject();
  // Whole or absent: a torn marker would leave the operation unsettled.
  return fs::WriteFileAtomic(fs::Join(dir, kPendingMarker), json::Indent(w.str()), fs::kFileMode);
}

std::optional<pendingOp> readPendingMarker(const std::string& dir) {
  auto text = fs::ReadFile(fs::Join(dir, kPendingMarker));
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Object& o = v->get_object();
  pendingOp op{stringField(o, "op"),        stringField(o, "namespace"),    stringField(o, "id"),
               stringField(o, "app"),       stringField(o, "appBackup"),    stringField(o, "schemaBackup"),
               stringField(o, "entry")};
  // The names come from a file inside an app folder: accept only the forms
  // the installer itself writes, so a planted marker cannot aim elsewhere.
  if (op.op != "install" && op.op != "update" && op.op != "uninstall") return std::nullopt;
  // The id needs no name check here, since recovery only compares it; a journal's id becomes part
  // of a file name and is held to more.
  if (!namespaceRegexp(op.ns) || op.id.empty() || !isPlainName(op.app)) return std::nullopt;
  // Empty means that no tree was put aside. For "notes", "notes.bak-7" passes, but "tasks" is
  // refused, so a marker cannot pass off another live app as its backup.
  auto ownBackup = [](const std::string& b, const std::string& of) {
    return b.empty() || (isPlainName(b) && (b.starts_with(kStagingPrefix) || isBackupOf(b, of)));
  };
  if (!ownBackup(op.appBackup, op.app) || !ownBackup(op.schemaBackup, op.ns)) return std::nullopt;
  return op;
}

std::string journalName(const std::string& id) { return std::string(kJournalPrefix) + id + ".json"; }

namespace {

// These words are the stored format: a journal holding a word that is no longer known is refused
// whole.
constexpr std::string_view kindName(swapStep::Kind k) {
  switch (k) {
    case swapStep::Kind::Stage:
      return "stage";
    case swapStep::Kind::Place:
      return "place";
    case swapStep::Kind::Aside:
      return "aside";
  }
  return "";
}

std::optional<swapStep::Kind> kindFromName(std::string_view s) {
  // A new kind must be added here as well as in kindName, or it could be written but not read
  // back.
  for (auto k : {swapStep::Kind::Stage, swapStep::Kind::Place, swapStep::Kind::Aside}) {
    if (kindName(k) == s) return k;
  }
  return std::nullopt;
}

// Only the forms the installer itself writes, as for a marker.
bool wellFormedStep(const swapJournal& j, const swapStep& s) {
  if (!s.schemaSide && s.dir.empty()) return false;
  // The live name depends on the side, as the app folder may be named differently from the
  // namespace. With live "notes", Place must end at "notes" and Aside must start there.
  const std::string& live = s.schemaSide ? j.ns : j.app;
  switch (s.kind) {
    case swapStep::Kind::Stage:
      return s.from.empty() && isPlainName(s.to) && s.to.starts_with(kStagingPrefix);
    case swapStep::Kind::Place:
      return isPlainName(s.from) && s.from.starts_with(kStagingPrefix) && s.to == live;
    case swapStep::Kind::Aside:
      return s.from == live && isPlainName(s.to) && (s.to.starts_with(kStagingPrefix) || isBackupOf(s.to, live));
  }
  return false;
}

}  // namespace

Result<void> writeJournal(const std::string& appsDir, const swapJournal& j) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"op", &j.op}, {"namespace", &j.ns},
                                   {"id", &j.id}, {"app", &j.app}, {"entry", &j.entry}}) {
    w.Key(key);
    w.String(*value);
  }
  w.Key("commit");
  w.Bool(j.commit);
  w.Key("steps");
  w.BeginArray();
  // Order matters: recovery walks the steps backwards to undo the newest first.
  for (const auto& s : j.steps) {
    w.BeginObject();
    w.Key("do");
    w.String(kindName(s.kind));
    w.Key("side");
    w.String(s.schemaSide ? "schemas" : "app");
    if (!s.schemaSide) {
      w.Key("dir");
      w.String(s.dir);
    }
    if (!s.from.empty()) {
      w.Key("from");
      w.String(s.from);
    }
    w.Key("to");
    w.String(s.to);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Whole or absent, and on disk before the step it names takes effect.
  return fs::WriteFileAtomic(fs::Join(appsDir, journalName(j.id)), w.str(), fs::kFileMode);
}

std::optional<swapJournal> readJournal(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Object& o = v->get_object();
  swapJournal j{stringField(o, "op"), stringField(o, "namespace"), stringField(o, "id"), stringField(o, "app"),
                stringField(o, "entry"), false, {}};
  // A missing or non-boolean commit stays false, which makes recovery undo the operation.
  if (const auto* c = o.if_contains("commit"); c != nullptr && c->is_bool()) j.commit = c->get_bool();
  if (j.op != "install" && j.op != "update" && j.op != "uninstall") return std::nullopt;
  // removeJournal rebuilds the path from the id, so a file under another name would be settled but
  // not removed.
  if (!namespaceRegexp(j.ns) || !isPlainName(j.app) || baseName(path) != journalName(j.id)) return std::nullopt;
  // An empty id would match a file called ".swap-.json" and pass the name check above.
  if (j.id.empty() || !isPlainName(j.id)) return std::nullopt;
  const auto* steps = o.if_contains("steps");
  if (steps == nullptr || !steps->is_array()) return std::nullopt;
  for (const auto& sv : steps->get_array()) {
    if (!sv.is_object()) return std::nullopt;
    const json::Object& so = sv.get_object();
    const auto kind = kindFromName(stringField(so, "do"));
    const std::string side = stringField(so, "side");
    if (!kind || (side != "app" && side != "schemas")) return std::nullopt;
    swapStep s{*kind, side == "schemas", stringField(so, "dir"), stringField(so, "from"), stringField(so, "to")};
    if (s.schemaSide) s.dir.clear();
    // One bad step refuses the whole journal, since acting on part of the list could leave the two
    // sides mismatched.
    if (!wellFormedStep(j, s)) return std::nullopt;
    j.steps.push_back(std::move(s));
  }
  return j;
}

Result<void> removeJournal(const std::string& appsDir, const std::string& id) {
  const std::string path = fs::Join(appsDir, journalName(id));
  // An absent file counts as removed, so a repeated call still reaches the flush.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove", path));
  // A journal that came back after a power loss would undo a finished
  // operation's trees: its removal is flushed too.
  return fs::SyncDir(appsDir);
}

void clearPendingMarker(const std::string& dir) { (void)::unlink(fs::Join(dir, kPendingMarker).c_str()); }

std::string parentDir(const std::string& path) {
  const std::string clean = fs::Clean(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/notes" the slash is at 0 and the substring below would be empty, so the root is returned
  // by itself.
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::string clean = fs::Clean(path);
  const std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace palimor::apps
