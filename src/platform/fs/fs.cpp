/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path. Writes build on each other: WriteAll and SyncData serve the plain and synced file writers,
 * which WriteFileAtomic combines with a rename and a flush of the folder. One process-wide switch
 * turns the flushes off, and an observer sees each flush just before it is issued. The path
 * helpers Clean and Join work on text alone and do not look at the disk.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace palimor::platform::fs {

namespace {

std::atomic<bool> syncEnabled{true};
std::atomic<SyncObserver> syncObserver{nullptr};

void observeSync(std::string_view path) {
  // Loaded once into a local, so an observer cleared between the test and the call cannot lead to
  // a call through null.
  if (SyncObserver o = syncObserver.load(std::memory_order_acquire)) o(path);
}

// Works on the text alone: "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".", so the
// result can be opened as a folder.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::Close(const std::string& path) {
  // Ownership is given up before the close, so the destructor does not close the same number
  // again. On Linux the number is free even after most failed closes and may already belong to
  // another thread's file.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path));
  return {};
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return UniqueFd(fd);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    // A write may take fewer bytes than asked: if 4 of 10 are written, the loop goes round with
    // the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> ReadAt(int fd, std::uint64_t offset, char* out, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    // pread returns 0 at the end of the file, so going on would loop for ever. No errno is set
    // here, hence the error made from text.
    if (got == 0) return Fail(Error::New("read " + path + ": unexpected end of file"));
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

void SetSyncEnabled(bool on) { syncEnabled.store(on, std::memory_order_relaxed); }
// Relaxed order is enough because the flag publishes no other data.
bool SyncEnabled() { return syncEnabled.load(std::memory_order_relaxed); }
void SetSyncObserver(SyncObserver observer) { syncObserver.store(observer, std::memory_order_release); }

Result<void> SyncData(int fd, const std::string& path) {
  if (!SyncEnabled()) return {};
  // Called outside the retry loop, so a flush interrupted by a signal is still observed once.
  observeSync(path);
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "fdatasync", path));
  }
  return {};
}

Result<void> SyncDir(const std::string& dir) {
  if (!SyncEnabled()) return {};
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", dir));
  UniqueFd owner(fd);
  observeSync(dir);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "fsync", dir));
  }
  return {};
}

Result<void> SyncParentDir(const std::string& path) { return SyncDir(parentOf(path)); }

Result<void> SyncFileSystem(const std::string& path) {
  if (!SyncEnabled()) return {};
  ASSIGN_OR_RETURN_RAW(UniqueFd fd, Open(path, O_RDONLY));
  observeSync(path);
  // Reports write-back errors of the file system since the last syncfs.
  if (::syncfs(fd.get()) != 0) return Fail(Error::FromErrno(errno, "syncfs", path));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  ASSIGN_OR_RETURN_RAW(UniqueFd fd, Open(path, O_RDONLY));
  std::string out;
  struct stat st {};
  // The size is just a hint to avoid regrowing the string. Reading goes on until read returns 0,
  // so files that grow or report size 0, as many under /proc do, are still read to their end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  ASSIGN_OR_RETURN_RAW(UniqueFd fd, Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto r = WriteAll(fd.get(), data, path);
  if (r && sync) r = SyncData(fd.get(), path);
  // The close runs even after a failed write or flush, but its error is returned just when nothing
  // failed earlier, so the first cause is kept.
  if (auto c = fd.Close(path); !c && r) return c;
  return r;
}

}  // namespace

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeFile(path, data, mode, false);
}

Result<void> WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeFile(path, data, mode, true);
}

Result<void> RenameSynced(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + from, to));
  return SyncParentDir(to);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, FlushMode flush) {
  // The temporary file sits beside the target, which keeps both on one file system as rename
  // needs. Its name is fixed, so writers of the same path must take turns; a leftover from an
  // earlier failure is truncated and reused.
  std::string tmp = path + ".tmp";
  RETURN_IF_ERROR_RAW(flush == FlushMode::Now ? WriteFileSynced(tmp, data, mode) : WriteFile(tmp, data, mode));
  // An existing tmp keeps its old mode; enforce the intended one.
  ::chmod(tmp.c_str(), mode);
  // The data was flushed before this rename. In the other order a power cut could leave the new
  // name pointing at contents that had not reached the disk.
  if (flush == FlushMode::Now) return RenameSynced(tmp, path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + tmp, path));
  return {};
}

Result<void> SyncFileSystems(const std::vector<std::string>& paths) {
  if (!SyncEnabled()) return {};
  std::vector<dev_t> done;
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", p));
    // One syncfs covers a whole device, so two paths with the same st_dev cost a single flush.
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
    RETURN_IF_ERROR_RAW(SyncFileSystem(p));
    done.push_back(st.st_dev);
  }
  return {};
}

namespace {

Result<void> existingDir(const std::string& path) {
  struct stat st {};
  // mkdir reports EEXIST for a plain file too, which must not pass as a folder. stat follows
  // links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  return {};
}

}  // namespace

// The deepest folder first: under a store most of the path exists, so one
// mkdir (or two for a new shard) does instead of a look at every level.
Result<void> MkdirAll(const std::string& path, mode_t mode, FlushMode flush) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "mkdir", path));
  // Runs at most twice. With only "a" present, mkdir of "a/b/c" gives ENOENT, the recursive call
  // makes "a/b", and the second try makes "c"; parentMade turns another ENOENT into an error
  // instead of an endless loop.
  for (bool parentMade = false;; parentMade = true) {
    if (::mkdir(path.c_str(), mode) == 0) {
      // A new folder is lost with its parent's entry unless that is flushed.
      if (flush == FlushMode::Now) RETURN_IF_ERROR_RAW(SyncParentDir(path));
      return {};
    }
    // Saved at once, because the calls that follow may overwrite errno.
    const int err = errno;
    if (err == EEXIST) return existingDir(path);
    const std::string parent = parentOf(path);
    // parentOf returns "/" and "." unchanged, which ends the recursion there.
    if (err != ENOENT || parentMade || parent == path) return Fail(Error::FromErrno(err, "mkdir", path));
    RETURN_IF_ERROR_RAW(MkdirAll(parent, mode, flush));
  }
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromCode(ec, "unlinkat", path));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing; IsDir below follows them.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  // The views point into path, so no segment is copied until the result is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." removes the last real segment; with none left it is kept in a relative path and
      // dropped in a rooted one. "a/b/../../../c" pushes a and b, pops both, keeps the third ".."
      // and ends as "../c", while "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." that Clean would return.
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s.push_back('/');
    s.append(p);
  }
  if (s.empty()) return std::string();
  return Clean(s);
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open", path));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no useful order; sorting by byte value makes the result repeatable, with
  // capitals before small letters.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string base = dir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdirtemp", tmpl));
  return std::string(buf.data());
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromCode(ec, "readlink", "/proc/self/exe"));
  return p.string();
}

}  // namespace palimor::platform::fs
