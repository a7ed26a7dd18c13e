// The manifest loader over an "app.json" in a scratch app folder. A manifest
// that loads must keep every path it names inside the app folder (schema
// paths, a static frontend), name collections that are plain file names,
// and survive Save → LoadManifest unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/manifest.h"
#include "fuzz_util.h"
#include "platform/fs/fs.h"

namespace fs = palimor::platform::fs;
namespace apps = palimor::apps;

namespace {

// Compares the joined path as text. The slash added to root matters: with root "/s/app", a joined
// "/s/app2/x" shares the prefix but is refused.
bool inside(const std::string& root, std::string_view rel) {
  std::string joined = fs::Join(root, rel);
  return joined == root || joined.starts_with(root + "/");
}

// Folds only ASCII A to Z, by adding 32 ('S' 83 becomes 's' 115), so the result doesn't depend on
// the locale.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string app = fs::Join(palimor::fuzz::ScratchDir(), "app");
  FUZZ_CHECK(fs::MkdirAll(app).has_value(), app);
  const std::string path = fs::Join(app, "app.json");
  FUZZ_CHECK(fs::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size), 0644)
                 .has_value(),
             path);

  auto m = apps::LoadManifest(path);
  // Refusing the input is a valid outcome; the checks below bind only manifests the loader
  // accepted.
  if (!m) return 0;
  for (const auto& [name, schemaPath] : m->Collections) {
    FUZZ_CHECK(!name.empty() && name != "." && name != ".." &&
                   name.find('/') == std::string::npos && name.find('\\') == std::string::npos,
               "collection name is not a plain file name: " + name);
    // The leading slash is tested separately because inside() sees only the joined path, where an
    // absolute path may look like one below app.
    FUZZ_CHECK(inside(app, schemaPath) && !schemaPath.starts_with("/"),
               "schema path leaves the app: " + schemaPath);
  }
  // Type is matched without regard to case, so "Static" is held to the rule too; the path of
  // another type is not checked.
  if (m->Frontend && ieq(m->Frontend->Type, "static")) {
    FUZZ_CHECK(inside(app, m->Frontend->Path) && !m->Frontend->Path.starts_with("/"),
               "static frontend leaves the app: " + m->Frontend->Path);
  }

  const std::string saved = fs::Join(app, "saved.json");
  auto s = m->Save(saved);
  FUZZ_CHECK(s.has_value(), s ? "" : s.error().Message());
  auto back = apps::LoadManifest(saved);
  FUZZ_CHECK(back.has_value(), back ? "" : back.error().Message());
  // Compares the encodings of both loaded manifests, not the input bytes, so whitespace in the
  // input cannot cause a mismatch.
  FUZZ_CHECK(apps::EncodeManifest(*back) == apps::EncodeManifest(*m), apps::EncodeManifest(*m));
  return 0;
}
