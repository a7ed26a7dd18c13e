/*
 * Turns directories, in-memory text and file contents into the entries of a gzip-compressed tar,
 * through one libarchive write handle that Open creates and the destructor frees. Every entry
 * takes the same path: a header stating name, mode, time and size goes out first, then the body.
 * Because the size precedes the data, it must be known up front, and a body that ends early is an
 * error. Close comes after the last entry and tells the caller whether the end of the archive was
 * written.
 */
#include "platform/archive/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace palimor::platform::archive {

namespace {

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

Result<std::unique_ptr<Writer>> Writer::Open(int fd) {
  std::unique_ptr<Writer> w(new Writer());
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return Fail(Error::New("archive writer: out of memory"));
  if (archive_write_add_filter_gzip(w->a_) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(w->a_) != ARCHIVE_OK ||
      // Blocks of 64 KiB instead of 10 KiB: fewer writes, the same format.
      archive_write_set_bytes_per_block(w->a_, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
      archive_write_open_fd(w->a_, fd) != ARCHIVE_OK) {
    // The message is read while w still owns the handle; returning then frees the half-configured
    // handle through the destructor.
    return Fail(w->libError("open archive writer"));
  }
  return w;
}

Writer::~Writer() {
  // Frees the compressor too; an archive never closed gets its end written
  // to a file its caller is about to drop (marking it failed would leak the
  // compressor's state instead).
  if (a_ != nullptr) archive_write_free(a_);
}

Error Writer::libError(std::string_view step) const {
  const char* text = a_ != nullptr ? archive_error_string(a_) : nullptr;
  return Error::New(std::string(step) + ": " + (text != nullptr ? text : "unknown error"));
}

Result<void> Writer::header(std::string_view name, const EntryInfo& info, bool dir,
                            std::int64_t size) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  if (!e) return Fail(Error::New("archive entry: out of memory"));
  const std::string n(name);
  archive_entry_set_pathname(e.get(), n.c_str());
  archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
  // The mask drops file type bits, so a full st_mode of 0100644 is stored as 0644; setuid, setgid
  // and sticky bits stay.
  archive_entry_set_perm(e.get(), info.perm & 07777);
  archive_entry_set_mtime(e.get(), info.mtime, 0);
  archive_entry_set_size(e.get(), dir ? 0 : size);
  // Only ARCHIVE_OK passes, so a libarchive warning fails the entry too.
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(libError("write header " + n));
  return {};
}

Result<void> Writer::AddDir(std::string_view name, const EntryInfo& info) {
  std::string n(name);
  // "docs" becomes "docs/", while "docs/" stays as it is.
  if (!n.ends_with('/')) n.push_back('/');
  return header(n, info, true, 0);
}

Result<void> Writer::AddFile(std::string_view name, const EntryInfo& info,
                             std::string_view content) {
  RETURN_IF_ERROR_RAW(header(name, info, false, static_cast<std::int64_t>(content.size())));
  std::size_t done = 0;
  while (done < content.size()) {
    // libarchive may take fewer bytes than offered, so the loop resumes at done.
    la_ssize_t n = archive_write_data(a_, content.data() + done, content.size() - done);
    if (n <= 0) return Fail(libError("write " + std::string(name)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> Writer::AddFileFrom(std::string_view name, const EntryInfo& info, int fd,
                                 std::int64_t length) {
  RETURN_IF_ERROR_RAW(header(name, info, false, length));
  char buf[64 * 1024];
  std::int64_t off = 0;
  while (off < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, length - off));
    // pread reads at an explicit offset, so neither the descriptor's current position matters nor
    // does it move. With a length of 100000 the reads ask for 65536 and then 34464 bytes.
    ssize_t got = ::pread(fd, buf, want, off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::FromErrno(errno, "read", std::string(name)));
    // The header has already promised length bytes, so an early end of file cannot be passed off
    // as a shorter entry.
    if (got == 0) return Fail(Error::New("read " + std::string(name) + ": file shrank"));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      la_ssize_t n = archive_write_data(a_, buf + done, static_cast<std::size_t>(got) - done);
      if (n <= 0) return Fail(libError("write " + std::string(name)));
      done += static_cast<std::size_t>(n);
    }
    off += got;
  }
  return {};
}

Result<void> Writer::Close() {
  if (closed_) return {};
  // Set before the attempt, so only the first call closes the archive and reports how that went.
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return Fail(libError("close archive"));
  return {};
}

}  // namespace palimor::platform::archive
