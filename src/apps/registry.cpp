/*
 * Keeps installed apps in a map keyed by namespace, guarded by a shared mutex, and mirrors it to
 * apps.json. LoadRegistry parses the file into a new Registry; after that, reads take a shared
 * lock and return copies, while changes to the entries take the exclusive lock, edit the map and
 * rewrite the whole file before returning. The default app is held in defaultNamespace_, and the
 * Default flags inside the entries are brought in line with it before a write. Unavailable marks
 * stay in memory.
 */
#include "apps/registry.h"

#include <mutex>

#include "platform/fs/fs.h"
#include "platform/json/bind.h"

namespace palimor::apps {

namespace json = platform::json;
namespace fs = platform::fs;

namespace {

Error plain(std::string msg) { return Error::New(std::move(msg)); }

// Run by Add and Update before they lock, as it looks at the argument alone. LoadRegistry does not
// use it and accepts an entry without a token, which Update would then refuse.
Result<void> checkEntry(const Metadata& meta) {
  if (meta.Namespace.empty()) return Fail(plain("namespace is required"));
  if (meta.AppToken.empty()) return Fail(plain("app token is required"));
  return {};
}

}  // namespace

Metadata cloneMetadata(const Metadata& m) {
  // Every member is a value type, so a member-wise copy owns all of its parts.
  return m;
}

void WriteInstallSource(json::Writer& w, const InstallSource& s) {
  w.BeginObject();
  w.Key("type");
  w.String(s.Type);
  if (!s.URL.empty()) {
    w.Key("url");
    w.String(s.URL);
  }
  if (!s.Path.empty()) {
    w.Key("path");
    w.String(s.Path);
  }
  w.EndObject();
}

// The order of the Key calls is the key order in apps.json, which the tests compare as exact text.
void WriteMetadata(json::Writer& w, const Metadata& m) {
  w.BeginObject();
  w.Key("name");
  w.String(m.Name);
  w.Key("appVersion");
  w.String(m.AppVersion);
  if (!m.SchemaVersion.empty()) {
    w.Key("schemaVersion");
    w.String(m.SchemaVersion);
  }
  w.Key("path");
  w.String(m.Path);
  w.Key("namespace");
  w.String(m.Namespace);
  if (m.Default) {
    w.Key("default");
    w.Bool(true);
  }
  if (!m.Collections.empty()) {
    w.Key("collections");
    w.BeginArray();
    for (const auto& c : m.Collections) w.String(c);
    w.EndArray();
  }
  w.Key("hasFrontend");
  w.Bool(m.HasFrontend);
  if (m.Frontend) {
    w.Key("frontend");
    w.BeginObject();
    w.Key("type");
    w.String(m.Frontend->Type);
    w.Key("path");
    w.String(m.Frontend->Path);
    w.EndObject();
  }
  if (m.Source) {
    w.Key("source");
    WriteInstallSource(w, *m.Source);
  }
  if (!m.AppToken.empty()) {
    w.Key("appToken");
    w.String(m.AppToken);
  }
  w.EndObject();
}

std::string EncodeMetadata(const Metadata& m) {
  json::Writer w;
  WriteMetadata(w, m);
  return w.Take();
}

std::string EncodeMetadataList(const std::vector<Metadata>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& m : list) WriteMetadata(w, m);
  w.EndArray();
  return w.Take();
}

Result<InstallSource> DecodeInstallSource(const json::Object& o) {
  InstallSource s;
  RETURN_IF_ERROR_RAW(json::ReadString(o, "type", s.Type));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "url", s.URL));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "path", s.Path));
  return s;
}

// Stops at the first field that fails. Required values are not checked here: an entry without a
// namespace decodes, and LoadRegistry then refuses it.
Result<Metadata> DecodeMetadata(const json::Value& v) {
  if (!v.is_object()) return Fail(json::TypeError(v, "", "app metadata"));
  const json::Object& o = v.get_object();
  Metadata m;
  RETURN_IF_ERROR_RAW(json::ReadString(o, "name", m.Name));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "appVersion", m.AppVersion));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "schemaVersion", m.SchemaVersion));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "path", m.Path));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "namespace", m.Namespace));
  RETURN_IF_ERROR_RAW(json::ReadBool(o, "default", m.Default));
  RETURN_IF_ERROR_RAW(json::ReadStringList(o, "collections", m.Collections));
  RETURN_IF_ERROR_RAW(json::ReadBool(o, "hasFrontend", m.HasFrontend));
  ASSIGN_OR_RETURN_RAW(const json::Object* fo, json::ReadObject(o, "frontend", "frontend"));
  if (fo != nullptr) {
    FrontendRecord f;
    RETURN_IF_ERROR_RAW(json::ReadString(*fo, "type", f.Type));
    RETURN_IF_ERROR_RAW(json::ReadString(*fo, "path", f.Path));
    m.Frontend = std::move(f);
  }
  ASSIGN_OR_RETURN_RAW(const json::Object* so, json::ReadObject(o, "source", "source"));
  if (so != nullptr) {
    ASSIGN_OR_RETURN_RAW(auto s, DecodeInstallSource(*so));
    m.Source = std::move(s);
  }
  RETURN_IF_ERROR_RAW(json::ReadString(o, "appToken", m.AppToken));
  return m;
}

