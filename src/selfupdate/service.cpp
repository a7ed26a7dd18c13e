/*
 * Finds out from a JSON release document whether a newer version exists, and on request swaps the
 * running executable for it. Service::Status and Service::Apply both go through check, which
 * fetches the document and compares versions. Apply then downloads the archive into a staging
 * folder beside the executable, extracts and inspects the binary there, and puts it in place with
 * two renames that keep the old file as a backup. applyMu_ covers a whole apply, and applied_
 * remembers the last finished swap.
 */
#include "selfupdate/service.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/archive/archive.h"
#include "platform/client/sha256.h"
#include "platform/fs/fs.h"
#include "platform/scope/scope.h"
#include "platform/json/bind.h"
#include "platform/text/text.h"

namespace palimor::selfupdate {

namespace client = platform::client;
namespace json = platform::json;
namespace fs = platform::fs;
namespace text = platform::text;

namespace {

constexpr std::size_t kMetadataLimit = 1 << 20;
constexpr std::chrono::seconds kClientTimeout{30};

// The checks a request URL must pass before any exchange is attempted.
palimor::Result<void> checkRequestURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Error::New("parse " + Quote(url) + ": net/url: invalid control character in URL", Kind::Invalid);
    }
  }
  if (url.starts_with(":")) return Error::New("parse " + Quote(url) + ": missing protocol scheme", Kind::Invalid);
  return {};
}

std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string s;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) return {};
    s += static_cast<char>(std::tolower(c));
  }
  return s;
}

// The refusal of a non-https URL, shaped like a failed exchange's error.
std::optional<Error> refuseScheme(const std::string& url) {
  const std::string scheme = schemeOf(url);
  if (scheme == "https") return std::nullopt;
  return Error::New("unsupported protocol scheme " + Quote(scheme), Kind::Invalid).Wrap("Get " + Quote(url));
}

// A map of strings with the reader's merge rules; a non-string value is a type error.
palimor::Result<std::map<std::string, std::string>> stringMap(
    const std::vector<std::pair<std::string, json::Value>>& members, std::string_view name) {
  ASSIGN_OR_RETURN_RAW(std::optional<json::Object> obj, json::MergedObjectField(members, name));
  std::map<std::string, std::string> out;
  if (!obj) return out;
  for (const auto& [k, v] : *obj) {
    // A null keeps its key with an empty value. check treats an empty download URL like a missing
    // one, while applyLocked refuses an empty digest because it is not 64 digits long.
    if (v.is_null()) {
      out[std::string(k)] = "";
    } else if (v.is_string()) {
      out[std::string(k)] = std::string(v.get_string());
    } else {
      return json::TypeError(v, std::string(name) + "." + std::string(k), "string");
    }
  }
  return out;
}

// A SHA-256 digest is 32 bytes, so 64 hex digits. Either letter case passes; applyLocked lowers it
// before comparing.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}


std::string baseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A relative executable path made absolute against the working folder now
// (a leading "./" dropped first); left as it is when that cannot be read.
std::string absoluteAtStart(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string_view rel = path;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return fs::Join(cwd.string(), rel);
}

constexpr std::uint16_t elfMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#elif defined(__riscv)
  return EM_RISCV;
#elif defined(__powerpc64__)
  return EM_PPC64;
#elif defined(__s390x__)
  return EM_S390;
#else
  return EM_NONE;
#endif
}

}  // namespace

// --- JSON forms -------------------------------------------------------------

void Status::WriteFields(json::Writer& w) const {
  // Writes into an object the caller opens and closes, so that Result::WriteJSON can add its own
  // members. The current version and the update flag are written in any case, the others only when
  // non-empty.
  w.Key("currentVersion");
  w.String(CurrentVersion);
  if (!AvailableVersion.empty()) {
    w.Key("availableVersion");
    w.String(AvailableVersion);
  }
  w.Key("updateAvailable");
  w.Bool(UpdateAvailable);
  if (!Notes.empty()) {
    w.Key("notes");
    w.String(Notes);
  }
  if (!Published.empty()) {
    w.Key("published");
    w.String(Published);
  }
  if (!DownloadURL.empty()) {
    w.Key("downloadUrl");
    w.String(DownloadURL);
  }
}

