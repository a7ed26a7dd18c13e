#pragma once

// Installs, updates and uninstalls apps: fetch into a temporary folder, check
// the manifest and schemas, build the app and schema folders under staging
// names, move them into place, register the schemas and the registry entry;
// every failure undoes what the operation made, and a start after a kill
// settles what the killed operation left (see pending_op.h).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/manifest.h"
#include "apps/pending_op.h"
#include "apps/registry.h"
#include "apps/source.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::schemas {
class Registry;
}

namespace palimor::apps {

// An error the caller's input caused (HTTP 400). It rides as a payload on
// an error of Kind::Validation with the same text; find it anywhere in a
// chain with FindValidationError.
struct ValidationError {
  Error err;  // the wrapped error
  const std::string& Message() const { return err.Message(); }
  const Error& Unwrap() const { return err; }
};

Error validationError(const Error& cause);
Error validationErrorf(std::string message);
std::shared_ptr<const ValidationError> FindValidationError(const Error& e);

struct InstallRequest {
  std::string Namespace;
  InstallSource Source;
  std::optional<ManifestFrontend> Frontend;
  bool Default = false;
};

struct UpdateRequest {
  std::optional<InstallSource> Source;
  std::optional<ManifestFrontend> Frontend;
  std::optional<bool> Default;
};

struct UpdateStatus {
  std::string Namespace;
  std::string CurrentVersion;
  std::string AvailableVersion;
  bool UpdateAvailable = false;
  std::string Notes;
  std::string Published;
  std::string DownloadURL;
};

Result<InstallRequest> DecodeInstallRequest(const platform::json::Value& v);
Result<UpdateRequest> DecodeUpdateRequest(const platform::json::Value& v);
void WriteInstallRequest(platform::json::Writer& w, const InstallRequest& r);
void WriteUpdateStatus(platform::json::Writer& w, const UpdateStatus& s);

class stagedSwap;

class Installer {
 public:
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // An absent fetcher is ignored.
  void SetFetcher(std::shared_ptr<const SourceFetcher> fetcher);
  const std::string& AppsDir() const { return appsDir_; }
  const std::string& SchemasDir() const { return schemasDir_; }

  // The new entry, app token included.
  Result<Metadata> Install(const InstallRequest& request);
  Result<Metadata> Uninstall(std::string_view ns);
  Result<Metadata> Update(std::string_view ns, const UpdateRequest& request);
  Result<UpdateStatus> CheckUpdate(std::string_view ns);

  // Tests end an operation dead at a named step, as a kill would (nothing
  // rolled back), to prove that the next start settles what it left.
  void setStopForTesting(std::function<bool(std::string_view step)> stop) { stopForTesting_ = std::move(stop); }

 private:
  friend Result<std::unique_ptr<Installer>> NewInstaller(std::string appsDir, std::string schemasDir,
                                                         Registry* registry, schemas::Registry* schemaRegistry);
  Installer(std::string appsDir, std::string schemasDir, Registry* registry, schemas::Registry* schemaRegistry);

  std::shared_ptr<const SourceFetcher> fetcher() const;
  Result<InstallSource> resolveInstallSource(const InstallRequest& request) const;
  Result<std::string> chooseAppDirectory(const std::string& ns) const;
  // Holds the namespace's lock until the returned handle is released.
  std::shared_ptr<void> lockNamespace(const std::string& ns);
  Result<void> stageRelease(const std::string& repo, const Manifest& manifest, const std::string& ns,
                            const std::string& stagedApp, std::string& stagedSchemas,
                            std::vector<std::string>& registered, stagedSwap& swap,
                            const std::function<bool(std::string_view)>& stop);
  bool stopsAt(std::string_view step) const { return stopForTesting_ && stopForTesting_(step); }

  // Start-up: settles every operation a killed process left unfinished, so
  // each app is whole or absent, and removes the staging leftovers.
  void recoverInterrupted();
  void settleJournals(const std::set<std::string>& appParents);
  void settleJournal(const swapJournal& j);
  void settleOperation(const pendingOp& op, const std::string& appParent, bool staged);
  void settleTree(const pendingOp& op, bool committed, const std::string& target, const std::string& backup,
                  bool schemaSide);
  void restoreUnmarkedBackups();
  void forgetSchemaDir(const std::string& group, const std::string& dir);
  void registerSchemaDir(const std::string& ns, const std::string& dir);

  const std::string appsDir_;
  const std::string schemasDir_;
  Registry* const registry_;
  schemas::Registry* const schemaRegistry_;

  mutable std::mutex fetcherMu_;
  std::shared_ptr<const SourceFetcher> fetcher_;  // guarded by fetcherMu_

  struct namespaceLock {
    std::mutex mu;
    int users = 0;  // guarded by Installer::locksMu_
  };
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<namespaceLock>> locks_;  // guarded by locksMu_

  std::function<bool(std::string_view)> stopForTesting_;
};

Result<std::unique_ptr<Installer>> NewInstaller(std::string appsDir, std::string schemasDir, Registry* registry,
                                                schemas::Registry* schemaRegistry);

Result<void> validateSchemaFile(const std::string& path);
Result<InstallSource> determineUpdateSource(const Metadata& existing, const UpdateRequest* request);
int compareSemver(std::string_view a, std::string_view b);
std::shared_ptr<const platform::client::Client> httpClientFromFetcher(const SourceFetcher* fetcher);

}  // namespace palimor::apps
