#pragma once

// Streamed tar.gz writing over libarchive: entries go out one by one to a
// file descriptor, so an archive is never held whole in memory.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

struct archive;

namespace palimor::platform::archive {

// What an entry's header carries besides its name.
struct EntryInfo {
  mode_t perm = 0644;
  std::int64_t mtime = 0;  // seconds since the epoch
};

class Writer {
 public:
  // A gzip-compressed tar (POSIX format, extended headers only where a name
  // needs them) written to fd, which stays the caller's.
  static Result<std::unique_ptr<Writer>> Open(int fd);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<void> AddDir(std::string_view name, const EntryInfo& info);
  Result<void> AddFile(std::string_view name, const EntryInfo& info, std::string_view content);
  // length bytes of fd from offset 0; fails when fewer can be read.
  Result<void> AddFileFrom(std::string_view name, const EntryInfo& info, int fd,
                           std::int64_t length);
  // Ends the archive and flushes the compressor; nothing may be added after.
  Result<void> Close();

 private:
  Writer() = default;
  Error libError(std::string_view step) const;
  Result<void> header(std::string_view name, const EntryInfo& info, bool dir, std::int64_t size);
  struct ::archive* a_ = nullptr;
  bool closed_ = false;
};

}  // namespace palimor::platform::archive