void Status::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteFields(w);
  w.EndObject();
}

std::string Status::JSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Take();
}

void Result::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Status::WriteFields(w);
  if (!BackupPath.empty()) {
    w.Key("backupPath");
    w.String(BackupPath);
  }
  w.Key("restartRequired");
  w.Bool(RestartRequired);
  if (!ReplacedBinary.empty()) {
    w.Key("replacedBinary");
    w.String(ReplacedBinary);
  }
  w.EndObject();
}

std::string Result::JSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Take();
}

// --- versions ---------------------------------------------------------------

std::string normalizeVersion(std::string_view v) {
  // Trimming comes first, or the v in " v1.2.3" would not be at the front. The rest is not
  // checked: "v1.2.3" gives "1.2.3" and "dev" stays "dev".
  v = text::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

namespace {

// MAJOR.MINOR.PATCH after an optional "v"; each run non-empty digits. With
// nums set, the numbers must also fit a signed 64-bit integer.
bool parseVersion(std::string_view v, std::int64_t* nums) {
  if (v.starts_with('v')) v.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0) return false;
    if (nums != nullptr) {
      auto [p, ec] = std::from_chars(v.data(), v.data() + n, nums[i]);
      if (ec != std::errc() || p != v.data() + n) return false;
    }
    v.remove_prefix(n);
    if (i < 2) {
      if (!v.starts_with('.')) return false;
      v.remove_prefix(1);
    }
  }
  // Leftover text fails the version, so "1.2.3-rc1" is not accepted.
  return v.empty();
}

constexpr std::string_view kStagingPrefix = "palimor-update-";

// An apply holds a lock on its staging folder (beside the executable) while
// it runs. One whose lock is free was left by a process that died mid-apply,
// a download cut by a kill, and goes; nothing else there is touched.
void removeDeadStaging(const std::string& dir) {
  auto names = fs::ReadDirNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (!n.starts_with(kStagingPrefix)) continue;
    const std::string p = fs::Join(dir, n);
    auto fd = fs::Open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // LOCK_NB returns at once when a running apply holds the lock, and that folder is skipped. A
    // lock gained here stays with fd to the end of the round, so it covers the removal.
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)fs::RemoveAll(p);
  }
}

}  // namespace

// Checks the form only: a number too large for 64 bits passes here, while compareSemver reports it
// as an error.
bool isValidVersion(std::string_view v) { return parseVersion(v, nullptr); }

// Compares numbers from left to right and returns 1, 0 or -1. For "1.10.0" against "1.9.0" the
// second place decides, 10 over 9, so the result is 1; comparing as text would give the opposite.
palimor::Result<int> compareSemver(std::string_view a, std::string_view b) {
  std::int64_t na[3];
  std::int64_t nb[3];
  if (!parseVersion(a, na)) return Error::New("version " + Quote(a) + " is not semver", Kind::Invalid);
  if (!parseVersion(b, nb)) return Error::New("version " + Quote(b) + " is not semver", Kind::Invalid);
  for (int i = 0; i < 3; ++i) {
    if (na[i] != nb[i]) return na[i] > nb[i] ? 1 : -1;
  }
  return 0;
}

// --- platform ---------------------------------------------------------------

std::string platformKey() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  const char* arch = "ppc64le";
#elif defined(__s390x__)
  const char* arch = "s390x";
#else
  const char* arch = "unknown";
#endif
  // Gives for example "linux-amd64". The downloads and sha256 maps of the release document are
  // looked up under exactly this text.
  return os + "-" + arch;
}

