#pragma once

// Replaces the server's own executable with a newer release: reads the
// release document, compares versions, downloads this platform's archive,
// stages the executable beside the running one and swaps it in by rename.
// The running process keeps its old image until it is restarted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/archive/archive.h"
#include "platform/client/client.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::selfupdate {

// The release channel's latest-release document.
inline constexpr std::string_view kDefaultMetadataURL = "https://releases.palimor.dev/server/latest.json";

inline constexpr std::string_view kErrMissingVersion = "metadata missing version";
inline constexpr std::string_view kErrNoDownload = "no download available for platform";
inline constexpr std::string_view kErrNoBinary = "download did not contain the server binary";

// The release document.
struct Metadata {
  std::string Version;
  std::string Published;
  std::string Notes;
  std::map<std::string, std::string> Downloads;  // platform key -> archive URL
  // Optional: platform key -> lower-case hex SHA-256 of that archive.
  std::map<std::string, std::string> SHA256;
};

struct Status {
  std::string CurrentVersion;
  std::string AvailableVersion;
  bool UpdateAvailable = false;
  std::string Notes;
  std::string Published;
  std::string DownloadURL;

  // The keys of the reply object, without the braces' owner: lets Result
  // share them in one flat object.
  void WriteFields(platform::json::Writer& w) const;
  void WriteJSON(platform::json::Writer& w) const;
  std::string JSON() const;  // compact object text
};

// The outcome of an apply. Named as the domain names it; the project-wide
// palimor::Result<T> is spelled out in full inside this namespace.
struct Result : Status {
  std::string BackupPath;
  bool RestartRequired = false;
  std::string ReplacedBinary;
  std::string StagedBinaryPath;  // never written to JSON; not set by Apply

  void WriteJSON(platform::json::Writer& w) const;
  std::string JSON() const;
};

class Service {
 public:
  // Use NewService.
  Service(std::string metadataURL, std::string currentVersion,
          std::shared_ptr<const platform::client::Client> client, std::string executablePath);

  // Fetches the release document and compares versions; changes nothing.
  palimor::Result<selfupdate::Status> Status(std::stop_token stop) const;
  // Status, then, when an update is available, download and swap. Applies
  // run one at a time; a stopped token aborts the download and nothing is
  // replaced.
  palimor::Result<selfupdate::Result> Apply(std::stop_token stop);

  // Tests hear each step as it happens ("metadata answered": the release
  // document's 200 is in, its body not yet read). Set before any call.
  // The bound on the executable an archive unpacks to (its maxBytes).
  void SetArchiveLimits(const platform::archive::Limits& limits) { archiveLimits_ = limits; }

  void setObserverForTesting(std::function<void(std::string_view event)> f) { observer_ = std::move(f); }

  const std::string& MetadataURL() const { return metadataURL_; }
  const std::string& CurrentVersion() const { return currentVersion_; }
  const std::string& PlatformKey() const { return platformKey_; }

  // Internal steps, reachable for tests.
  palimor::Result<Metadata> fetchMetadata(std::stop_token stop) const;
  // Streams url into dest; returns the lower-case hex SHA-256 of the bytes written.
  palimor::Result<std::string> download(std::stop_token stop, const std::string& url,
                                        const std::string& dest) const;

 private:
  struct Checked {
    selfupdate::Status status;
    Metadata meta;
  };
  palimor::Result<Checked> check(std::stop_token stop) const;
  palimor::Result<selfupdate::Result> applyLocked(std::stop_token stop);

  std::string metadataURL_;
  std::string currentVersion_;
  std::shared_ptr<const platform::client::Client> client_;
  std::string platformKey_;
  std::string executablePath_;  // as given, else the running one's path at construction
  std::function<void(std::string_view)> observer_;
  platform::archive::Limits archiveLimits_;

  std::mutex applyMu_;
  // The swap this process already made; a later apply of the same or an
  // older release must not replace the backup of the original.
  std::optional<selfupdate::Result> applied_;  // guarded by applyMu_
};

// metadataURL empty → kDefaultMetadataURL. client null → an https-only client
// with a 30-second whole-exchange time-out. executablePath empty → the running
// executable as the system names it now, before any swap (tests pass a copy).
palimor::Result<std::unique_ptr<Service>> NewService(
    std::string metadataURL, std::string currentVersion,
    std::shared_ptr<const platform::client::Client> client = nullptr, std::string executablePath = {});

// Trims white space and drops one leading lower-case "v".
std::string normalizeVersion(std::string_view v);
// True for an optional "v" then MAJOR.MINOR.PATCH in decimal digits, nothing else.
bool isValidVersion(std::string_view v);
// -1, 0 or 1; "version %q is not semver" for an invalid side.
palimor::Result<int> compareSemver(std::string_view a, std::string_view b);
// Writes the first regular file named fileName (in any folder of the archive)
// to stagingDir/fileName with mode 0755 and returns its path. A file past
// limits.maxBytes fails with Kind::Validation ("archive unpacks to more
// than %d bytes").
palimor::Result<std::string> untarBinary(const std::string& archivePath, const std::string& stagingDir,
                                         const std::string& fileName,
                                         const platform::archive::Limits& limits = {});
// Operating system and architecture of this build, e.g. "linux-amd64".
std::string platformKey();
// Refuses a file that is not an executable image for this build's platform.
palimor::Result<void> checkExecutable(const std::string& path);
// Decodes a release document (unknown keys ignored).
palimor::Result<Metadata> parseMetadata(std::string_view body);

}  // namespace palimor::selfupdate
