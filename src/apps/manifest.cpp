/*
 * Reads, checks and writes app.json. LoadManifest parses the text, decodes it into a Manifest,
 * merges repeated "collections" keys and then calls Validate; Save runs the same Validate before
 * it writes. Decoding alone enforces only JSON types, so a Manifest from DecodeManifest may still
 * break the rules. The path checks at the top keep collection names and app paths from leading out
 * of their folders.
 */
#include "apps/manifest.h"

#include <cctype>

#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/text/text.h"

namespace palimor::apps {

namespace json = platform::json;
namespace fs = platform::fs;

namespace {

// Only ASCII digits count, whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A collection name becomes a file name under the schemas folder.
bool plainFileName(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The explicit length 3 makes the NUL byte part of the searched set; without it the view would
  // end before that byte.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A relative path that stays inside its folder once cleaned.
bool staysInside(std::string_view path) {
  if (path.starts_with('/')) return false;
  // Cleaning first resolves inner steps: "schemas/../web" becomes "web" and passes, while
  // "web/../../.." becomes "../.." and is refused.
  return !fs::Clean(path).starts_with("..");
}

}  // namespace

// The whole string must match, so a trailing newline is refused, and so is an empty string.
bool namespaceRegexp(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
  }
  return true;
}

bool semverRegexp(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    ++parts;
    if (i == s.size()) return parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
  }
}

Result<void> Manifest::Validate() const {
  if (Name.empty()) return Fail(Error::New(std::string(kErrManifestNameRequired)));
  if (!semverRegexp(AppVersion)) {
    return Fail(Error::New("manifest appVersion must be semver (x.y.z): " + AppVersion));
  }
  // SchemaVersion is checked only when there are collections; otherwise any text passes.
  if (!Collections.empty()) {
    if (SchemaVersion.empty()) return Fail(Error::New(std::string(kErrSchemaVersionRequired)));
    if (!semverRegexp(SchemaVersion)) {
      return Fail(Error::New("manifest schemaVersion must be semver (x.y.z): " + SchemaVersion));
    }
  }
  // The map is sorted by name, so with several bad collections the lowest name is reported.
  for (const auto& [name, schemaPath] : Collections) {
    if (name.empty() || schemaPath.empty()) {
      return Fail(Error::New("collection " + name + " must specify schema path"));
    }
    if (!plainFileName(name)) {
      return Fail(Error::New("collection name " + Quote(name) + " is not a plain file name"));
    }
    if (!staysInside(schemaPath)) {
      return Fail(Error::New("schema path for collection " + name + " must stay inside the app directory"));
    }
  }
  if (Frontend) {
    if (Frontend->Type.empty()) return Fail(Error::New(std::string(kErrFrontendTypeRequired)));
    if (Frontend->Path.empty()) return Fail(Error::New(std::string(kErrFrontendPathRequired)));
    // Only a static path names a folder in the app. A reverse-proxy path is a URL, and types other
    // than these two are let through here.
    if (platform::text::EqualFoldASCII(Frontend->Type, "static") && !staysInside(Frontend->Path)) {
      return Fail(Error::New("static frontend path must stay inside the app directory"));
    }
  }
  return {};
}

void WriteManifestFrontend(json::Writer& w, const ManifestFrontend& f) {
  w.BeginObject();
  w.Key("type");
  w.String(f.Type);
  w.Key("path");
  w.String(f.Path);
  w.EndObject();
}

// Name and appVersion are written even when empty; the other members are left out when unset.
// Collections come out sorted because the map is.
std::string EncodeManifest(const Manifest& m) {
  json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(m.Name);
  w.Key("appVersion");
  w.String(m.AppVersion);
  if (!m.SchemaVersion.empty()) {
    w.Key("schemaVersion");
    w.String(m.SchemaVersion);
  }
  if (!m.DefaultNamespace.empty()) {
    w.Key("defaultNamespace");
    w.String(m.DefaultNamespace);
  }
  if (!m.Namespace.empty()) {
    w.Key("namespace");
    w.String(m.Namespace);
  }
  if (!m.Collections.empty()) {
    w.Key("collections");
    w.BeginObject();
    for (const auto& [k, v] : m.Collections) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (m.Frontend) {
    w.Key("frontend");
    WriteManifestFrontend(w, *m.Frontend);
  }
  w.EndObject();
  return json::Indent(w.str());
}

Result<Manifest> DecodeManifest(const json::Value& v) {
  if (v.is_null()) return Manifest{};  // null leaves every field empty
  if (!v.is_object()) return Fail(json::TypeError(v, "", "manifest"));
  const json::Object& o = v.get_object();
  Manifest m;
  RETURN_IF_ERROR_RAW(json::ReadString(o, "name", m.Name));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "appVersion", m.AppVersion));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "schemaVersion", m.SchemaVersion));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "defaultNamespace", m.DefaultNamespace));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "namespace", m.Namespace));
  RETURN_IF_ERROR_RAW(json::ReadStringMap(o, "collections", m.Collections));
  ASSIGN_OR_RETURN_RAW(const json::Object* fo, json::ReadObject(o, "frontend", "frontend"));
  // An absent or null "frontend" leaves m.Frontend unset, which Validate treats as having none.
  if (fo != nullptr) {
    ASSIGN_OR_RETURN_RAW(auto f, DecodeManifestFrontend(*fo));
    m.Frontend = std::move(f);
  }
  return m;
}

Result<ManifestFrontend> DecodeManifestFrontend(const json::Object& o) {
  ManifestFrontend f;
  RETURN_IF_ERROR_RAW(json::ReadString(o, "type", f.Type));
  RETURN_IF_ERROR_RAW(json::ReadString(o, "path", f.Path));
  return f;
}

Result<Manifest> LoadManifest(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path), "read manifest");
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text), "decode manifest");
  ASSIGN_OR_RETURN(Manifest m, DecodeManifest(v), "decode manifest");
  // DecodeManifest works on the parsed value, so the repeated keys are gathered from the text
  // itself in a second pass. A manifest that is just null has no members and skips this.
  if (v.is_object()) {
    // A repeated "collections" key adds to the map instead of replacing it.
    ASSIGN_OR_RETURN(auto members, json::ParseTopLevelMembers(text), "decode manifest");
    ASSIGN_OR_RETURN(auto merged, json::MergedObjectField(members, "collections"), "decode manifest");
    json::Object holder;
    if (merged) holder["collections"] = std::move(*merged);
    // Clearing drops what the first decode stored, so that the merged result alone counts; when
    // the merge yields nothing, the map stays empty.
    m.Collections.clear();
    RETURN_IF_ERROR(json::ReadStringMap(holder, "collections", m.Collections), "decode manifest");
  }
  // Returned without a "decode manifest" prefix, so a broken rule reads the same from Load and
  // Save.
  RETURN_IF_ERROR_RAW(m.Validate());
  return m;
}

Result<void> Manifest::Save(const std::string& path) const {
  // Validating before the write keeps the existing file untouched when the manifest is invalid.
  RETURN_IF_ERROR_RAW(Validate());
  RETURN_IF_ERROR(fs::WriteFile(path, EncodeManifest(*this), fs::kFileMode), "write manifest");
  return {};
}

// Refuses only an empty value; the namespace pattern is not applied, so callers must check it
// themselves. Only the object in memory changes until Save.
Result<void> Manifest::ApplyNamespace(std::string_view ns) {
  if (ns.empty()) return Fail(Error::New(std::string(kErrNamespaceRequired)));
  Namespace = std::string(ns);
  return {};
}

}  // namespace palimor::apps
