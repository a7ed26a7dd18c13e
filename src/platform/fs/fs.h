#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace palimor::platform::fs {

inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kSecretMode = 0600;

// Reads a whole file. A missing file has Kind::NotExist ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);
// Writes path+".tmp" (created/truncated with mode) then renames it over path.
// Errors: "write tmp: %w" / "rename tmp: %w" are left to callers; this returns
// the raw file-system error of the failing call ("open", "write", "rename").
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Rewrites a file in place (create or truncate), mode applied on creation.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// mkdir -p with mode for created directories.
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode);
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

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

}  // namespace palimor::platform::fs
