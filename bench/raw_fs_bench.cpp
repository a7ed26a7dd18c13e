// The bare file-system cost of one record create, as the reference for the
// HTTP create figures, in one thread with no parsing and no locking:
//   full   the record file written to a temporary name and renamed into its
//          two-level shard folder, one event line appended to a log, and a
//          small state file replaced the same way (the default);
//   sync   one small file at a time written, fdatasync'ed and renamed into
//          its shard folder: what a durable write costs without group commit;
//   plain  the same without the flush.
//
// Usage: raw_fs_bench DIR SECONDS RECORD_BYTES [full|sync|plain]
// Prints one JSON line: {"ops":N,"seconds":S,"ops_per_s":R}.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool replace(const std::string& path, const std::string& bytes, mode_t mode, bool sync = false) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  if (sync) ok = ok && ::fdatasync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

void mkdirOne(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: raw_fs_bench DIR SECONDS RECORD_BYTES [full|sync|plain]\n");
    return 2;
  }
  const std::string mode = argc == 5 ? argv[4] : "full";
  if (mode != "full" && mode != "sync" && mode != "plain") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = std::atof(argv[2]);
  const std::size_t recordBytes = static_cast<std::size_t>(std::atol(argv[3]));
  const std::string record(recordBytes, 'x');
  const std::string line(recordBytes + 160, 'e');  // an event carries the record plus its envelope
  const std::string state = R"({"app:bench":{"localLamport":123456,"lastAppliedLamport":123456}})";

  mkdirOne(dir);
  const std::string logPath = dir + "/events.jsonl";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    std::perror(logPath.c_str());
    return 1;
  }
  const std::string lineNl = line + "\n";

  static constexpr char kHex[] = "0123456789abcdef";
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long ops = 0;
  for (;; ++ops) {
    if ((ops & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
    // Ids spread over the shard folders like random UUIDs do.
    const unsigned h = static_cast<unsigned>(ops) * 2654435761u;
    const std::string s1 = {kHex[(h >> 28) & 15], kHex[(h >> 24) & 15]};
    const std::string s2 = {kHex[(h >> 20) & 15], kHex[(h >> 16) & 15]};
    const std::string d1 = dir + "/" + s1;
    const std::string d2 = d1 + "/" + s2;
    mkdirOne(d1);
    mkdirOne(d2);
    char name[64];
    std::snprintf(name, sizeof name, "/%08x-0000-4000-8000-%012lx.json", h, ops);
    const bool ok = mode == "full" ? replace(d2 + name, record, 0644) && writeAll(logFd, lineNl) &&
                                         replace(dir + "/state.json", state, 0644)
                                   : replace(d2 + name, record, 0644, mode == "sync");
    if (!ok) {
      std::perror("write");
      return 1;
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(logFd);
  std::printf("{\"ops\":%ld,\"seconds\":%.3f,\"ops_per_s\":%.1f}\n", ops, took, static_cast<double>(ops) / took);
  return 0;
}
