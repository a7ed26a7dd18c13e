#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace palimor::platform::fs {

inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kSecretMode = 0600;

// Owns one open file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (ignoring its close error) and takes fd.
  void reset(int fd = -1);
  // Closes now, so that a failed close (a lost write) can be reported.
  Result<void> Close(const std::string& path);

 private:
  int fd_ = -1;
};

// Closes fd on a thread of its own (inline when many wait already). The
// last close of a replaced or removed file frees its blocks, which on a file
// system that discards them at once waits for the device: writers hand that
// wait over by holding the old file open (O_PATH) across the rename or
// unlink and closing it here.
void CloseLater(UniqueFd fd);
// The file at path held open (O_PATH) for CloseLater; empty when missing.
UniqueFd HoldForCloseLater(const std::string& path);

// open(2) with O_CLOEXEC added; errors read "open <path>: ...".
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
// Writes all of data, retrying short writes and EINTR ("write <path>: ...").
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);
// Reads exactly n bytes at offset (pread), retrying short reads and EINTR;
// an end of file before them is an error ("read <path>: ...").
Result<void> ReadAt(int fd, std::uint64_t offset, char* out, std::size_t n, const std::string& path);

// Flushes to stable storage. On by default; off (PALIMOR_SYNC=off) makes
// every call below a no-op, which loses acknowledged writes on power loss.
void SetSyncEnabled(bool on);
bool SyncEnabled();
// fdatasync of an open file ("fdatasync <path>: ...").
Result<void> SyncData(int fd, const std::string& path);
// fsync of a folder, so the entries created, renamed or removed in it last.
Result<void> SyncDir(const std::string& dir);
// SyncDir of the folder that holds path.
Result<void> SyncParentDir(const std::string& path);
// syncfs of the whole file system that holds path: every file and folder
// entry written on it before the call ("syncfs <path>: ...").
Result<void> SyncFileSystem(const std::string& path);
// SyncFileSystem once for each file system that holds one of paths.
Result<void> SyncFileSystems(const std::vector<std::string>& paths);
// Whether a write flushes its own file and folder entries before it returns
// (Now), or leaves them to a later SyncFileSystem (Deferred).
enum class FlushMode { Now, Deferred };
// Sees every flush issued (the path of the file or folder); for tests that
// check a commit point is flushed. nullptr removes it. Not thread-safe to set
// while flushes run.
using SyncObserver = void (*)(std::string_view path);
void SetSyncObserver(SyncObserver observer);

// Reads a whole file. A missing file has Kind::NotExist ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);
// Writes path+".tmp" (created/truncated with mode, flushed) then renames it
// over path and flushes the folder entry; Deferred leaves both flushes out
// (a crash keeps the old file or the new one whole, a power cut may lose it).
// Errors: "write tmp: %w" / "rename tmp: %w" are left to callers; this returns
// the raw file-system error of the failing call ("open", "write", "rename").
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             FlushMode flush = FlushMode::Now);
// Rewrites a file in place (create or truncate), mode applied on creation.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// WriteFile, then the data flushed before the file is closed.
Result<void> WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
// rename(2), then the folder entry of to flushed ("rename <from>: <to>: ...").
Result<void> RenameSynced(const std::string& from, const std::string& to);
// mkdir -p with mode for created directories; the entry of every folder it
// creates is flushed in its parent (FlushMode::Now).
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode, FlushMode flush = FlushMode::Now);
// rm -rf; a missing path is no error.
Result<void> RemoveAll(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// Joins and cleans like a lexical path join ("a/./b/../c" -> "a/c").
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Clean(std::string_view path);
// Names of the entries of a directory, sorted by name.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// mkdtemp under dir (or the system temp dir when empty) with the pattern prefix.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);
// The absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace palimor::platform::fs
