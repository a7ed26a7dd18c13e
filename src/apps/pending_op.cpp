#include "apps/pending_op.h"

#include <unistd.h>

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
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::string stringField(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string stagingName(const std::string& ns) {
  return std::string(kStagingPrefix) + ns + "-" + platform::random::NewUUID();
}

std::string comparableEntry(const Metadata& m) {
  Metadata c = cloneMetadata(m);
  c.AppToken.clear();
  c.Default = false;
  return EncodeMetadata(c);
}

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
  if (!namespaceRegexp(op.ns) || op.id.empty() || !isPlainName(op.app)) return std::nullopt;
  auto ownBackup = [](const std::string& b, const std::string& of) {
    return b.empty() || (isPlainName(b) && (b.starts_with(kStagingPrefix) || isBackupOf(b, of)));
  };
  if (!ownBackup(op.appBackup, op.app) || !ownBackup(op.schemaBackup, op.ns)) return std::nullopt;
  return op;
}

void clearPendingMarker(const std::string& dir) { (void)::unlink(fs::Join(dir, kPendingMarker).c_str()); }

std::string parentDir(const std::string& path) {
  const std::string clean = fs::Clean(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::string clean = fs::Clean(path);
  const std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace palimor::apps
