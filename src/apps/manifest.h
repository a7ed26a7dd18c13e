#pragma once

// The app manifest ("app.json" at the top of every app directory).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::apps {

struct ManifestFrontend {
  std::string Type;  // "static" or "reverse-proxy" take effect (any letter case)
  std::string Path;  // a folder inside the app, or an upstream URL
};

struct Manifest {
  std::string Name;
  std::string AppVersion;
  std::string SchemaVersion;
  std::string DefaultNamespace;
  std::string Namespace;
  std::map<std::string, std::string> Collections;  // collection -> schema path
  std::optional<ManifestFrontend> Frontend;

  // The first rule the manifest breaks.
  Result<void> Validate() const;
  // Validates, then rewrites path in place with mode 0644.
  Result<void> Save(const std::string& path) const;
  Result<void> ApplyNamespace(std::string_view ns);
};

// Reads, decodes and validates a manifest file.
Result<Manifest> LoadManifest(const std::string& path);

// Decodes a manifest object (unknown keys ignored); no validation.
Result<Manifest> DecodeManifest(const platform::json::Value& v);
// The file form: fixed key order, two-space indent, no trailing newline.
std::string EncodeManifest(const Manifest& m);
void WriteManifestFrontend(platform::json::Writer& w, const ManifestFrontend& f);
Result<ManifestFrontend> DecodeManifestFrontend(const platform::json::Object& o);

// "^[a-z0-9-]+$"
bool namespaceRegexp(std::string_view s);
// "^\d+\.\d+\.\d+$"
bool semverRegexp(std::string_view s);

inline constexpr std::string_view kErrManifestNameRequired = "manifest name is required";
inline constexpr std::string_view kErrSchemaVersionRequired = "schemaVersion is required when collections are present";
inline constexpr std::string_view kErrFrontendTypeRequired = "frontend type is required when frontend block is present";
inline constexpr std::string_view kErrFrontendPathRequired = "frontend path is required when frontend block is present";
inline constexpr std::string_view kErrNamespaceRequired = "namespace is required";

}  // namespace palimor::apps