Result<std::vector<std::optional<Metadata>>> DecodeMetadataList(const json::Value& v) {
  std::vector<std::optional<Metadata>> out;
  if (v.is_null()) return out;  // null is an empty list
  if (!v.is_array()) return Fail(json::TypeError(v, "", "[]apps.Metadata"));
  out.reserve(v.get_array().size());
  for (const auto& el : v.get_array()) {
    // A null element keeps its place as nullopt so that the caller decides: LoadRegistry treats it
    // as an error, while ReplaceAll, which takes the same list type, skips it.
    if (el.is_null()) {
      out.emplace_back();
      continue;
    }
    ASSIGN_OR_RETURN_RAW(auto m, DecodeMetadata(el));
    out.emplace_back(std::move(m));
  }
  return out;
}

Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& baseDir) {
  if (baseDir.empty()) return Fail(plain("apps directory is required"));
  RETURN_IF_ERROR(fs::MkdirAll(baseDir, fs::kDirMode), "create apps dir");
  std::unique_ptr<Registry> reg(new Registry(fs::Join(baseDir, "apps.json")));
  std::string text;
  // A file that does not exist is a normal first start and leaves text empty. Other read errors
  // stop the load, since carrying on would let a later persist overwrite a file that was not read.
  if (auto r = fs::ReadFile(reg->filePath_); r) {
    text = std::move(*r);
  } else if (!r.error().Is(Kind::NotExist)) {
    return Fail(r.error().Wrap("read apps.json"));
  }
  // Missing and zero-length files both end up here and are replaced by an empty array. A file
  // holding null is not empty text, so it goes through the decoder and is left as it is.
  if (text.empty()) {
    RETURN_IF_ERROR_RAW(reg->persist());
    return reg;
  }
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text), "decode apps.json");
  ASSIGN_OR_RETURN(auto list, DecodeMetadataList(v), "decode apps.json");
  for (auto& el : list) {
    if (!el || el->Namespace.empty()) return Fail(plain("apps.json entry missing namespace"));
    // Checked before the entry goes into the map, so two default entries are refused even when
    // they share a namespace.
    if (el->Default) {
      if (!reg->defaultNamespace_.empty()) return Fail(plain("multiple default apps configured"));
      reg->defaultNamespace_ = el->Namespace;
    }
    std::string ns = el->Namespace;
    // A later duplicate replaces the earlier one. If a default entry "a" is followed by a plain
    // "a", the plain one stays in the map, but defaultNamespace_ is still "a" and copyOutLocked
    // reports it as the default.
    reg->apps_.insert_or_assign(std::move(ns), std::move(*el));
  }
  return reg;
}

// Callers hold mu_, shared or exclusive. The flag is computed from defaultNamespace_, so the copy
// follows the current default even right after a load, which does not normalize the stored flags.
Metadata Registry::copyOutLocked(const Metadata& m) const {
  Metadata c = cloneMetadata(m);
  c.Default = !defaultNamespace_.empty() && c.Namespace == defaultNamespace_;
  return c;
}

std::vector<Metadata> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Metadata> out;
  out.reserve(apps_.size());
  // std::map iterates in byte order of the keys.
  for (const auto& [ns, m] : apps_) out.push_back(copyOutLocked(m));
  return out;
}

std::optional<Metadata> Registry::Get(std::string_view ns) const {
  std::shared_lock lock(mu_);
  auto it = apps_.find(std::string(ns));
  if (it == apps_.end()) return std::nullopt;
  return copyOutLocked(it->second);
}

std::optional<Metadata> Registry::Default() const {
  std::shared_lock lock(mu_);
  if (defaultNamespace_.empty()) return std::nullopt;
  auto it = apps_.find(defaultNamespace_);
  if (it == apps_.end()) return std::nullopt;
  return copyOutLocked(it->second);
}

Result<void> Registry::Add(const Metadata& meta) {
  RETURN_IF_ERROR_RAW(checkEntry(meta));
  std::unique_lock lock(mu_);
  if (apps_.contains(meta.Namespace)) {
    return Fail(plain("app with namespace " + meta.Namespace + " already installed"));
  }
  apps_[meta.Namespace] = cloneMetadata(meta);
  unavailable_.erase(meta.Namespace);
  // With notes as the default, adding a-app with Default set moves the mark to a-app; adding it
  // without leaves the mark on notes.
  if (meta.Default) {
    setDefaultLocked(meta.Namespace);
  } else {
    normalizeDefaultLocked();
  }
  return persistLocked();
}

