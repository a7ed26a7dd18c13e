#pragma once

// The registry of installed apps ("apps.json" in the apps directory), keyed
// by namespace, with at most one default app.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::apps {

struct FrontendRecord {
  std::string Type;  // in the letter case the manifest used
  std::string Path;
};

// Where an app was installed or last updated from.
struct InstallSource {
  std::string Type;  // "local" or "remote"; empty means "remote" once normalized
  std::string URL;   // remote: the release-metadata document
  std::string Path;  // local: a folder on the server

  void normalize();
  Result<void> Validate() const;
};

struct Metadata {
  std::string Name;
  std::string AppVersion;
  std::string SchemaVersion;
  std::string Path;
  std::string Namespace;
  bool Default = false;
  std::vector<std::string> Collections;  // ascending byte order
  bool HasFrontend = false;
  std::optional<FrontendRecord> Frontend;
  std::optional<InstallSource> Source;
  std::string AppToken;
};

// A deep copy; an empty collections list stays empty.
Metadata cloneMetadata(const Metadata& m);

// JSON forms (key order of the entry table; empty optional fields left out).
void WriteMetadata(platform::json::Writer& w, const Metadata& m);
void WriteInstallSource(platform::json::Writer& w, const InstallSource& s);
std::string EncodeMetadata(const Metadata& m);
// A JSON array of entries; null elements come back as nullopt.
std::string EncodeMetadataList(const std::vector<Metadata>& list);
Result<Metadata> DecodeMetadata(const platform::json::Value& v);
Result<std::vector<std::optional<Metadata>>> DecodeMetadataList(const platform::json::Value& v);
Result<InstallSource> DecodeInstallSource(const platform::json::Object& o);

class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::vector<Metadata> List() const;
  std::optional<Metadata> Get(std::string_view ns) const;
  std::optional<Metadata> Default() const;
  Result<void> Add(const Metadata& meta);
  Result<void> Update(const Metadata& meta);
  Result<Metadata> Remove(std::string_view ns);
  Result<void> SetDefault(std::string_view ns);
  // Replaces every entry and the default at once; null elements are skipped.
  Result<void> ReplaceAll(const std::vector<std::optional<Metadata>>& list);
  Result<void> ReplaceAll(const std::vector<Metadata>& list);

  const std::string& FilePath() const { return filePath_; }

  // Apps whose files failed the start-up check stay listed but are not
  // served. Not stored: an install or update that succeeds puts whole files
  // in place and lifts the mark, as does removing the app.
  void MarkUnavailable(std::string_view ns);
  bool IsUnavailable(std::string_view ns) const;

 private:
  friend Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& baseDir);
  explicit Registry(std::string filePath) : filePath_(std::move(filePath)) {}

  Result<void> persist();
  Result<void> persistLocked();
  void setDefaultLocked(const std::string& ns);
  void clearDefaultLocked();
  void normalizeDefaultLocked();
  Metadata copyOutLocked(const Metadata& m) const;

  const std::string filePath_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Metadata> apps_;  // guarded by mu_
  std::string defaultNamespace_;          // guarded by mu_
  std::set<std::string, std::less<>> unavailable_;  // guarded by mu_
};

Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& baseDir);

}  // namespace palimor::apps