// Judges the file by its first 20 bytes, without running it: ELF magic, then word size, byte
// order, type and machine as in this build. A mismatch gives one shared error, while a failed
// open, stat or read reports its own.
palimor::Result<void> checkExecutable(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  const Error notOurs = Error::New("not a " + platformKey() + " executable", Kind::Invalid);
  if (!S_ISREG(st.st_mode)) return notOurs;
  unsigned char head[EI_NIDENT + 4] = {};
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof head || std::memcmp(head, ELFMAG, SELFMAG) != 0) return notOurs;
  const unsigned char wantClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  const unsigned char wantData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (head[EI_CLASS] != wantClass || head[EI_DATA] != wantData) return notOurs;
  // e_type and e_machine follow e_ident in the file's (here: our) byte order.
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::memcpy(&type, head + EI_NIDENT, 2);
  std::memcpy(&machine, head + EI_NIDENT + 2, 2);
  // Position-independent executables carry ET_DYN, the type of shared objects, so both types must
  // pass.
  if (type != ET_EXEC && type != ET_DYN) return notOurs;
  if (elfMachine() != EM_NONE && machine != elfMachine()) return notOurs;
  return {};
}

// --- release document -------------------------------------------------------

palimor::Result<Metadata> parseMetadata(std::string_view body) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ParseTopLevelMembers(body));
  Metadata m;
  // Holds the first wrong type found. The loop still runs to its end, but the document is then
  // refused before the two maps are read.
  std::optional<Error> firstErr;
  auto scalar = [&](const std::string& key, const json::Value& v, std::string_view name, std::string& field) {
    if (!json::KeyMatches(key, name) || v.is_null()) return;
    if (v.is_string()) {
      field = std::string(v.get_string());
    } else if (!firstErr) {
      firstErr = json::TypeError(v, name, "string");
    }
  };
  for (const auto& [key, v] : members) {
    scalar(key, v, "version", m.Version);
    scalar(key, v, "published", m.Published);
    scalar(key, v, "notes", m.Notes);
  }
  if (firstErr) return *firstErr;
  ASSIGN_OR_RETURN_RAW(m.Downloads, stringMap(members, "downloads"));
  ASSIGN_OR_RETURN_RAW(m.SHA256, stringMap(members, "sha256"));
  return m;
}

// --- service ----------------------------------------------------------------

Service::Service(std::string metadataURL, std::string currentVersion,
                 std::shared_ptr<const client::Client> client, std::string executablePath)
    : metadataURL_(std::move(metadataURL)),
      currentVersion_(normalizeVersion(currentVersion)),
      client_(std::move(client)),
      platformKey_(platformKey()),
      executablePath_(std::move(executablePath)) {
  // A failed lookup is not reported here: the path stays empty, and applyLocked looks again and
  // returns the error.
  if (executablePath_.empty()) {
    // The path at start: once an apply has renamed the running file, the
    // system reports it under its backup name.
    if (auto p = fs::ExecutablePath(); p) {
      executablePath_ = std::move(*p);
      constexpr std::string_view kDeleted = " (deleted)";
      // Linux adds this mark to the path of a running file that has been unlinked. "/opt/app
      // (deleted)" becomes "/opt/app", the place where the new file has to go.
      if (executablePath_.ends_with(kDeleted)) executablePath_.resize(executablePath_.size() - kDeleted.size());
      executablePath_ = absoluteAtStart(executablePath_);
    }
  }
}

palimor::Result<std::unique_ptr<Service>> NewService(std::string metadataURL, std::string currentVersion,
                                                     std::shared_ptr<const client::Client> client,
                                                     std::string executablePath) {
  if (metadataURL.empty()) metadataURL = std::string(kDefaultMetadataURL);
  if (!client) {
    client::Options o;
    o.timeout = kClientTimeout;
    o.httpsOnly = true;
    client = std::make_shared<const client::Client>(o);
  }
  return std::make_unique<Service>(std::move(metadataURL), std::move(currentVersion), std::move(client),
                                   std::move(executablePath));
}

