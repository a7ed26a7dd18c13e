#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/archive/tar_flags.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace palimor::platform::archive {

namespace text = platform::text;

namespace {

// The fixed part of a gzip header: magic, method, flags, time, xfl, os.
constexpr std::size_t kGzipHeaderSize = 10;

std::string_view trimLeftDotsSlashes(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == '/')) s.remove_prefix(1);
  return s;
}

Error tooManyBytes(std::uint64_t limit) {
  return Error::New("archive unpacks to more than " + std::to_string(limit) + " bytes", Kind::Validation);
}

}  // namespace

ChunkSource StringSource(std::string data, std::size_t pieceSize) {
  if (pieceSize == 0) pieceSize = 1;
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, pieceSize](std::string& chunk) -> Result<bool> {
    auto& [bytes, off] = *state;
    if (off >= bytes.size()) return false;
    std::size_t n = std::min(pieceSize, bytes.size() - off);
    chunk.assign(bytes, off, n);
    off += n;
    return true;
  };
}

Reader::Reader(ChunkSource source) : source_(std::move(source)), flags_(std::make_unique<TypeFlagScanner>()) {}

Reader::~Reader() {
  if (a_ != nullptr) archive_read_free(a_);
}

long Reader::readCallback(struct ::archive* a, void* self, const void** buffer) {
  auto* r = static_cast<Reader*>(self);
  // Skip empty pieces: a zero return means the end of the stream.
  while (true) {
    auto more = r->source_(r->chunk_);
    if (!more) {
      r->sourceError_ = more.error();
      archive_set_error(a, EIO, "%s", more.error().Message().c_str());
      return -1;
    }
    if (!*more) return 0;
    if (r->chunk_.empty()) continue;
    if (r->head_.size() < kGzipHeaderSize) r->head_.append(r->chunk_, 0, kGzipHeaderSize - r->head_.size());
    r->flags_->Feed(r->chunk_.data(), r->chunk_.size());
    *buffer = r->chunk_.data();
    return static_cast<long>(r->chunk_.size());
  }
}

Error Reader::libError() const {
  const char* text = archive_error_string(a_);
  if (sourceError_) return *sourceError_;
  return Error::New(text::LowerFirstASCII(text != nullptr ? text : "unknown archive error"));
}

Result<std::unique_ptr<Reader>> Reader::Open(ChunkSource source) {
  bool gzipOK = false;
  return Open(std::move(source), gzipOK);
}

Result<std::unique_ptr<Reader>> Reader::Open(ChunkSource source, bool& gzipOK) {
  gzipOK = false;
  std::unique_ptr<Reader> r(new Reader(std::move(source)));
  r->a_ = archive_read_new();
  if (r->a_ == nullptr) return Fail(Error::New("cannot allocate archive reader"));
  // Only gzip and tar: anything else is refused rather than guessed at.
  archive_read_support_filter_gzip(r->a_);
  archive_read_support_format_tar(r->a_);
  // A gzip stream with nothing inside is an archive without entries.
  archive_read_support_format_empty(r->a_);
  const int rc = archive_read_open(r->a_, r.get(), nullptr, &Reader::readCallback, nullptr);
  const bool gzipMagic = r->head_.size() >= 2 && static_cast<unsigned char>(r->head_[0]) == 0x1f &&
                         static_cast<unsigned char>(r->head_[1]) == 0x8b;
  if (rc != ARCHIVE_OK) {
    // Opening also reads the first tar header: once a whole gzip header
    // (deflate, the only method) has arrived, a failure belongs to the
    // archive inside, the stream's own errors included.
    gzipOK = gzipMagic && r->head_.size() == kGzipHeaderSize && r->head_[2] == 8;
    if (r->sourceError_) return Fail(*r->sourceError_);
    if (!gzipMagic) return Fail(Error::New("invalid gzip header", Kind::Invalid));
    return Fail(r->libError());
  }
  // With only the gzip filter enabled libarchive still passes a bare tar
  // through its "none" filter: insist on gzip.
  if (!gzipMagic || archive_filter_code(r->a_, 0) != ARCHIVE_FILTER_GZIP) {
    return Fail(Error::New("invalid gzip header", Kind::Invalid));
  }
  // libarchive also peels further gzip layers found inside; the archive is
  // one gzip stream around a tar, and the type flags are read from that tar.
  if (archive_filter_count(r->a_) != 2) {
    gzipOK = true;
    return Fail(Error::New("unrecognized archive format"));
  }
  return r;
}