Result<void> Registry::Update(const Metadata& meta) {
  RETURN_IF_ERROR_RAW(checkEntry(meta));
  std::unique_lock lock(mu_);
  auto it = apps_.find(meta.Namespace);
  if (it == apps_.end()) return Fail(plain("app " + meta.Namespace + " not found"));
  it->second = cloneMetadata(meta);
  unavailable_.erase(meta.Namespace);
  // A set flag makes this app the default. An unset flag on the current default leaves the
  // registry with no default, and on another app it leaves the default alone.
  if (meta.Default) {
    setDefaultLocked(meta.Namespace);
  } else if (defaultNamespace_ == meta.Namespace) {
    clearDefaultLocked();
  } else {
    normalizeDefaultLocked();
  }
  return persistLocked();
}

Result<Metadata> Registry::Remove(std::string_view nsView) {
  std::string ns(nsView);
  std::unique_lock lock(mu_);
  auto it = apps_.find(ns);
  if (it == apps_.end()) return Fail(plain("app " + ns + " not found"));
  // Copied before the entry is erased and the default cleared, so removing the default app returns
  // a copy with Default still true.
  Metadata removed = copyOutLocked(it->second);
  apps_.erase(it);
  unavailable_.erase(ns);
  if (defaultNamespace_ == ns) clearDefaultLocked();
  RETURN_IF_ERROR_RAW(persistLocked());
  return removed;
}

Result<void> Registry::SetDefault(std::string_view nsView) {
  std::string ns(nsView);
  if (ns.empty()) return Fail(plain("namespace is required"));
  std::unique_lock lock(mu_);
  // defaultNamespace_ must name an installed app, so an unknown namespace is refused before
  // anything changes.
  if (!apps_.contains(ns)) return Fail(plain("app " + ns + " not found"));
  setDefaultLocked(ns);
  return persistLocked();
}

Result<void> Registry::ReplaceAll(const std::vector<std::optional<Metadata>>& list) {
  // The new map and default are built aside, without the lock, and moved in once the whole list
  // has passed. A bad last element thus leaves the current entries, default and file as they were.
  std::map<std::string, Metadata> next;
  std::string nextDefault;
  for (const auto& el : list) {
    if (!el) continue;
    if (el->Namespace.empty()) return Fail(plain("namespace is required"));
    if (el->AppToken.empty()) return Fail(plain("app " + el->Namespace + " missing app token"));
    if (next.contains(el->Namespace)) return Fail(plain("duplicate app namespace " + el->Namespace));
    if (el->Default) {
      if (!nextDefault.empty()) return Fail(plain("multiple default apps configured"));
      nextDefault = el->Namespace;
    }
    next.emplace(el->Namespace, cloneMetadata(*el));
  }
  std::unique_lock lock(mu_);
  apps_ = std::move(next);
  // Runs after the new map is in place because the condition looks in apps_. An app in both the
  // old and the new list keeps its mark, unlike after Update.
  std::erase_if(unavailable_, [&](const std::string& ns) { return !apps_.contains(ns); });
  defaultNamespace_ = std::move(nextDefault);
  normalizeDefaultLocked();
  return persistLocked();
}

Result<void> Registry::ReplaceAll(const std::vector<Metadata>& list) {
  std::vector<std::optional<Metadata>> wrapped(list.begin(), list.end());
  return ReplaceAll(wrapped);
}

void Registry::MarkUnavailable(std::string_view ns) {
  std::unique_lock lock(mu_);
  if (apps_.contains(std::string(ns))) unavailable_.emplace(ns);
}

bool Registry::IsUnavailable(std::string_view ns) const {
  std::shared_lock lock(mu_);
  // The set's std::less<> comparator allows a lookup by string_view without building a string.
  return unavailable_.contains(ns);
}

// The caller holds mu_ exclusively and has made sure that ns is in the map. One pass sets its flag
// and drops the former holder's.
void Registry::setDefaultLocked(const std::string& ns) {
  defaultNamespace_ = ns;
  for (auto& [k, m] : apps_) m.Default = (k == ns);
}

void Registry::clearDefaultLocked() {
  defaultNamespace_.clear();
  for (auto& [k, m] : apps_) m.Default = false;
}

void Registry::normalizeDefaultLocked() {
  for (auto& [k, m] : apps_) m.Default = !defaultNamespace_.empty() && k == defaultNamespace_;
}

// For LoadRegistry, which holds no lock. Methods that already hold mu_ must call persistLocked,
// because std::shared_mutex is not recursive.
Result<void> Registry::persist() {
  std::unique_lock lock(mu_);
  return persistLocked();
}

Result<void> Registry::persistLocked() {
  // WriteMetadata reads the stored flags, not defaultNamespace_, so they are aligned first; two
  // default keys in the file would make the next load fail.
  normalizeDefaultLocked();
  json::Writer w;
  w.BeginArray();
  for (const auto& [ns, m] : apps_) WriteMetadata(w, m);
  w.EndArray();
  // Owner-only access: the entries carry app tokens. Written to a temporary
  // file and renamed over the old one, so a kill mid-write can never leave a
  // truncated registry behind (start-up would refuse it and lose every app).
  return fs::WriteFileAtomic(filePath_, json::Indent(w.str()), fs::kSecretMode);
}

}  // namespace palimor::apps