palimor::Result<Metadata> Service::fetchMetadata(std::stop_token stop) const {
  RETURN_IF_ERROR_RAW(checkRequestURL(metadataURL_));
  if (auto refused = refuseScheme(metadataURL_)) return refused->Wrap("fetch metadata");

  client::Request req;
  req.url = metadataURL_;
  req.stop = stop;
  std::string statusText;
  std::string body;
  // Set when onBody ends the transfer itself, so that a failure Do may then return is not taken
  // for a real one.
  bool cut = false;
  bool answered = false;  // a 200 came in: later failures are the body read's
  req.onHeaders = [&](const client::Response& head) {
    if (head.status == 200) {
      answered = true;
      if (observer_) observer_("metadata answered");
      return true;
    }
    statusText = head.StatusText();
    return false;
  };
  req.onBody = [&](std::string_view chunk) {
    // body never grows past the limit, so the subtraction cannot wrap. With 1048000 bytes stored,
    // room is 576: a chunk of 1000 adds its first 576 and ends the transfer.
    const size_t room = kMetadataLimit - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, room));
      cut = true;
      return false;  // enough read: the rest is never looked at
    }
    body.append(chunk);
    return true;
  };
  auto resp = client_->Do(req);
  // Looked at before resp, because a transfer stopped in onHeaders may itself come back as a
  // failed exchange and hide the status.
  if (!statusText.empty()) return Error::New("metadata request failed: " + statusText);
  if (!resp && !cut) {
    if (answered) return resp.error().Wrap("read metadata");
    return resp.error().Wrap("Get " + Quote(metadataURL_)).Wrap("fetch metadata");
  }

  ASSIGN_OR_RETURN(Metadata meta, parseMetadata(body), "parse metadata");
  if (meta.Version.empty()) return Error::New(std::string(kErrMissingVersion));
  if (!isValidVersion(meta.Version)) {
    return Error::New("metadata version " + Quote(meta.Version) + " is not semver", Kind::Invalid);
  }
  return meta;
}

// The download lookup comes before the version comparison, so a document without an entry for this
// platform is an error even when the current version is the latest.
palimor::Result<Service::Checked> Service::check(std::stop_token stop) const {
  ASSIGN_OR_RETURN_RAW(Metadata meta, fetchMetadata(stop));
  auto it = meta.Downloads.find(platformKey_);
  if (it == meta.Downloads.end() || it->second.empty()) return Error::New(std::string(kErrNoDownload));

  selfupdate::Status st;
  st.AvailableVersion = normalizeVersion(meta.Version);
  st.CurrentVersion = normalizeVersion(currentVersion_);
  if (!st.CurrentVersion.empty() && isValidVersion(st.CurrentVersion)) {
    ASSIGN_OR_RETURN_RAW(int cmp, compareSemver(st.AvailableVersion, st.CurrentVersion));
    // Only a strictly newer release counts: an equal one compares as 0 and an older one as -1, and
    // neither is offered.
    st.UpdateAvailable = cmp == 1;
  } else {
    // A development build (or none): any release counts as newer.
    st.UpdateAvailable = true;
  }
  st.Notes = meta.Notes;
  st.Published = meta.Published;
  st.DownloadURL = it->second;
  return Checked{std::move(st), std::move(meta)};
}

palimor::Result<selfupdate::Status> Service::Status(std::stop_token stop) const {
  ASSIGN_OR_RETURN_RAW(Checked c, check(stop));
  return std::move(c.status);
}

// Streams the archive to dest and returns its hex SHA-256, computed from the same chunks as they
// are written, so the file is not read again. dest is created only after a 200 answer. A partial
// file left by a failure goes with the staging folder in applyLocked.
palimor::Result<std::string> Service::download(std::stop_token stop, const std::string& url,
                                               const std::string& dest) const {
  RETURN_IF_ERROR_RAW(checkRequestURL(url));
  if (auto refused = refuseScheme(url)) return refused->Wrap("download update");

  client::Request req;
  req.url = url;
  req.stop = stop;
  std::optional<Error> failure;  // our own step's error, which stopped the transfer
  fs::UniqueFd file;
  client::Sha256 digest;
  req.onHeaders = [&](const client::Response& head) {
    if (head.status != 200) {
      failure = Error::New("download failed: " + head.StatusText());
      return false;
    }
    file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fs::kFileMode));
    if (file.get() < 0) {
      failure = Error::FromErrno(errno, "open", dest).Wrap("create download file");
      return false;
    }
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (auto w = fs::WriteAll(file.get(), chunk, dest); !w) {
      failure = w.error().Wrap("write download");
      return false;
    }
    digest.Update(chunk);
    return true;
  };
  auto resp = client_->Do(req);
  // Our own error comes first: the callbacks stop the transfer by returning false, and an exchange
  // error that follows would hide the cause.
  if (failure) return *failure;
  if (!resp) {
    // Once the file is open the exchange is past its headers: what fails now is the copy.
    if (file.get() >= 0) return resp.error().Wrap("write download");
    return resp.error().Wrap("Get " + Quote(url)).Wrap("download update");
  }
  if (file.get() < 0) return Error::New("download failed: " + resp->StatusText());
  // Closing can bring up a write error that the writes did not, so it must succeed before the
  // digest is handed out.
  RETURN_IF_ERROR(file.Close(dest), "write download");
  return digest.HexFinish();
}

