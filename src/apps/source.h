#pragma once

// Install sources: a folder on the server ("local") or a remote release
// ("remote": a release-metadata document whose "download" names a tar.gz).

#include <memory>
#include <string>
#include <string_view>

#include "apps/registry.h"
#include "platform/archive/archive.h"
#include "platform/client/client.h"
#include "platform/error/error.h"

namespace palimor::apps {

inline constexpr std::size_t kMaxMetadataBytes = 1 << 20;
// Of an error reply only this much is read, for the log.
inline constexpr std::size_t kMaxErrorBodyBytes = 200;

// Puts the content of the app described by source into dest.
class SourceFetcher {
 public:
  virtual ~SourceFetcher() = default;
  virtual Result<void> Fetch(const InstallSource& source, const std::string& dest) const = 0;
};

// The release-metadata document.
struct remoteRelease {
  std::string Version;
  std::string Download;
  std::string Notes;
  std::string Published;
};

class archiveFetcher : public SourceFetcher {
 public:
  explicit archiveFetcher(std::shared_ptr<const platform::client::Client> client,
                          platform::archive::Limits limits = {})
      : client_(std::move(client)), limits_(limits) {}
  Result<void> Fetch(const InstallSource& source, const std::string& dest) const override;
  const std::shared_ptr<const platform::client::Client>& client() const { return client_; }

 private:
  Result<void> fetchRemoteArchive(const InstallSource& source, const std::string& dest) const;
  std::shared_ptr<const platform::client::Client> client_;
  platform::archive::Limits limits_;
};

std::unique_ptr<archiveFetcher> NewArchiveFetcher(std::shared_ptr<const platform::client::Client> client,
                                                  platform::archive::Limits limits = {});
// A client whose only setting is a 60-second time-out over the whole exchange.
std::shared_ptr<const platform::client::Client> newDefaultClient();

Result<void> validateHTTPURL(std::string_view raw);
// The URL's text form with the scheme lower-cased, or the parse error.
Result<std::string> normalizeURL(std::string_view raw);

// Fetches and decodes the release-metadata document; a null client gets a
// new one with a 60-second time-out.
Result<remoteRelease> fetchRemoteRelease(const platform::client::Client* client, const InstallSource& source);
// Reads at most 1 MiB of the document from the chunk source.
Result<remoteRelease> decodeRemoteRelease(std::string_view body);

Result<void> extractTarGz(platform::archive::ChunkSource reader, const std::string& dest,
                          const platform::archive::Limits& limits = {});
Result<void> copyLocalSource(std::string_view path, const std::string& dest);
Result<void> copyDir(const std::string& src, const std::string& dst);
Result<void> copyFile(const std::string& src, const std::string& dst);
bool isGitPath(std::string_view rel);

}  // namespace palimor::apps
