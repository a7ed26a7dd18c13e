#pragma once

// The schema registry: one compiled JSON Schema per namespace and collection,
// with the version string of its document.

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "schemas/jsonschema/schema.h"

namespace palimor::schemas {

// The errors of a failed validation, attached to the error Validate returns
// (Error::Find<ValidationResult>()) for callers that want them one by one.
struct ValidationResult {
  std::vector<jsonschema::ValidationError> Errors;
};

class Registry {
 public:
  // Reads, compiles and stores the schema file under namespace/collection,
  // replacing an earlier entry. On failure the registry is unchanged.
  Result<void> RegisterSchemaFromPath(const std::string& ns, const std::string& collection, const std::string& path);
  // Forgets the key if present; no file is touched.
  void RemoveSchema(const std::string& ns, const std::string& collection);
  // "schema for ns/collection not found", "schema validation failed: ..."
  // (Kind::Validation, with a ValidationResult payload) or success.
  Result<void> Validate(const std::string& ns, const std::string& collection, const platform::json::Object& data) const;
  // The registered version, empty when there is none or no schema.
  std::string Version(const std::string& ns, const std::string& collection) const;

  const std::string& BasePath() const { return basePath_; }

 private:
  friend Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& basePath);
  explicit Registry(std::string basePath) : basePath_(std::move(basePath)) {}

  struct compiledSchema {
    std::string version;
    std::shared_ptr<const jsonschema::Schema> schema;
  };

  Result<void> loadSchema(const std::string& ns, const std::string& collection, const std::string& path);
  Result<void> walk(const std::string& dir, std::vector<std::string>& rel);

  const std::string basePath_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const compiledSchema>> schemas_;  // guarded by mu_
};

// Creates the schemas directory if needed and loads every
// namespace/collection".schema.json" under it; any bad file fails the load.
Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& basePath);

}  // namespace palimor::schemas