// Reads the archive as a stream and extracts the first file entry whose last path component is
// fileName, so "app-1.3.0/bin/app" matches "app". Folders in the archive do not carry over: the
// output path is stagingDir joined with fileName. An archive without a match ends in kErrNoBinary.
palimor::Result<std::string> untarBinary(const std::string& archivePath, const std::string& stagingDir,
                                         const std::string& fileName, const platform::archive::Limits& limits) {
  auto file = std::make_shared<fs::UniqueFd>(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file->get() < 0) return Error::FromErrno(errno, "open", archivePath).Wrap("open archive");

  // Hands out up to 64 KiB per call. At the end of the file read gives 0, so the chunk becomes
  // empty and the result false. Sharing the descriptor keeps it open for as long as the source
  // lives inside the reader.
  platform::archive::ChunkSource source = [file, archivePath](std::string& chunk) -> palimor::Result<bool> {
    chunk.resize(64 * 1024);
    for (;;) {
      ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "read", archivePath);
      chunk.resize(static_cast<size_t>(n));
      return n > 0;
    }
  };
  bool gzipOK = false;
  auto reader = platform::archive::Reader::Open(std::move(source), gzipOK);
  if (!reader) return reader.error().Wrap(gzipOK ? "read archive" : "inflate archive");

  for (;;) {
    ASSIGN_OR_RETURN(std::optional<platform::archive::Entry> entry, (*reader)->Next(), "read archive");
    if (!entry) break;
    if (entry->type != platform::archive::EntryType::File || baseName(entry->name) != fileName) continue;

    const std::string staged = fs::Join(stagingDir, fileName);
    // The same bound as an app release's; counted as written, not as the
    // header claims.
    std::uint64_t budget = limits.maxBytes;
    RETURN_IF_ERROR(platform::archive::writeTarFile(**reader, staged, 0755, limits, budget, true),
                    "stage binary");
    return staged;
  }
  return Error::New(std::string(kErrNoBinary));
}

palimor::Result<selfupdate::Result> Service::Apply(std::stop_token stop) {
  // One apply at a time: two overlapping swaps would leave the new
  // executable as the backup and lose the original.
  std::lock_guard lock(applyMu_);
  return applyLocked(stop);
}

