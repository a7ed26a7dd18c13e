#pragma once

// Streamed tar.gz reading over libarchive: the compressed bytes arrive piece
// by piece from a ChunkSource and entries are written straight to files, so
// an archive is never held whole in memory.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

struct archive;

namespace palimor::platform::archive {

class TypeFlagScanner;

// Fills chunk with the next piece of the compressed stream and returns true,
// or returns false at the end of the stream. The piece stays untouched by the
// reader until the next call.
using ChunkSource = std::function<Result<bool>(std::string& chunk)>;

// A source over bytes already in memory, handed out in pieces of pieceSize.
ChunkSource StringSource(std::string data, std::size_t pieceSize = 64 * 1024);

enum class EntryType : std::uint8_t { File, Dir, Other };

struct Entry {
  std::string name;  // as stored, extended headers folded in
  EntryType type = EntryType::Other;
  mode_t perm = 0;  // permission bits of the entry's mode
  std::int64_t size = 0;
};

// A gzip-compressed tar stream, entry by entry.
class Reader {
 public:
  // Errors: a stream that is not gzip has Kind::Invalid; any other failure to
  // start reading (corrupt data, not tar inside) has Kind::Other.
  static Result<std::unique_ptr<Reader>> Open(ChunkSource source);
  // As Open; on failure gzipOK tells whether a whole, good gzip header had
  // been read, so that what failed was the stream or the tar inside.
  static Result<std::unique_ptr<Reader>> Open(ChunkSource source, bool& gzipOK);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, or nullopt at the end of the archive. Only entries whose
  // raw type flag is '0', the old-style zero byte or '5' can be File or Dir.
  Result<std::optional<Entry>> Next();
  // Up to n bytes of the current entry's content; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // The error the source itself returned, if the stream failed there.
  const std::optional<Error>& SourceError() const { return sourceError_; }

 private:
  explicit Reader(ChunkSource source);
  static long readCallback(struct ::archive* a, void* self, const void** buffer);
  Error libError() const;

  ChunkSource source_;
  std::string chunk_;
  std::string head_;  // the first bytes seen, for the gzip magic check
  std::optional<Error> sourceError_;
  std::unique_ptr<TypeFlagScanner> flags_;  // sees every byte libarchive gets
  struct ::archive* a_ = nullptr;
};

// Bounds on what one archive may unpack to: its bytes of file content and its
// entries (every header counts, folders included).
struct Limits {
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kDefaultMaxEntries = 100000;
  std::uint64_t maxBytes = kDefaultMaxBytes;
  std::uint64_t maxEntries = kDefaultMaxEntries;
};

// Unpacks a release archive (one top-level folder holding the app) into dest:
// leading dots and slashes of names are stripped, the first path element
// becomes the root and is stripped as a string prefix, names that would leave
// dest after cleaning are refused, only regular files and folders are
// accepted, files keep their permission bits (0644 when zero).
// Messages: "create dest dir: %w", "gzip reader: %w", "read archive: %w",
// "archive entry %q escapes destination", "unsupported archive entry %q",
// "create file dir %s: %w", "create dir %s: %w", "create file %s: %w",
// "write file %s: %w". An archive past limits fails with Kind::Validation
// ("archive unpacks to more than %d bytes", "archive holds more than %d
// entries") as soon as that is known; what was written stays for the caller
// to remove.
Result<void> ExtractTarGz(ChunkSource source, const std::string& dest, const Limits& limits = {});

// Writes the current entry's content to dst with the given permission bits;
// budget is what is left of limits.maxBytes and is lowered by what it wrote.
// With flush the content is on stable storage before the file is closed.
Result<void> writeTarFile(Reader& reader, const std::string& dst, mode_t mode, const Limits& limits,
                          std::uint64_t& budget, bool flush = false);
// Strips leading dots and slashes, then returns what precedes the first slash.
std::string firstPathComponent(std::string_view name);
// Removes root as a plain string prefix (and one slash after it), cleans the
// rest lexically and drops one leading slash.
std::string stripRoot(std::string_view name, std::string_view root);

}  // namespace palimor::platform::archive
