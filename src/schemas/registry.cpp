/*
 * Keeps compiled schemas in memory under a namespace and collection key and checks objects against
 * them. Loading walks a directory tree of the form namespace/collection.schema.json and sends each
 * such file through loadSchema, which a later registration also uses. A schema is read and
 * compiled before the lock is taken, so mu_ guards only the map. Validate copies the shared
 * pointer out under a shared lock and works on that copy, so a replacement or removal does not
 * disturb a check already running.
 */
#include "schemas/registry.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/fs/fs.h"

namespace palimor::schemas {

namespace {

constexpr std::string_view kSchemaSuffix = ".schema.json";

std::string keyOf(const std::string& ns, const std::string& collection) { return ns + "/" + collection; }

// Only real directories are descended into, so a symlink loop cannot trap the walk.
bool isRealDir(const std::string& path) {
  // lstat looks at the link itself where stat would follow it. A failed call counts as no
  // directory.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Creates the directory if needed, so a new installation starts with an empty registry. One
// unreadable or invalid schema fails the whole load.
Result<std::unique_ptr<Registry>> LoadRegistry(const std::string& basePath) {
  if (basePath.empty()) return Error::New("base path is required", Kind::Invalid);
  RETURN_IF_ERROR(platform::fs::MkdirAll(basePath, platform::fs::kDirMode), "create schema dir");
  std::unique_ptr<Registry> r(new Registry(basePath));
  std::vector<std::string> rel;
  RETURN_IF_ERROR_RAW(r->walk(basePath, rel));
  return r;
}

// rel holds the names from the base down to the current entry, one pushed per level and popped
// after use. On an error it is left as it is, because the walk ends there.
Result<void> Registry::walk(const std::string& dir, std::vector<std::string>& rel) {
  ASSIGN_OR_RETURN_RAW(std::vector<std::string> names, platform::fs::ReadDirNames(dir));
  for (const std::string& name : names) {
    const std::string path = platform::fs::Join(dir, name);
    rel.push_back(name);
    if (isRealDir(path)) {
      RETURN_IF_ERROR_RAW(walk(path, rel));
    } else if (name.ends_with(kSchemaSuffix)) {
      // Exactly one directory level is allowed: "a/b.schema.json" gives size 2, while a file in
      // the base directory or two levels down is an error. Files without the suffix are ignored.
      if (rel.size() != 2) {
        std::string relPath;
        for (const auto& part : rel) relPath += (relPath.empty() ? "" : "/") + part;
        return Error::New("unexpected schema path " + relPath, Kind::Invalid);
      }
      const std::string collection = name.substr(0, name.size() - kSchemaSuffix.size());
      RETURN_IF_ERROR_RAW(loadSchema(rel[0], collection, path));
    }
    rel.pop_back();
  }
  return {};
}

// Any failure returns before the map is touched, so an earlier schema under the same key stays in
// force.
Result<void> Registry::loadSchema(const std::string& ns, const std::string& collection, const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, platform::fs::ReadFile(path), "read schema " + path);
  ASSIGN_OR_RETURN(platform::json::Value doc, platform::json::Parse(text), "parse schema " + path);
  if (!doc.is_object()) {
    return Error::New("expected a JSON object", Kind::Invalid).Wrap("parse schema " + path);
  }
  ASSIGN_OR_RETURN(auto schema, jsonschema::Compile(doc), "compile schema " + path);
  auto entry = std::make_shared<compiledSchema>();
  entry->schema = std::move(schema);
  // The version is optional, and one that is not a string is ignored without an error.
  if (const auto* v = doc.get_object().if_contains("version"); v != nullptr && v->is_string()) {
    entry->version = std::string(v->get_string());
  }
  std::unique_lock lock(mu_);
  schemas_[keyOf(ns, collection)] = std::move(entry);
  return {};
}

Result<void> Registry::RegisterSchemaFromPath(const std::string& ns, const std::string& collection,
                                              const std::string& path) {
  return loadSchema(ns, collection, path);
}

void Registry::RemoveSchema(const std::string& ns, const std::string& collection) {
  std::unique_lock lock(mu_);
  schemas_.erase(keyOf(ns, collection));
}

Result<void> Registry::Validate(const std::string& ns, const std::string& collection,
                                const platform::json::Object& data) const {
  std::shared_ptr<const compiledSchema> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = schemas_.find(keyOf(ns, collection)); it != schemas_.end()) entry = it->second;
  }
  // The compiled schema is immutable: validating after the lock is released is safe.
  if (entry == nullptr) return Error::New("schema for " + ns + "/" + collection + " not found", Kind::Validation);
  // A failed call means the check could not be completed; data that breaks the schema comes back
  // as a list of errors, which becomes the payload below.
  auto errors = entry->schema->Validate(data);
  if (!errors) return errors.error().Wrap("schema validation error");
  if (errors->empty()) return {};
  auto result = std::make_shared<ValidationResult>();
  result->Errors = std::move(*errors);
  std::string message = jsonschema::FailureMessage(result->Errors);
  return Error::WithPayload<ValidationResult>(std::move(message), Kind::Validation, std::move(result));
}

// Empty text stands both for an unknown schema and for one without a version.
std::string Registry::Version(const std::string& ns, const std::string& collection) const {
  std::shared_lock lock(mu_);
  auto it = schemas_.find(keyOf(ns, collection));
  return it == schemas_.end() ? std::string() : it->second->version;
}

}  // namespace palimor::schemas