// Runs with applyMu_ held by Apply. A failure before the first rename leaves the installed
// executable as it was.
palimor::Result<selfupdate::Result> Service::applyLocked(std::stop_token stop) {
  ASSIGN_OR_RETURN_RAW(Checked c, check(stop));
  selfupdate::Result res;
  static_cast<selfupdate::Status&>(res) = c.status;
  if (!c.status.UpdateAvailable) return res;

  if (applied_) {
    // Already swapped in this process: only a release newer than that one
    // is worth another swap.
    auto cmp = compareSemver(c.status.AvailableVersion, applied_->AvailableVersion);
    // Suppose 1.2.0 runs and 1.3.0 was applied: check still reports an update, but 1.3.0 against
    // 1.3.0 gives 0, so the earlier paths are returned and nothing is swapped. A later 1.4.0 gives
    // 1 and goes on, and the backup then holds 1.3.0.
    if (!cmp || *cmp != 1) {
      res.BackupPath = applied_->BackupPath;
      res.RestartRequired = true;
      res.ReplacedBinary = applied_->ReplacedBinary;
      return res;
    }
  }

  std::string expectedDigest;
  if (auto it = c.meta.SHA256.find(platformKey_); it != c.meta.SHA256.end()) {
    // The form is checked before anything is downloaded. Without an entry for this platform
    // expectedDigest stays empty, and the comparison after the download is skipped.
    if (!isHexDigest(it->second)) {
      return Error::New("invalid sha256 checksum for platform " + platformKey_ + ": " + Quote(it->second));
    }
    expectedDigest = platform::text::ToLowerASCII(it->second);
  }

  std::string exe = executablePath_;
  if (exe.empty()) {
    // Not found at start: report why now.
    ASSIGN_OR_RETURN(exe, fs::ExecutablePath(), "determine executable");
  }
  // A path given to the constructor is stored as it came, so a relative one is resolved here
  // against the working folder of this moment: "./bin/app" in /srv becomes "/srv/bin/app".
  if (!exe.starts_with('/')) {
    std::string_view rel = exe;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Error::FromCode(ec, "getwd").Wrap("determine executable");
    exe = fs::Join(cwd.string(), rel);
  }
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  // The name also selects the archive entry, so the archive must hold a file named like the
  // installed executable.
  const std::string name = std::filesystem::path(exe).filename().string();

  // Has to run before this apply makes its own folder, which has no lock at first and would look
  // dead.
  removeDeadStaging(dir);
  // The folder sits beside the executable because rename works only within one file system.
  ASSIGN_OR_RETURN(std::string staging, fs::MakeTempDir(dir, kStagingPrefix), "create staging dir");
  // The staging folder goes on every way out; a kill leaves it unlocked for
  // the next apply to remove.
  platform::ScopeExit cleanup([&] { (void)fs::RemoveAll(staging); });
  if (::chmod(staging.c_str(), 0700) != 0) {
    return Error::FromErrno(errno, "chmod", staging).Wrap("create staging dir");
  }
  // The lock belongs to this open descriptor, so stagingLock must stay in scope to the end. The
  // kernel drops it when the process dies.
  ASSIGN_OR_RETURN(fs::UniqueFd stagingLock, fs::Open(staging, O_RDONLY | O_DIRECTORY), "lock staging dir");
  if (::flock(stagingLock.get(), LOCK_EX | LOCK_NB) != 0) {
    return Error::FromErrno(errno, "flock", staging).Wrap("lock staging dir");
  }

  const std::string archivePath = fs::Join(staging, "update.tar.gz");
  ASSIGN_OR_RETURN_RAW(std::string digest, download(stop, c.status.DownloadURL, archivePath));
  if (!expectedDigest.empty() && digest != expectedDigest) {
    return Error::New("checksum mismatch for update archive: expected " + expectedDigest + ", got " + digest);
  }

  ASSIGN_OR_RETURN_RAW(std::string staged, untarBinary(archivePath, staging, name, archiveLimits_));
  if (::chmod(staged.c_str(), 0755) != 0) {
    return Error::FromErrno(errno, "chmod", staged).Wrap("chmod staged binary");
  }
  RETURN_IF_ERROR(checkExecutable(staged), "verify staged binary");

  const std::string backup = fs::Join(dir, name + ".old");
  {
    std::error_code ignored;
    // An error here is ignored because the rename below replaces an existing file anyway and
    // reports its own failure.
    std::filesystem::remove(backup, ignored);
  }
  // The running file is renamed, not overwritten: the process keeps using it under the new name,
  // and Linux refuses writes to a file being executed. Until the next rename nothing exists at
  // exe.
  if (::rename(exe.c_str(), backup.c_str()) != 0) {
    return Error::FromErrno(errno, "rename", exe + " " + backup).Wrap("backup existing binary");
  }
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    // Saved first, since the rename that puts the old executable back can change errno.
    const int err = errno;
    (void)::rename(backup.c_str(), exe.c_str());
    return Error::FromErrno(err, "rename", staged + " " + exe).Wrap("replace binary");
  }

  // The swap is only done once both folder entries are on disk.
  RETURN_IF_ERROR(fs::SyncDir(dir), "replace binary");

  res.BackupPath = backup;
  res.RestartRequired = true;
  res.ReplacedBinary = exe;
  applied_ = res;
  return res;
}

}  // namespace palimor::selfupdate