Result<std::optional<Entry>> Reader::Next() {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(libError());
  Entry out;
  const char* name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  const mode_t ft = archive_entry_filetype(e);
  // libarchive reads unknown flags and '7' as files, 'D' as a folder: only
  // the raw flag tells. No flag seen for this offset counts as unsupported.
  const std::optional<char> flag = flags_->FlagAt(archive_read_header_position(a_));
  if (!flag || (*flag != '0' && *flag != '\0' && *flag != '5')) {
    out.type = EntryType::Other;
  } else if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) {
    out.type = EntryType::Other;
  } else if (ft == AE_IFREG) {
    out.type = EntryType::File;
  } else if (ft == AE_IFDIR) {
    out.type = EntryType::Dir;
  } else {
    out.type = EntryType::Other;
  }
  out.perm = static_cast<mode_t>(archive_entry_perm(e) & 0777);
  out.size = archive_entry_size(e);
  return std::optional<Entry>(std::move(out));
}

Result<std::size_t> Reader::Read(char* buf, std::size_t n) {
  const la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return Fail(libError());
  return static_cast<std::size_t>(got);
}

std::string firstPathComponent(std::string_view name) {
  name = trimLeftDotsSlashes(name);
  const std::size_t slash = name.find('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(0, slash));
}

std::string stripRoot(std::string_view name, std::string_view root) {
  if (name.starts_with(root)) {
    name.remove_prefix(root.size());
    if (name.starts_with('/')) name.remove_prefix(1);
  }
  std::string cleaned = fs::Clean(name);
  if (cleaned.starts_with('/')) cleaned.erase(0, 1);
  return cleaned;
}

Result<void> writeTarFile(Reader& reader, const std::string& dst, mode_t mode, const Limits& limits,
                          std::uint64_t& budget, bool flush) {
  if (mode == 0) mode = fs::kFileMode;
  auto fd = fs::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Fail(fd.error().Wrap("create file " + dst));
  char buf[64 * 1024];
  while (true) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return Fail(n.error().Wrap("write file " + dst));
    if (*n == 0) break;
    // Counted as written, not as the header claims: sparse entries and
    // headers that lie both end here.
    if (*n > budget) return Fail(tooManyBytes(limits.maxBytes));
    budget -= *n;
    RETURN_IF_ERROR(fs::WriteAll(fd->get(), std::string_view(buf, *n), dst), "write file " + dst);
  }
  if (flush) RETURN_IF_ERROR(fs::SyncData(fd->get(), dst), "write file " + dst);
  RETURN_IF_ERROR(fd->Close(dst), "write file " + dst);
  return {};
}

Result<void> ExtractTarGz(ChunkSource source, const std::string& dest, const Limits& limits) {
  RETURN_IF_ERROR(fs::MkdirAll(dest, fs::kDirMode), "create dest dir");
  bool gzipOK = false;
  auto opened = Reader::Open(std::move(source), gzipOK);
  if (!opened) return Fail(opened.error().Wrap(gzipOK ? "read archive" : "gzip reader"));
  std::unique_ptr<Reader> reader = std::move(*opened);
  std::string root;
  bool haveRoot = false;
  std::uint64_t entries = 0;
  std::uint64_t budget = limits.maxBytes;
  while (true) {
    ASSIGN_OR_RETURN(auto next, reader->Next(), "read archive");
    if (!next) return {};
    const Entry& entry = *next;
    if (++entries > limits.maxEntries) {
      return Fail(Error::New("archive holds more than " + std::to_string(limits.maxEntries) + " entries",
                             Kind::Validation));
    }
    // A header that announces more than is left fails before any byte.
    if (entry.type == EntryType::File && entry.size > 0 && static_cast<std::uint64_t>(entry.size) > budget) {
      return Fail(tooManyBytes(limits.maxBytes));
    }
    std::string_view name = trimLeftDotsSlashes(entry.name);
    if (name.empty()) continue;
    if (!haveRoot) {
      root = firstPathComponent(name);
      haveRoot = true;
    }
    const std::string rel = stripRoot(name, root);
    if (rel.empty() || rel == ".") continue;
    if (rel.starts_with("..")) {
      return Fail(Error::New("archive entry " + Quote(entry.name) + " escapes destination"));
    }
    const std::string target = fs::Join(dest, rel);
    switch (entry.type) {
      case EntryType::File: {
        const std::size_t slash = target.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
        RETURN_IF_ERROR(fs::MkdirAll(parent, fs::kDirMode), "create file dir " + target);
        RETURN_IF_ERROR_RAW(writeTarFile(*reader, target, entry.perm, limits, budget));
        break;
      }
      case EntryType::Dir:
        RETURN_IF_ERROR(fs::MkdirAll(target, fs::kDirMode), "create dir " + target);
        break;
      case EntryType::Other:
        return Fail(Error::New("unsupported archive entry " + Quote(entry.name)));
    }
  }
}

}  // namespace palimor::platform::archive
