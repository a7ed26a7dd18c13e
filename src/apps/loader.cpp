/*
 * Compares registry entries with the disk: the manifest must load and validate, its schema files
 * must exist and a static frontend must be a directory. VerifyEach runs verifyApp on each entry,
 * which leaves the frontend to verifyFrontend as its last step, and Verify reduces the list to its
 * first problem. The checks only read.
 */
#include "apps/loader.h"

#include <sys/stat.h>

#include <cerrno>

#include "apps/manifest.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace palimor::apps {

namespace fs = platform::fs;
namespace text = platform::text;

Result<void> Loader::Verify() const {
  std::vector<BrokenApp> broken = VerifyEach();
  if (!broken.empty()) return Fail(broken.front().Problem);
  return {};
}

std::vector<BrokenApp> Loader::VerifyEach() const {
  std::vector<BrokenApp> out;
  // Without a registry there are no apps to check, so Verify succeeds.
  if (registry_ == nullptr) return out;
  for (const Metadata& entry : registry_->List()) {
    if (auto v = verifyApp(entry); !v) out.push_back(BrokenApp{entry.Namespace, v.error()});
  }
  return out;
}

Result<void> Loader::verifyApp(const Metadata& entry) const {
  const std::string manifestPath = fs::Join(entry.Path, "app.json");
  ASSIGN_OR_RETURN(Manifest m, LoadManifest(manifestPath), "load manifest for " + entry.Namespace);
  // The manifest's namespace is optional; when given it must equal the entry's, apart from ASCII
  // letter case.
  if (!m.Namespace.empty() && text::ToLowerASCII(m.Namespace) != text::ToLowerASCII(entry.Namespace)) {
    return Fail(Error::New("manifest " + manifestPath + " namespace " + m.Namespace + " does not match metadata " +
                           entry.Namespace));
  }
  // The paths come from the manifest just read, not from the registry. Only existence is tested;
  // the schema is not parsed.
  for (const auto& [coll, schemaPath] : m.Collections) {
    const std::string p = fs::Join(entry.Path, schemaPath);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      return Fail(Error::FromErrno(errno, "stat", p).Wrap("schema for " + entry.Namespace + "/" + coll + " missing"));
    }
  }
  // verifyFrontend dereferences entry.Frontend unchecked, so this test is its precondition.
  if (entry.HasFrontend && entry.Frontend) RETURN_IF_ERROR_RAW(verifyFrontend(entry));
  return {};
}

Result<void> Loader::verifyFrontend(const Metadata& entry) const {
  const std::string type = text::ToLowerASCII(entry.Frontend->Type);
  if (type == "static") {
    const std::string p = fs::Join(entry.Path, entry.Frontend->Path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      return Fail(Error::FromErrno(errno, "stat", p).Wrap("frontend for " + entry.Namespace + " missing"));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error::New("frontend path for " + entry.Namespace + " is not a directory"));
    return {};
  }
  // The upstream is not contacted, so a proxy app passes while its server is down.
  if (type == "reverse-proxy") return {};
  return Fail(Error::New("unsupported frontend type " + entry.Frontend->Type + " for " + entry.Namespace));
}

}  // namespace palimor::apps
